// The program without a desktop shell: the headless agent, and the command
// line that talks to a running agent.

#include <cstdio>
#include <string_view>

#include "app/cli.hpp"
#include "app/lifecycle.hpp"

int main(int argc, char** argv) {
  if (agent_app::is_cli_invocation(argc, argv)) return agent_app::run_cli(argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--headless") return agent_app::run_headless(argc, argv);
  }
  std::fprintf(stderr,
               "error while running Crateblossom Print: this build has no desktop shell; start it with --headless\n");
  return 2;
}
