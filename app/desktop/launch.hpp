#pragma once

// A launch from the desktop (the menu entry, sign-in): with an agent of this
// user running, its window is shown (a tray is attached first when it has
// none, as under the user service) and the launch ends with status 0;
// otherwise the launch becomes the agent, with its tray, and shows the
// window unless "--hidden" is given.

namespace agent_app {

// Whether the launch arguments ask for a hidden start: only an argument that
// is exactly "--hidden" counts.
bool hidden_start(int argc, char** argv);

// Whether this environment names a display (X11 or Wayland) for the faces.
bool has_display();

// Runs the launch; returns the exit status.
int run_desktop(int argc, char** argv);

}  // namespace agent_app
