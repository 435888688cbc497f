#pragma once

// The agent without a desktop (print servers, the systemd user service).

namespace agent_app {

// Setup without window and tray, then runs until SIGINT or SIGTERM, which
// finish the job in hand and exit with status 0. Returns the exit status.
int run_headless(int argc, char** argv);

}  // namespace agent_app
