#pragma once

// The agent's process: the headless agent (print servers, the systemd user
// service) and the agent of a desktop session, which is the same process
// with its tray face started beside it. Neither holds anything of Qt.

#include "app/control/instance.hpp"

namespace agent_app {

struct AgentMode {
  // Starts and keeps the tray face (crateblossom-print-desktop --tray), which
  // shows the window when asked.
  bool desktop = false;
  // With `desktop`: the window is not shown at start.
  bool hidden = false;
};

// Setup without faces, then runs until SIGINT or SIGTERM, which finish the
// job in hand and exit with status 0. Returns the exit status.
int run_headless(int argc, char** argv);

// Runs the agent once `instance` has been taken: setup, the control socket,
// the store workers, the faces of `mode`, until SIGINT, SIGTERM or "quit".
// Logging must already be set up, and no thread started yet.
int run_agent(int argc, char** argv, SingleInstance instance, AgentMode mode);

// Blocks SIGINT and SIGTERM in this thread and every thread started after,
// so that only the agent's wait receives them. Call before any thread starts.
void block_stop_signals();

}  // namespace agent_app
