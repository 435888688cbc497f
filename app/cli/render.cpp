/*
 * Turns the agent's state into text for a terminal: status_text gives the whole picture, changes
 * gives the lines that tell one snapshot from the one before. Both build on the same small helpers
 * for stores, jobs, printers and updates, so a thing reads alike in either. Text that came from
 * the agent goes through terminal_text first and is painted by Style afterwards. terminal_json
 * does the cleaning for output that has to stay JSON.
 */
#include "app/cli/render.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <set>

#include "app/state/printer_health.hpp"
#include "app/state/snapshot_json.hpp"
#include "core/text.hpp"

namespace agent_app::cli {

namespace {

// Only the state word is painted; the explanation after it stays plain. A store without a
// connection state yet counts as starting.
std::string conn_text(const ShopSummary& shop, const Style& s) {
  if (!shop.conn) return s.yellow("starting");
  switch (shop.conn->kind) {
    case ConnState::Kind::Online:
      return s.green("online");
    case ConnState::Kind::Connecting:
      return s.yellow("connecting");
    case ConnState::Kind::Unauthorized:
      return s.red("unauthorized") + " (the store revoked this computer; pair it again)";
    case ConnState::Kind::Offline:
      return s.red("offline") + " (" + terminal_text(shop.conn->error) + ")";
  }
  return {};
}

// Where a label handed to the spooler is now, painted by how it went.
std::string stage_line(const JobLogEntry& job, const Style& s) {
  std::string text = terminal_text(job.stage_text.value_or(""));
  if (job.stage_detail) text += " (" + terminal_text(*job.stage_detail) + ")";
  // Without a known stage there is nothing to judge the colour by, so the text stays plain.
  if (!job.stage) return text;
  switch (*job.stage) {
    case JobStage::printed:
      return s.green(text);
    case JobStage::sent:
      return text;
    case JobStage::cancelled:
    case JobStage::gone:
      return s.yellow(text);
    // Every stage not named above is shown as trouble, which includes any stage added later
    // without a case of its own.
    default:
      return s.red(text);
  }
}

// One job; `with_time` puts the time of its last change in front.
std::string job_line(const JobLogEntry& job, const Style& s, bool with_time) {
  const std::string status(name_of(job.status));
  // Two statuses have their own colour, and any other is yellow, as work not yet settled. Padding
  // fills the status to 8 columns: one of 5 letters gets 3 spaces.
  std::string painted = job.status == JobStatus::printed ? s.green(status)
                        : job.status == JobStatus::error ? s.red(status)
                                                         : s.yellow(status);
  // Pad by the plain width so colour codes do not break the columns.
  painted += std::string(status.size() < 8 ? 8 - status.size() : 0, ' ');
  std::string line =
      (with_time ? clock_time(job.at_ms) + "  " : std::string()) + painted + "  " + terminal_text(job.label);
  if (job.printer) line += " on " + terminal_text(*job.printer);
  line += s.dim("  (" + terminal_text(job.shop) + ")");
  // Error and stage go on lines of their own, indented by 12 spaces, so one job can take up to
  // three lines in the returned string.
  if (job.error) line += "\n            " + terminal_text(*job.error);
  if (job.stage_text) line += "\n            " + stage_line(job, s);
  return line;
}

// A printer's state for `status`: painted red while labels stay in its
// queue, yellow for warnings.
std::string printer_line(const PrinterInfo& p, const Style& s) {
  std::string line = terminal_text(p.name) + (p.is_default ? "  (default)" : "");
  // With no known condition, no reasons and an empty queue there is nothing to tell, so the name
  // stands alone.
  if (p.state == PrinterCondition::unknown && p.reasons.empty() && p.waiting == 0) return line;
  const std::string words = terminal_text(printer_state_words(p));
  const bool warned = std::any_of(p.reasons.begin(), p.reasons.end(), [](const PrinterReason& r) { return r.warning; });
  // Trouble is tested before warnings, so a printer with both is red.
  return line + "  " + (printer_in_trouble(p) ? s.red(words) : warned ? s.yellow(words) : words);
}

// Whether two printer lists name the same printers and default; their
// states are told line by line.
bool same_printers(const std::vector<PrinterInfo>& a, const std::vector<PrinterInfo>& b) {
  // The form of std::equal with both ends also compares the lengths. Order counts: the same
  // printers listed in another order are a difference, and so is a changed driver.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const PrinterInfo& x, const PrinterInfo& y) {
    return x.name == y.name && x.is_default == y.is_default && x.driver == y.driver;
  });
}

