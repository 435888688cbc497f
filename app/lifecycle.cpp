#include "app/lifecycle.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "app/control.hpp"
#include "app/headless_shell.hpp"
#include "app/platform.hpp"
#include "app/updater/updater.hpp"
#include "app/worker.hpp"
#include "build_info.hpp"
#include "core/log.hpp"

namespace agent_app {

std::expected<Agent, std::string> build_agent(Shell& shell, const AgentOptions& options) {
  std::filesystem::path dir = options.config_dir;
  if (dir.empty()) {
    auto platform_dir = config_dir();
    if (!platform_dir) return std::unexpected(platform_dir.error());
    dir = *platform_dir;
  }
  const auto config_path = dir / "config.json";
  std::filesystem::path state = options.state_dir.empty() ? agent_core::state_dir() : options.state_dir;
  if (state.empty()) {
    agent_core::logger(agent_core::log_app)
        ->warn(
            "the job journal is unavailable (neither XDG_STATE_HOME nor HOME is set); finished jobs are "
            "remembered only until the agent stops");
  }
  // Remember where the program lives before an update can replace it.
  (void)current_executable();
  // A start-at-sign-in entry left by this agent at another path (moved, or
  // installed anew elsewhere) is pointed at this one.
  if (auto refreshed = refresh_autostart_entry(); !refreshed) {
    agent_core::logger(agent_core::log_app)->warn("could not update the start-at-sign-in entry: {}", refreshed.error());
  } else if (*refreshed) {
    agent_core::logger(agent_core::log_app)
        ->info("start-at-sign-in entry now starts {}", autostart_target().value_or("").string());
  }
  Config config = Config::load(config_path);

  Agent agent;
  agent.runtime = std::make_unique<agent_core::Runtime>();
  agent.credentials = agent_core::make_system_credential_store();
  agent.app = std::unique_ptr<App>(
      new App{AppState(config_path, std::string(agent_core::build::app_id), std::move(config)), *agent.runtime, shell,
              *agent.credentials, [] { return std::make_shared<const agent_core::CupsBackend>(); }, options.timings,
              state.empty() ? std::filesystem::path() : state / "journal"});
  return agent;
}

bool shutdown_agent(Agent& agent, std::chrono::milliseconds deadline) {
  App& app = *agent.app;
  const auto until = agent_core::Clock::now() + deadline;
  app.runtime.request_shutdown();
  // Workers started from now on see the shutdown at once and end.
  const auto ids = app.state.with_runtime([](RuntimeState& rt) {
    std::vector<std::string> out;
    out.reserve(rt.stores.size());
    for (const auto& [id, entry] : rt.stores) out.push_back(id);
    return out;
  });
  for (const auto& id : ids) stop_worker(app, id);
  // The update loop waits on the update trigger, which no io_context owns,
  // so stopping the runtime would not end it: it is cancelled and awaited
  // like the workers. (A check in progress ends at its next wait; an
  // install under way finishes its step first.)
  auto [tasks, update_loop] =
      app.state.with_runtime([](RuntimeState& rt) { return std::pair(rt.retired_workers, rt.update_loop); });
  if (update_loop.valid()) {
    update_loop.cancel();
    tasks.push_back(std::move(update_loop));
  }
  for (const auto& t : tasks) {
    const auto left = until - agent_core::Clock::now();
    if (left <= agent_core::Clock::duration::zero() || !t.wait_blocking(left)) return false;
  }
  // The pumps apply the last events of the ended workers.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  agent.runtime->stop();
  return true;
}

int run_headless(int argc, char** argv) {
  agent_core::init_logging();
  std::vector<std::string> args(argv, argv + argc);
  HeadlessShell shell(args);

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
  auto guard = take_headless_guard();
  if (!guard) return 1;

  auto agent = build_agent(shell);
  if (!agent) {
    (void)std::fprintf(stderr, "error while running Crateblossom Print: %s\n", agent.error().c_str());
    return 1;
  }
  App& app = *agent->app;
  agent_core::logger(agent_core::log_app)
      ->info("Crateblossom Print {} running headless; configuration {}", agent_core::build::version,
             app.state.config_path.string());
  ControlServer control(app, *guard, headless_show_window);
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
    guard->release();
    spdlog::shutdown();
    std::_Exit(0);
  }
  guard->release();
  spdlog::shutdown();
  return 0;
}

}  // namespace agent_app
