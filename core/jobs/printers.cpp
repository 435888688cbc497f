#include "core/jobs/printers.hpp"

#include "core/process.hpp"
#include "core/text.hpp"

namespace agent_core {

std::vector<std::pair<std::string, std::string>> cups_tool_environment() {
  return {{"LC_ALL", "C"}, {"LC_MESSAGES", "C"}};
}

asio::awaitable<LpstatResult> run_lpstat_async(const std::vector<std::string>& arguments,
                                               const SpoolerTimings& timings) {
  SpawnOptions options;
  options.argv = {"lpstat"};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.stdin_mode = StreamMode::Null;
  options.stdout_mode = StreamMode::Pipe;
  options.stderr_mode = StreamMode::Pipe;
  options.extra_env = cups_tool_environment();
  AsyncRunLimits limits;
  limits.time_limit = timings.lpstat_limit;
  limits.kill_grace = timings.kill_grace;

  LpstatResult result;
  auto run = co_await run_process_async(options, {}, limits);
  if (!run) co_return result;
  result.timed_out = run->timed_out;
  if (run->timed_out || !run->status || !run->status->success()) co_return result;
  result.output = utf8_lossy(run->io.out);
  co_return result;
}

std::optional<std::string> run_lpstat(const std::string& option) {
  const std::vector<std::string> arguments{option};
  const SpoolerTimings timings;
  return run_to_completion(run_lpstat_async(arguments, timings)).output;
}

SchedulerState parse_scheduler_state(std::string_view lpstat_r_output) {
  // Checked in this order: the running text is part of the other one.
  if (lpstat_r_output.find("scheduler is not running") != std::string_view::npos) return SchedulerState::NotRunning;
  if (lpstat_r_output.find("scheduler is running") != std::string_view::npos) return SchedulerState::Running;
  return SchedulerState::Unknown;
}

asio::awaitable<SchedulerState> scheduler_state_async(const SpoolerTimings& timings) {
  const std::vector<std::string> arguments{"-r"};
  auto answer = co_await run_lpstat_async(arguments, timings);
  if (!answer.output) co_return SchedulerState::Unknown;
  co_return parse_scheduler_state(*answer.output);
}

SchedulerState scheduler_state() {
  const SpoolerTimings timings;
  return run_to_completion(scheduler_state_async(timings));
}

std::optional<std::string> default_destination(std::string_view lpstat_d_output) {
  std::size_t first = lpstat_d_output.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = lpstat_d_output.substr(first + 1);
  std::string_view field = rest.substr(0, rest.find(':'));
  std::string lossless = utf8_lossy(field);
  std::string_view name = trim(lossless);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::vector<PrinterInfo> parse_printer_list(std::string_view lpstat_p_output,
                                            const std::optional<std::string>& default_name) {
  std::vector<PrinterInfo> printers;
  std::string text = utf8_lossy(lpstat_p_output);
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);

    auto words = split_whitespace(line);
    if (words.size() < 2 || words[0] != "printer") continue;
    PrinterInfo info;
    info.name = std::string(words[1]);
    info.is_default = default_name.has_value() && *default_name == info.name;
    printers.push_back(std::move(info));
  }
  return printers;
}

std::vector<PrinterInfo> list_printers() {
  std::string listing = run_lpstat("-p").value_or(std::string{});
  std::optional<std::string> default_name;
  if (auto d = run_lpstat("-d")) default_name = default_destination(*d);
  return parse_printer_list(listing, default_name);
}

}  // namespace agent_core
