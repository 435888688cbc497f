// The program: the desktop agent with its window and tray, or, with
// "--headless", the same agent without a desktop.

#include <cstring>

#include "app/lifecycle.hpp"
#include "core/log.hpp"
#include "shell/qt/desktop.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0) return agent_app::run_headless(argc, argv);
  }
  agent_core::init_logging();
  cb_shell::run_desktop(argc, argv);
}
