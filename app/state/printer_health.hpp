#pragma once

// What the faces say about the printers: a printer's state in a few words,
// the lines that tell its changes, the alerts a merchant gets when labels
// stop coming out, and the tray's tooltip and warning state. Pure functions
// of the snapshot, shared by the agent and the command line.

#include <set>
#include <string>
#include <vector>

#include "app/state/snapshot.hpp"

namespace agent_app {

// "idle", "printing", "stopped: paused, out of labels", with
// "not accepting jobs" and warnings ("toner or ribbon low") after it, and
// the count of our labels waiting. Printer text is untrusted: the caller
// escapes it for its face.
std::string printer_state_words(const PrinterInfo& printer);

// The reasons of a printer that keep labels in its queue, in words joined
// by ", " ("paused, out of labels"); "stopped" for a stopped printer that
// gives none, and unknown reasons as "needs attention (keyword)".
std::string printer_trouble_words(const PrinterInfo& printer);

// One line per printer whose state, reasons, acceptance or waiting count
// changed from `before` to `after` ("Zebra: stopped: out of labels, 2
// labels waiting"); none for printers that only appeared or went.
std::vector<std::string> printer_change_lines(const std::vector<PrinterInfo>& before,
                                              const std::vector<PrinterInfo>& after);

// A printer that stopped while labels of ours waited for it, or that prints
// again after such a stop.
struct PrinterAlert {
  enum class Kind { stopped, recovered };
  Kind kind = Kind::stopped;
  std::string printer;
  std::string title;  // a notification's summary
  std::string text;   // one sentence for a notification's body or the log

  bool operator==(const PrinterAlert&) const = default;
};

// The alerts of one change of the printers: a printer in trouble with
// labels of ours waiting is told once per episode (remembered in
// `alerted`); one that was told and is out of trouble (or gone) is told it
// recovered.
std::vector<PrinterAlert> printer_alerts(const std::vector<PrinterInfo>& printers, std::set<std::string>& alerted);

// The tray icon's tooltip and whether it shows a warning: a warning while a
// printer that has labels of ours waiting is stopped.
struct TraySummary {
  std::string tooltip;
  bool warning = false;

  bool operator==(const TraySummary&) const = default;
};
TraySummary tray_summary(const UiState& state);

}  // namespace agent_app
