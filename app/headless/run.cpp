#include "app/headless/run.hpp"

#include <signal.h>
#include <unistd.h>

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
#include "app/desktop/faces.hpp"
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

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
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

void block_stop_signals() {
  // A peer that closes a socket or pipe while we write must give an error
  // value, never kill the process.
  (void)std::signal(SIGPIPE, SIG_IGN);
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int run_headless(int argc, char** argv) {
  agent_core::init_logging();
  block_stop_signals();
  // One agent per user: a second one would poll every store with the same
  // token beside the first.
  auto instance = take_instance();
  if (!instance) return 1;
  return run_agent(argc, argv, std::move(*instance), AgentMode{});
}

int run_agent(int argc, char** argv, SingleInstance instance, AgentMode mode) {
  std::vector<std::string> args(argv, argv + argc);
  block_stop_signals();

  auto runtime = std::make_unique<agent_core::Runtime>();
  HeadlessShell shell(args, runtime->executor());
  auto agent = build_agent(std::move(runtime), shell);
  if (!agent) {
    (void)std::fprintf(stderr, "error while running Crateblossom Print: %s\n", agent.error().c_str());
    return 1;
  }
  App& app = *agent->app;
  if (mode.desktop) {
    agent_core::logger(agent_core::log_app)
        ->info("Crateblossom Print {} starting{}; configuration {}", agent_core::build::version,
               mode.hidden ? " hidden" : "", app.state.config_path.string());
  } else {
    agent_core::logger(agent_core::log_app)
        ->info("Crateblossom Print {} running headless; configuration {}", agent_core::build::version,
               app.state.config_path.string());
  }
  // The workers first, so that printing waits for nothing else.
  start_all_workers(app);
  // "quit" (the tray's menu) ends the agent the way SIGTERM does: the signal
  // is blocked in every thread, so the wait below takes it.
  ControlServer control(app, instance, nullptr, control_limits(), [] {
    agent_core::logger(agent_core::log_app)->info("quit asked for");
    ::kill(::getpid(), SIGTERM);
  });
  control.start();
  // The tray attaches over the control socket like any other face; it
  // outlives the window's process and starts it when the window is asked for.
  std::optional<FaceKeeper> tray;
  if (mode.desktop) {
    if (auto program = face_program(); !program) {
      agent_core::logger(agent_core::log_app)
          ->warn("no tray and no window: {}; printing goes on without them", program.error());
    } else if (!instance.no_socket_reason().empty()) {
      agent_core::logger(agent_core::log_app)
          ->warn("no tray and no window: they reach the agent through its control socket, which it could not make");
    } else {
      std::vector<std::string> face_args{"--tray"};
      if (!mode.hidden) face_args.emplace_back("--show");
      tray.emplace(*program, std::move(face_args));
    }
  }
  updater::start_update_loop(app);
  announce_service_ready(app);

  const sigset_t stop = stop_signals();
  int sig = 0;
  sigwait(&stop, &sig);
  agent_core::logger(agent_core::log_app)->info("stopping on signal {}", sig);
  if (tray) tray->stop();
  announce_service_stopping();
  if (!shutdown_agent(*agent)) {
    // A job still in hand after the deadline (a spooler or store that does
    // not answer): its outcome is in the journal, so the next start
    // acknowledges it; end without waiting longer.
    agent_core::logger(agent_core::log_app)
        ->warn("workers did not finish within {}s; exiting", shutdown_deadline.count() / 1000);
    instance.release();
    spdlog::shutdown();
    std::_Exit(0);
  }
  instance.release();
  spdlog::shutdown();
  return 0;
}

}  // namespace agent_app
