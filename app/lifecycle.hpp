#pragma once

// Building the agent and ending it in order: the setup step that every
// entry point (the desktop shell, the headless mode, tests) runs.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "app/state/state.hpp"

namespace agent_app {

// Everything the agent owns from setup to exit.
struct AgentParts {
  std::unique_ptr<agent_core::Runtime> runtime;
  std::unique_ptr<agent_core::CredentialStore> credentials;
  std::unique_ptr<App> app;
};

struct AgentOptions {
  // The configuration directory; the platform one when empty.
  std::filesystem::path config_dir;
  // The state directory (job journals); the platform one when empty.
  std::filesystem::path state_dir;
  AppTimings timings;
};

// How long an orderly exit waits for a job in hand to be recorded and
// acknowledged before the process ends regardless.
inline constexpr std::chrono::milliseconds shutdown_deadline{5000};

// Loads the configuration and builds the application state around the task
// runtime (made first by the caller, so that the shell can reap the
// browsers it opens on it). Fails only when the configuration directory
// cannot be resolved.
std::expected<AgentParts, std::string> build_agent(std::unique_ptr<agent_core::Runtime> runtime, Shell& shell,
                                                   const AgentOptions& options = {});

// Ends the agent in order: no new job starts, workers waiting on the store
// stop at once, a job whose lp already ran is recorded and acknowledged,
// their event pumps apply their last events, then the runtime's threads
// stop. False when the workers and pumps did not all end within `deadline`;
// the runtime is then left running and the caller ends the process without
// unwinding.
bool shutdown_agent(AgentParts& agent, std::chrono::milliseconds deadline = shutdown_deadline);

}  // namespace agent_app
