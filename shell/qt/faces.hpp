#pragma once

// The desktop's faces of the agent, each a process of its own that talks to
// the agent over its control socket (crateblossom-print-desktop):
//   --tray [--show]  the tray icon; it attaches to the agent as its tray,
//                    starts the window's process when the window is asked
//                    for (and again after that process ended), and asks the
//                    agent to quit from its menu;
//   --window         the window with the page; it ends once the window has
//                    stayed closed for the discard time.
// Both end when the agent closes the connection.

#include <chrono>

#include "shell/qt/main_window.hpp"

namespace cb_shell {

// Runs the tray until the agent goes away; returns the exit status. With
// `show` the window is shown once the tray has attached; a tray refused
// because the agent has one already hands `show` on to that one and ends.
int run_tray(int argc, char** argv, bool show);

// Runs the window until it has stayed closed for the discard time or the
// agent goes away; returns the exit status. The tray sends "show" lines on
// standard input, and each is answered with "shown" on standard output.
int run_window(int argc, char** argv);

// The window's timing; tests and benchmarks shorten how long a closed window
// keeps its process (CRATEBLOSSOM_WINDOW_DISCARD_MS, in milliseconds).
WindowTiming window_timing();

}  // namespace cb_shell
