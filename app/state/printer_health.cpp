/*
 * Builds the wording about printers from PrinterInfo values and keeps no state of its own. The
 * state words, the alerts and the tray tooltip all embed the result of printer_trouble_words, so a
 * change to its text shows in each of them. Whether there is trouble at all is decided by
 * printer_in_trouble. The one thing remembered between calls, the set of printers already alerted,
 * belongs to the caller of printer_alerts.
 */
#include "app/state/printer_health.hpp"

#include <algorithm>
#include <map>

namespace agent_app {

namespace {

std::string labels(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " label" : " labels"); }

std::string condition_word(const PrinterInfo& p) {
  switch (p.state) {
    case PrinterCondition::idle:
      return "idle";
    case PrinterCondition::printing:
      return "printing";
    case PrinterCondition::stopped:
      return "stopped";
    case PrinterCondition::unknown:
      break;
  }
  return "state unknown";
}

}  // namespace

std::string printer_trouble_words(const PrinterInfo& printer) {
  std::string words;
  // Skips a text that already occurs anywhere in the words so far, so two reasons that both say
  // "paused" give it once.
  const auto add = [&words](const std::string& w) {
    if (words.find(w) != std::string::npos) return;
    if (!words.empty()) words += ", ";
    words += w;
  };
  for (const auto& r : printer.reasons) {
    if (r.blocks) {
      add(r.text);
    } else if (!r.warning && printer.state == PrinterCondition::stopped) {
      // Only a stopped printer lists such a reason here; for a printer in another state
      // printer_state_words adds it itself.
      add(r.text + " (" + r.keyword + ")");
    }
  }
  if (words.empty()) return printer.state == PrinterCondition::stopped ? "stopped" : std::string();
  return words;
}

std::string printer_state_words(const PrinterInfo& printer) {
  std::string words = condition_word(printer);
  if (printer_in_trouble(printer)) {
    const std::string trouble = printer_trouble_words(printer);
    words = printer.state == PrinterCondition::stopped ? "stopped" : words;
    // Trouble words of just "stopped" name no further reason; without this test the result would
    // read "stopped: stopped".
    if (trouble != "stopped") words += ": " + trouble;
  }
  if (!printer.accepting) words += ", not accepting jobs";
  for (const auto& r : printer.reasons) {
    if (r.warning) {
      words += ", " + r.text;
    } else if (!r.blocks && printer.state != PrinterCondition::stopped) {
      words += ", " + r.text + " (" + r.keyword + ")";
    }
  }
  if (printer.waiting > 0) words += ", " + labels(printer.waiting) + " waiting";
  return words;
}

std::vector<std::string> printer_change_lines(const std::vector<PrinterInfo>& before,
                                              const std::vector<PrinterInfo>& after) {
  std::map<std::string, const PrinterInfo*> old;
  // The map points into `before` and copies nothing; if two entries share a name, the last one is
  // compared.
  for (const auto& p : before) old[p.name] = &p;
  std::vector<std::string> lines;
  for (const auto& p : after) {
    auto it = old.find(p.name);
    if (it == old.end()) continue;
    const PrinterInfo& o = *it->second;
    if (o.state == p.state && o.accepting == p.accepting && o.reasons == p.reasons && o.waiting == p.waiting) continue;
    lines.push_back(p.name + ": " + printer_state_words(p));
  }
  return lines;
}

std::vector<PrinterAlert> printer_alerts(const std::vector<PrinterInfo>& printers, std::set<std::string>& alerted) {
  std::vector<PrinterAlert> alerts;
  std::set<std::string> seen;
  for (const auto& p : printers) {
    seen.insert(p.name);
    const bool trouble = printer_in_trouble(p);
    // An episode opens only with labels waiting but ends only with the trouble: at 0 waiting
    // nothing is told, at 2 the printer is told once, and a drop back to 0 keeps it in `alerted`.
    // When the trouble ends, the recovery is told and the name erased, so the next stop can be
    // told again.
    if (trouble && p.waiting > 0 && !alerted.contains(p.name)) {
      alerted.insert(p.name);
      alerts.push_back(PrinterAlert{PrinterAlert::Kind::stopped, p.name, "Labels are not printing",
                                    p.name + " " + (p.state == PrinterCondition::stopped ? "stopped" : "reports") +
                                        ": " + printer_trouble_words(p) + "; " + labels(p.waiting) + " waiting."});
    } else if (!trouble && alerted.contains(p.name)) {
      alerted.erase(p.name);
      alerts.push_back(
          PrinterAlert{PrinterAlert::Kind::recovered, p.name, "Printing again", p.name + " is printing labels again."});
    }
  }
  // A printer that was deleted takes its episode with it, silently: its
  // labels are shown as cancelled or gone in the job list.
  std::erase_if(alerted, [&](const std::string& name) { return !seen.contains(name); });
  return alerts;
}

TraySummary tray_summary(const UiState& state) {
  TraySummary summary;
  std::vector<std::string> stopped;
  std::uint64_t waiting = 0;
  for (const auto& p : state.printers) {
    // Sums over every printer, in trouble or not, but the sum is shown only if no troubled printer
    // holds labels: 2 and 3 waiting on working printers give "5 labels printing".
    waiting += p.waiting;
    if (p.waiting > 0 && printer_in_trouble(p)) stopped.push_back(p.name + ": " + printer_trouble_words(p));
  }
  // The icon's own name stays first; only the printers add to it.
  summary.tooltip = "Crateblossom Print";
  if (!stopped.empty()) {
    summary.warning = true;
    for (const auto& line : stopped) summary.tooltip += "\nLabels not printing on " + line;
  } else if (waiting > 0) {
    summary.tooltip += "\n" + labels(waiting) + " printing";
  }
  return summary;
}

}  // namespace agent_app
