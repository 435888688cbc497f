#pragma once

// An agent in this process serving its control socket from a directory of
// its own: the application state with a shell that does nothing, and the
// control server. For the tests of the socket and of the faces on it.

#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "app/control/instance.hpp"
#include "app/control/server.hpp"
#include "app/state/state.hpp"
#include "core/credentials.hpp"
#include "tests/support/quiet_shell.hpp"
#include "tests/support/temp_dir.hpp"

namespace test_support {

class SocketAgent {
 public:
  explicit SocketAgent(agent_app::ShowWindow show = nullptr, agent_app::ControlLimits limits = {},
                       agent_app::QuitAgent quit = nullptr) {
    auto taken = agent_app::SingleInstance::take(dir.path());
    if (!taken) throw std::runtime_error(taken.error().text);
    instance.emplace(std::move(*taken));
    app.reset(new agent_app::App{agent_app::AppState(dir.path() / "config.json", "test", agent_app::Config{}),
                                 runtime,
                                 shell,
                                 credentials,
                                 {},
                                 {}});
    server = std::make_unique<agent_app::ControlServer>(*app, *instance, std::move(show), limits, std::move(quit));
    server->start();
  }
  // The server's accept loop and sessions end asynchronously once stopped;
  // the runtime is stopped before the application they refer to goes, as
  // the agent's own shutdown does.
  ~SocketAgent() {
    server.reset();
    runtime.stop();
  }
  SocketAgent(const SocketAgent&) = delete;
  SocketAgent& operator=(const SocketAgent&) = delete;

  TempDir dir;
  agent_core::Runtime runtime;
  QuietShell shell;
  agent_core::MemoryCredentialStore credentials;
  std::unique_ptr<agent_app::App> app;
  std::optional<agent_app::SingleInstance> instance;
  std::unique_ptr<agent_app::ControlServer> server;
};

}  // namespace test_support
