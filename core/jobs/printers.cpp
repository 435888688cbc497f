#include "core/jobs/printers.hpp"

#include <algorithm>
#include <array>

namespace agent_core {

namespace {

// `stops`: labels stay in the queue while the printer says so.
enum class Severity { stops, warning };

struct ReasonWords {
  std::string_view keyword;
  std::string_view text;
  Severity severity;
};

// The reasons a label printer gives most, in the words a merchant uses.
// "offline" comes with the suffix "-report" from most backends, yet it keeps
// every label in the queue, so it never counts as a warning; toner and
// ribbon running low are warnings whatever their suffix says.
constexpr std::array reason_words{
    ReasonWords{"paused", "paused", Severity::stops},
    ReasonWords{"media-empty", "out of labels", Severity::stops},
    ReasonWords{"media-needed", "out of labels", Severity::stops},
    ReasonWords{"media-jam", "labels jammed", Severity::stops},
    ReasonWords{"door-open", "door open", Severity::stops},
    ReasonWords{"cover-open", "door open", Severity::stops},
    ReasonWords{"interlock-open", "door open", Severity::stops},
    ReasonWords{"offline", "offline", Severity::stops},
    ReasonWords{"timed-out", "offline", Severity::stops},
    ReasonWords{"shutdown", "offline", Severity::stops},
    ReasonWords{"toner-empty", "out of toner or ribbon", Severity::stops},
    ReasonWords{"marker-supply-empty", "out of toner or ribbon", Severity::stops},
    ReasonWords{"toner-low", "toner or ribbon low", Severity::warning},
    ReasonWords{"marker-supply-low", "toner or ribbon low", Severity::warning},
    ReasonWords{"media-low", "labels running low", Severity::warning},
    ReasonWords{"connecting-to-device", "connecting to the printer", Severity::warning},
};

// A printer's keyword kept to what every face can show: printable ASCII,
// capped.
std::string tame_keyword(std::string_view keyword) {
  std::string out;
  out.reserve(std::min(keyword.size(), reason_keyword_limit));
  for (char c : keyword.substr(0, reason_keyword_limit)) {
    const auto u = static_cast<unsigned char>(c);
    out += u > 0x20 && u < 0x7f ? c : '?';
  }
  return out;
}

}  // namespace

std::vector<PrinterInfo> printer_list(const std::vector<std::string>& names,
                                      const std::optional<std::string>& default_name) {
  std::vector<PrinterInfo> printers;
  printers.reserve(names.size());
  for (const auto& name : names) {
    PrinterInfo p;
    p.name = name;
    p.is_default = default_name.has_value() && *default_name == name;
    printers.push_back(std::move(p));
  }
  return printers;
}

std::vector<PrinterInfo> printer_list(const std::vector<PrinterStatus>& statuses,
                                      const std::optional<std::string>& default_name) {
  std::vector<PrinterInfo> printers;
  printers.reserve(statuses.size());
  for (const auto& status : statuses) {
    PrinterInfo p;
    p.name = status.name;
    p.is_default = default_name.has_value() && *default_name == status.name;
    apply_status(p, status);
    printers.push_back(std::move(p));
  }
  return printers;
}

void apply_status(PrinterInfo& printer, const PrinterStatus& status) {
  switch (status.state) {
    case 3:
      printer.state = PrinterCondition::idle;
      break;
    case 4:
      printer.state = PrinterCondition::printing;
      break;
    case 5:
      printer.state = PrinterCondition::stopped;
      break;
    default:
      printer.state = PrinterCondition::unknown;
      break;
  }
  printer.accepting = status.accepting;
  printer.reasons.clear();
  for (const auto& keyword : status.reasons) {
    auto reason = describe_printer_reason(keyword);
    if (!reason) continue;
    // A reason given twice (with two suffixes) is shown once.
    const bool seen = std::any_of(printer.reasons.begin(), printer.reasons.end(),
                                  [&](const PrinterReason& r) { return r.keyword == reason->keyword; });
    if (!seen) printer.reasons.push_back(std::move(*reason));
  }
}

std::optional<PrinterReason> describe_printer_reason(std::string_view keyword) {
  // The scheduler's own note while a job finishes says nothing about the
  // printer.
  if (keyword.empty() || keyword == "none" || keyword == "cups-waiting-for-job-completed") return std::nullopt;
  bool suffix_warning = false;
  for (std::string_view suffix : {"-error", "-warning", "-report"}) {
    if (keyword.size() > suffix.size() && keyword.ends_with(suffix)) {
      keyword.remove_suffix(suffix.size());
      suffix_warning = suffix != "-error";
      break;
    }
  }
  // A keyword without a suffix is an error: that is what IPP says of it.
  PrinterReason reason{tame_keyword(keyword), "needs attention", suffix_warning, false};
  for (const auto& words : reason_words) {
    if (words.keyword != keyword) continue;
    reason.text = std::string(words.text);
    reason.warning = words.severity == Severity::warning;
    reason.blocks = words.severity == Severity::stops;
    break;
  }
  return reason;
}

}  // namespace agent_core