std::string pairing_change(const PairingFlow& p) {
  switch (p.state) {
    case PairingState::waiting:
      return "browser pairing: waiting for approval (code " + terminal_text(p.user_code.value_or("")) + ")";
    case PairingState::error:
      return "browser pairing: " + terminal_text(p.error.value_or(""));
    case PairingState::idle:
      break;
  }
  // Reached for idle. changes asks for this line only when the pairing differs from before, so
  // idle there reads as a pairing that is over.
  return "browser pairing: ended";
}

}  // namespace

std::string terminal_text(std::string_view text) { return agent_core::log_safe(text); }

std::string terminal_json(std::string_view json) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(json.size());
  const auto escape = [&out](unsigned code) {
    out += "\\u00";
    out += hex[(code >> 4) & 0xf];
    out += hex[code & 0xf];
  };
  for (std::size_t i = 0; i < json.size(); ++i) {
    const auto c = static_cast<unsigned char>(json[i]);
    // Zero stands in after the last byte, so a final 0xc2 matches no pair and is copied as it is.
    const auto next = i + 1 < json.size() ? static_cast<unsigned char>(json[i + 1]) : 0u;
    if (c < 0x20 || c == 0x7f) {
      escape(c);  // only inside a string: JSON's own syntax is printable
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      escape(next);  // a C1 control, such as CSI (U+009B)
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string Style::paint(std::string_view text, const char* code) const {
  if (!colour) return std::string(text);
  // The closing code resets all attributes, so painted text placed inside other painted text would
  // end the outer colour early. Paint pieces side by side instead.
  return std::string("\x1b[") + code + "m" + std::string(text) + "\x1b[0m";
}

Style style_for(int fd) {
  const char* no_colour = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  Style s;
  // Colour needs a terminal at fd. NO_COLOR turns it off only when it is set and not empty, and a
  // missing TERM does not.
  s.colour = ::isatty(fd) == 1 && (no_colour == nullptr || no_colour[0] == '\0') &&
             !(term != nullptr && std::string_view(term) == "dumb");
  return s;
}

std::string clock_time(std::uint64_t at_ms) {
  // Milliseconds are cut to whole seconds: 1999 gives 1. The result is in the computer's local
  // time and carries no date.
  const std::time_t t = static_cast<std::time_t>(at_ms / 1000);
  std::tm local{};
  (void)localtime_r(&t, &local);  // on failure the zero time is shown
  char buffer[32];
  (void)std::strftime(buffer, sizeof buffer, "%H:%M:%S", &local);  // always fits
  return buffer;
}

std::string update_text(const UpdateStatus& update) {
  const std::string version = terminal_text(update.version.value_or(""));
  switch (update.state) {
    case UpdateState::checking:
      return "checking for a new version";
    case UpdateState::uptodate:
      return "up to date";
    case UpdateState::downloading:
      return "downloading version " + version;
    case UpdateState::installing:
      return "installing version " + version;
    case UpdateState::error:
      return "error: " + terminal_text(update.error.value_or(""));
    case UpdateState::package_managed:
      return std::string(package_manager_text);
    case UpdateState::idle:
      // Idle leaves the switch for the line below, so a new state without a case would also read
      // as no check running.
      break;
  }
  return "no check running";
}

std::string printer_list(const UiState& state) {
  std::string text;
  for (const auto& p : state.printers) {
    if (!text.empty()) text += ", ";
    text += terminal_text(p.name);
    if (p.is_default) text += " (default)";
  }
  return text.empty() ? "none found" : text;
}

// Each section prints its heading even when it has nothing to list, except browser pairing, which
// appears only while there is something to say about it.
std::string status_text(const UiState& state, const Style& s) {
  std::string t =
      s.bold("Crateblossom Print " + terminal_text(state.version)) + " on " + terminal_text(state.hostname) + "\n";

  t += "\n" + s.bold("Stores") + "\n";
  if (state.shops.empty()) t += "  none; connect one with \"crateblossom-print pair --code CODE\"\n";
  for (const auto& shop : state.shops) {
    t += "  " + terminal_text(shop.shop) + "  " + conn_text(shop, s) + "\n";
    t += "    default printer: " +
         (shop.server_default ? terminal_text(*shop.server_default) : std::string("the system's default")) +
         s.dim("  (device " + terminal_text(shop.device_id) + ")") + "\n";
    if (shop.journal_warning) t += "    " + s.yellow("warning: " + terminal_text(*shop.journal_warning)) + "\n";
  }

  t += "\n" + s.bold("Printers") + "\n";
  if (state.printers.empty()) t += "  none found\n";
  for (const auto& p : state.printers) t += "  " + printer_line(p, s) + "\n";

  t += "\n" + s.bold("Recent jobs") + "\n";
  constexpr std::size_t shown = 10;
  if (state.log.empty()) t += "  none yet\n";
  // The log is newest first, so the first ten entries are the most recent. With 12 entries, ten
  // are shown and the next line says "and 2 more".
  for (std::size_t i = 0; i < state.log.size() && i < shown; ++i) t += "  " + job_line(state.log[i], s, true) + "\n";
  if (state.log.size() > shown) {
    t += s.dim("  and " + std::to_string(state.log.size() - shown) + " more (--json lists all)") + "\n";
  }

  const PairingFlow& pairing = state.pairing;
  // A browser_url is enough to show the pairing as waiting, whatever the state says; the error
  // branch is reached only without one.
  if (pairing.state == PairingState::waiting || pairing.browser_url) {
    t += "\n" + s.bold("Browser pairing") + "\n  waiting for approval at " +
         terminal_text(pairing.browser_url.value_or("")) + " (code " + terminal_text(pairing.user_code.value_or("")) +
         ")\n";
  } else if (pairing.state == PairingState::error) {
    t += "\n" + s.bold("Browser pairing") + "\n  " + terminal_text(pairing.error.value_or("")) + "\n";
  }

  t += "\n" + s.bold("Updates") + "\n  " + update_text(state.update) + "\n";
  t += "\n" + s.bold("Start at sign-in") + "\n  " + (state.autostart ? "on" : "off") + "\n";
  return t;
}

// A null before means the first snapshot: the stores are listed as they stand and nothing is said
// of jobs, printers, updates or pairing. Otherwise only differences give lines, and an unchanged
// state gives an empty list.
std::vector<std::string> changes(const UiState* before, const UiState& after, const Style& s) {
  std::vector<std::string> lines;
  // Keyed by device_id, not by the store's name, so a store that comes back under a new device_id
  // gives one "paired" and one "unpaired" line. The pointers lead into before, which must outlive
  // this call.
  std::map<std::string, const ShopSummary*> old_shops;
  if (before) {
    for (const auto& shop : before->shops) old_shops[shop.device_id] = &shop;
  }
  std::set<std::string> now_ids;
  for (const auto& shop : after.shops) {
    now_ids.insert(shop.device_id);
    auto old = old_shops.find(shop.device_id);
    if (old == old_shops.end()) {
      lines.push_back(terminal_text(shop.shop) + ": " + (before ? "paired, " : "") + conn_text(shop, s));
    } else if (old->second->conn != shop.conn) {
      lines.push_back(terminal_text(shop.shop) + ": " + conn_text(shop, s));
    }
  }
  for (const auto& [id, shop] : old_shops) {
    if (!now_ids.contains(id)) lines.push_back(terminal_text(shop->shop) + ": unpaired");
  }
  if (!before && now_ids.empty()) lines.push_back("no store connected yet");

  if (before) {
    // The key holds the device as well as the job, so equal job ids from two stores stay apart.
    std::map<std::pair<std::string, std::string>, const JobLogEntry*> old_jobs;
    for (const auto& job : before->log) old_jobs[{job.device_id, job.id}] = &job;
    // Oldest first, so the lines read in the order things happened.
    for (auto it = after.log.rbegin(); it != after.log.rend(); ++it) {
      auto old = old_jobs.find({it->device_id, it->id});
      // Any changed field of the entry prints the job again. A job that has dropped out of the log
      // gives no line.
      if (old == old_jobs.end() || *old->second != *it) lines.push_back("job " + job_line(*it, s, false));
    }
    // Added, removed or otherwise changed printers repeat the whole list, while changes in a
    // printer's condition come as single lines from printer_change_lines. One pair of snapshots
    // can give both.
    if (!same_printers(before->printers, after.printers)) lines.push_back("printers: " + printer_list(after));
    for (const auto& line : printer_change_lines(before->printers, after.printers)) {
      lines.push_back("printer " + terminal_text(line));
    }
    if (before->update != after.update) lines.push_back("update: " + update_text(after.update));
    if (before->pairing != after.pairing) lines.push_back(pairing_change(after.pairing));
  }
  return lines;
}

}  // namespace agent_app::cli
