// The program crateblossom-print: the agent and the command line, without
// anything of Qt. With a command ("status", "pair", ...) it is the command
// line that talks to the running agent; with "--headless" the agent without
// faces; otherwise a launch from the desktop, which shows the running
// agent's window or becomes the agent with its tray (the faces are the
// separate program crateblossom-print-desktop).

#include <string_view>

#include "app/cli/cli.hpp"
#include "app/desktop/launch.hpp"
#include "app/headless/run.hpp"

int main(int argc, char** argv) {
  if (agent_app::cli::is_cli_invocation(argc, argv)) return agent_app::cli::run_cli(argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--headless") return agent_app::run_headless(argc, argv);
  }
  return agent_app::run_desktop(argc, argv);
}
