#include "app/headless/run.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/control/instance.hpp"
#include "app/control/server.hpp"
#include "app/headless/headless_shell.hpp"
#include "app/headless/service_notify.hpp"
#include "app/lifecycle.hpp"
#include "app/stores/supervisor.hpp"
#include "app/updater/updater.hpp"
#include "build_info.hpp"
#include "core/log.hpp"

namespace agent_app {

namespace {

// Takes the single-instance lock. When another agent of this user runs (or
// the lock cannot be taken), says so on standard error and gives nothing.
std::optional<SingleInstance> take_instance() {
  auto instance = SingleInstance::take();
  if (instance) {
    // Printing goes on without the socket; only the command line is missing.
    if (!instance->no_socket_reason().empty()) {
      (void)std::fprintf(stderr,
                         "Crateblossom Print runs without its command line: no place for its control socket "
                         "(%s)\n",
                         instance->no_socket_reason().c_str());
    }
    return std::move(*instance);
  }
  if (instance.error().kind == InstanceError::Kind::Running) {
    (void)std::fprintf(stderr, "%s; not starting a second one.%s\n", instance.error().text.c_str(),
                       instance.error().answers ? " See it with \"crateblossom-print status\"." : "");
  } else {
    (void)std::fprintf(stderr, "error while running Crateblossom Print: %s\n", instance.error().text.c_str());
  }
  return std::nullopt;
}

// The answer to "show": there is no window to show.
std::expected<void, std::string> no_window() {
  return std::unexpected(std::string("this agent runs without a window (headless)"));
}

// The control socket's limits; tests shorten how long an idle client is
// kept (CRATEBLOSSOM_CONTROL_IDLE_MS, in milliseconds).
ControlLimits control_limits() {
  ControlLimits limits;
  if (const char* ms = std::getenv("CRATEBLOSSOM_CONTROL_IDLE_MS"); ms != nullptr && ms[0] != '\0') {
    char* end = nullptr;
    const long value = std::strtol(ms, &end, 10);
    if (*end == '\0' && value > 0) limits.idle_time = std::chrono::milliseconds(value);
  }
  return limits;
}

}  // namespace

int run_headless(int argc, char** argv) {
  agent_core::init_logging();
  std::vector<std::string> args(argv, argv + argc);

  // A peer that closes a socket or pipe while we write must give an error
  // value, never kill the process.
  (void)std::signal(SIGPIPE, SIG_IGN);
  // Block the stop signals before any thread starts so that only sigwait
  // below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // One agent per user: a second one would poll every store with the same
  // token beside the first.
  auto instance = take_instance();
  if (!instance) return 1;

  auto runtime = std::make_unique<agent_core::Runtime>();
  HeadlessShell shell(args, runtime->executor());
  auto agent = build_agent(std::move(runtime), shell);
  if (!agent) {
    (void)std::fprintf(stderr, "error while running Crateblossom Print: %s\n", agent.error().c_str());
    return 1;
  }
  App& app = *agent->app;
  agent_core::logger(agent_core::log_app)
      ->info("Crateblossom Print {} running headless; configuration {}", agent_core::build::version,
             app.state.config_path.string());
  ControlServer control(app, *instance, no_window, control_limits());
  control.start();
  start_all_workers(app);
  updater::start_update_loop(app);
  announce_service_ready(app);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  agent_core::logger(agent_core::log_app)->info("stopping on signal {}", sig);
  announce_service_stopping();
  if (!shutdown_agent(*agent)) {
    // A job still in hand after the deadline (a spooler or store that does
    // not answer): its outcome is in the journal, so the next start
    // acknowledges it; end without waiting longer.
    agent_core::logger(agent_core::log_app)
        ->warn("workers did not finish within {}s; exiting", shutdown_deadline.count() / 1000);
    instance->release();
    spdlog::shutdown();
    std::_Exit(0);
  }
  instance->release();
  spdlog::shutdown();
  return 0;
}

}  // namespace agent_app
