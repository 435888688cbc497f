#include "app/lifecycle.hpp"

#include <utility>
#include <vector>

#include "app/platform/autostart.hpp"
#include "app/platform/paths.hpp"
#include "app/platform/program.hpp"
#include "app/stores/supervisor.hpp"
#include "build_info.hpp"
#include "core/log.hpp"

namespace agent_app {

std::expected<AgentParts, std::string> build_agent(std::unique_ptr<agent_core::Runtime> runtime, Shell& shell,
                                                   const AgentOptions& options) {
  std::filesystem::path dir = options.config_dir;
  if (dir.empty()) {
    auto platform_dir = config_dir();
    if (!platform_dir) return std::unexpected(platform_dir.error());
    dir = *platform_dir;
  }
  const auto config_path = dir / "config.json";
  std::filesystem::path state = options.state_dir.empty() ? state_dir() : options.state_dir;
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

  AgentParts agent;
  agent.runtime = std::move(runtime);
  agent.credentials = agent_core::make_system_credential_store();
  agent.app = std::unique_ptr<App>(
      new App{AppState(config_path, std::string(agent_core::build::app_id), std::move(config)), *agent.runtime, shell,
              *agent.credentials, [] { return std::make_shared<const agent_core::CupsBackend>(); }, options.timings,
              state.empty() ? std::filesystem::path() : state / "journal"});
  return agent;
}

bool shutdown_agent(AgentParts& agent, std::chrono::milliseconds deadline) {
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
  // So does the loop that follows handed-over jobs, parked on the follower.
  if (auto follow_loop = stop_follow_loop(app); follow_loop.valid()) tasks.push_back(std::move(follow_loop));
  const auto ended = [&until](const std::vector<Task<void>>& list) {
    for (const auto& t : list) {
      const auto left = until - agent_core::Clock::now();
      if (left <= agent_core::Clock::duration::zero() || !t.wait_blocking(left)) return false;
    }
    return true;
  };
  if (!ended(tasks)) return false;
  // Each ended worker's pump applies its last events (the outcome of the job
  // it finished), then ends.
  if (!ended(app.state.with_runtime([](RuntimeState& rt) { return rt.event_pumps; }))) return false;
  agent.runtime->stop();
  return true;
}

}  // namespace agent_app
