// The program without a desktop shell: the headless agent, and the command
// line that talks to a running agent.

#include <cstdio>
#include <string_view>

#include "app/cli/cli.hpp"
#include "app/headless/run.hpp"

int main(int argc, char** argv) {
  if (agent_app::cli::is_cli_invocation(argc, argv)) return agent_app::cli::run_cli(argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--headless") return agent_app::run_headless(argc, argv);
  }
  std::fprintf(stderr,
               "error while running Crateblossom Print: this build has no desktop shell; start it with --headless\n");
  return 2;
}
