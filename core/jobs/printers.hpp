#pragma once

// The computer's printers as the store and the window see them, and the
// plain words for what a printer or a job in its queue is doing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent_core {

// What a printer is doing as far as the scheduler knows. `unknown` until the
// scheduler was asked (and always with a print layer that cannot tell).
enum class PrinterCondition { unknown, idle, printing, stopped };

// Where a job handed over to the spooler is (core/jobs/follow.hpp has
// its words).
enum class JobStage {
  sent,           // in the queue or printing, nothing wrong
  printed,        // completed
  paused,         // the queue is paused (cupsdisable)
  out_of_labels,  // media-empty, media-needed
  offline,        // the printer cannot be reached
  jammed,         // media-jam
  door_open,      // door, cover or interlock open
  stopped,        // stopped for a reason the table does not know (in the details)
  held,           // held in the queue (job-hold-until and the like)
  cancelled,      // cancelled in the queue (cancel, lprm, the CUPS web page)
  failed,         // aborted by the scheduler or the printer
  gone,           // the scheduler no longer knows the job (its history is off)
};

// One reason a printer gives for its state, in plain words. `keyword` is the
// scheduler's keyword without its severity suffix, capped; `warning` marks
// reasons that do not keep labels from coming out (toner or ribbon low);
// `blocks` marks those known to keep every label in the queue (paused, out
// of labels, jammed, door open, offline). A reason the table does not know
// is shown but blocks nothing.
struct PrinterReason {
  std::string keyword;
  std::string text;
  bool warning = false;
  bool blocks = false;

  bool operator==(const PrinterReason&) const = default;
};

// One local printer (CUPS destination: a queue or a class).
struct PrinterInfo {
  std::string name;                   // the destination name exactly as the scheduler gives it
  std::optional<std::string> driver;  // never filled by the CUPS backend
  bool is_default = false;
  PrinterCondition state = PrinterCondition::unknown;
  bool accepting = true;  // printer-is-accepting-jobs
  std::vector<PrinterReason> reasons{};
  // Jobs of ours handed to this queue that have not come out yet.
  std::uint64_t waiting = 0;

  bool operator==(const PrinterInfo&) const = default;
};

// What the scheduler says about one printer.
struct PrinterStatus {
  std::string name;
  int state = 0;  // printer-state: 3 idle, 4 processing, 5 stopped
  bool accepting = true;
  std::vector<std::string> reasons;  // printer-state-reasons as sent

  bool operator==(const PrinterStatus&) const = default;
};

// The printers named, in the scheduler's order, the default marked: a
// default that is not among them marks none.
std::vector<PrinterInfo> printer_list(const std::vector<std::string>& names,
                                      const std::optional<std::string>& default_name);

// The same with each printer's state filled in from the scheduler's words.
std::vector<PrinterInfo> printer_list(const std::vector<PrinterStatus>& printers,
                                      const std::optional<std::string>& default_name);

// Puts the scheduler's word about a printer into `printer`: its condition,
// whether it takes jobs and its reasons in plain words. The count of waiting
// jobs is left alone.
void apply_status(PrinterInfo& printer, const PrinterStatus& status);

// The plain words for one printer-state-reasons keyword; nothing for "none".
// A keyword the table does not know keeps its keyword and gets a generic
// text. The keyword comes from the printer's driver or backend: it is capped
// and kept to printable ASCII.
std::optional<PrinterReason> describe_printer_reason(std::string_view keyword);

// Whether the printer keeps labels from coming out: stopped, or giving a
// reason that blocks.
inline bool printer_in_trouble(const PrinterInfo& printer) {
  if (printer.state == PrinterCondition::stopped) return true;
  for (const auto& r : printer.reasons) {
    if (r.blocks) return true;
  }
  return false;
}

// The longest keyword kept from the scheduler.
inline constexpr std::size_t reason_keyword_limit = 64;

}  // namespace agent_core
