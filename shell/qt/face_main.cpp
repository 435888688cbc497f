// The program crateblossom-print-desktop: the desktop's faces of the agent
// (the tray and the window), each started as a process of its own by the
// agent or its tray. See shell/qt/faces.hpp.

#include <cstdio>
#include <string_view>

#include "core/log.hpp"
#include "shell/qt/faces.hpp"
#include "shell/qt/qt_log.hpp"

int main(int argc, char** argv) {
  bool tray = false;
  bool window = false;
  bool show = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    tray = tray || arg == "--tray";
    window = window || arg == "--window";
    show = show || arg == "--show";
  }
  if (tray == window) {
    (void)std::fprintf(stderr,
                       "usage: crateblossom-print-desktop --tray [--show] | --window\n"
                       "The tray and the window of Crateblossom Print, started by the agent; start the agent with "
                       "crateblossom-print.\n");
    return 2;
  }
  agent_core::init_logging();
  cb_shell::route_qt_messages();
  // X11 names a program's windows after its first argument: the faces carry
  // the agent's name, as the window and tray icon did when they lived in it.
  static char name[] = "crateblossom-print";
  argv[0] = name;
  return tray ? cb_shell::run_tray(argc, argv, show) : cb_shell::run_window(argc, argv);
}
