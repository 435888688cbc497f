#pragma once

// Printer discovery through the CUPS `lpstat` tool.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace agent_core {

namespace asio = boost::asio;

// Time limits for the spooler tools. lpstat normally answers within
// milliseconds; a scheduler that hangs must not hold a printer report (or a
// check of the scheduler) forever. lp has no limit: a job being handed over
// is never cut off.
struct SpoolerTimings {
  std::chrono::milliseconds lpstat_limit{10000};
  // After SIGTERM, how long a tool gets to end before SIGKILL.
  std::chrono::milliseconds kill_grace{2000};
};

// One lpstat run: its stdout when it exited with status 0.
struct LpstatResult {
  std::optional<std::string> output;
  bool timed_out = false;  // killed after SpoolerTimings::lpstat_limit
};

// One local printer (CUPS destination).
struct PrinterInfo {
  std::string name;                   // the destination name exactly as lpstat prints it
  std::optional<std::string> driver;  // never filled by the CUPS backend
  bool is_default = false;

  bool operator==(const PrinterInfo&) const = default;
};

// The environment entries that lp and lpstat run with. CUPS translates its
// own output into the user's language ("Drucker Office ist im Leerlauf" for
// `lpstat -p`, "Der Drucker oder die Klasse existiert nicht." from lp on a
// German system), and none of that would parse: printers would vanish and an
// unknown printer would be misreported. CUPS picks its message language from
// LC_MESSAGES even when LC_ALL is "C", so both are set.
std::vector<std::pair<std::string, std::string>> cups_tool_environment();

// Runs `lpstat` with these arguments, on the calling coroutine's executor:
// its stdout (invalid UTF-8 replaced by U+FFFD), or no output when lpstat
// cannot start, does not exit with status 0 or runs out of time. Stderr is
// always ignored.
asio::awaitable<LpstatResult> run_lpstat_async(const std::vector<std::string>& arguments,
                                               const SpoolerTimings& timings);

// The same for one option, from a plain thread.
std::optional<std::string> run_lpstat(const std::string& option);

// Whether the CUPS scheduler answers, as `lpstat -r` tells: a stopped or
// restarting scheduler (or a missing socket) is NotRunning; Unknown when
// lpstat cannot be run or says something else.
enum class SchedulerState { Running, NotRunning, Unknown };
SchedulerState parse_scheduler_state(std::string_view lpstat_r_output);
asio::awaitable<SchedulerState> scheduler_state_async(const SpoolerTimings& timings);
SchedulerState scheduler_state();

// The default destination named by `lpstat -d` output: the text between the
// first and second colon, trimmed. Nothing when there is no colon or the name
// is empty.
std::optional<std::string> default_destination(std::string_view lpstat_d_output);

// The printers named by `lpstat -p` output, in order, the default marked.
std::vector<PrinterInfo> parse_printer_list(std::string_view lpstat_p_output,
                                            const std::optional<std::string>& default_name);

// Asks lpstat for the printers and the default, from a plain thread. Every
// failure of the tool yields fewer or no printers rather than an error (the
// CUPS backend's list_printers tells a stopped or hung scheduler apart).
std::vector<PrinterInfo> list_printers();

}  // namespace agent_core
