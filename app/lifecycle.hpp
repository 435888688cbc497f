#pragma once

// Building the agent: the setup step that every entry point (the desktop
// shell, the headless mode, tests) runs.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "app/state.hpp"

namespace agent_app {

// Everything the agent owns from setup to exit.
struct Agent {
  std::unique_ptr<agent_core::Runtime> runtime;
  std::unique_ptr<agent_core::CredentialStore> credentials;
  std::unique_ptr<App> app;
};

struct AgentOptions {
  // The configuration directory; the platform one when empty.
  std::filesystem::path config_dir;
  AppTimings timings;
};

// Loads the configuration and builds the application state. Fails only when
// the configuration directory cannot be resolved.
std::expected<Agent, std::string> build_agent(Shell& shell, AgentOptions options = {});

// The headless process: setup without window and tray, then runs until
// SIGINT or SIGTERM. Returns the exit status.
int run_headless(int argc, char** argv);

}  // namespace agent_app
