#pragma once

// The desktop program: single instance, the setup step, window and tray, then
// the event loop until Quit.

namespace cb_shell {

// Never returns: the process ends with the exit status (0 after Quit,
// non-zero when setup fails). Logging must already be set up.
[[noreturn]] void run_desktop(int argc, char** argv);

// Whether the launch arguments ask for a hidden start: only an argument that
// is exactly "--hidden" counts.
bool hidden_start(int argc, char** argv);

}  // namespace cb_shell
