// The program: the desktop agent with its window and tray; with
// "--headless", the same agent without a desktop; with a command ("status",
// "pair", ...), the command line that talks to the running agent. The command
// line and the headless agent are dispatched before anything of Qt starts.

#include <cstring>

#include "app/cli/cli.hpp"
#include "app/headless/run.hpp"
#include "core/log.hpp"
#include "shell/qt/desktop.hpp"

int main(int argc, char** argv) {
  if (agent_app::cli::is_cli_invocation(argc, argv)) return agent_app::cli::run_cli(argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0) return agent_app::run_headless(argc, argv);
  }
  agent_core::init_logging();
  cb_shell::run_desktop(argc, argv);
}
