#include "app/cli/cli.hpp"

#include <signal.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/cli/connection.hpp"
#include "app/cli/invocation.hpp"
#include "build_info.hpp"

namespace agent_app::cli {

bool is_cli_invocation(int argc, char** argv) {
  if (argc < 2) return false;
  const std::string_view first(argv[1]);
  if (first == "--help" || first == "-h" || first == "--version" || first == "-V") return true;
  return !first.empty() && first[0] != '-';
}

int run_cli(int argc, char** argv) {
  // A reader that goes away (a pipe into head) ends output quietly.
  (void)::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> words(argv + 1, argv + argc);
  const std::string first = words.empty() ? std::string() : words.front();
  if (first == "--version" || first == "-V") {
    out("crateblossom-print " + std::string(agent_core::build::version) + "\n");
    return exit_ok;
  }
  if (first == "--help" || first == "-h" || (first == "help" && words.size() == 1)) {
    out(program_help());
    return exit_ok;
  }
  if (first == "help") {
    auto help = command_help(words[1]);
    if (!help) return usage_error("", "unknown command " + words[1]);
    out(*help);
    return exit_ok;
  }
  auto call = read_command_line(words);
  if (!call) return usage_error(call.error().command, call.error().text);
  if (call->help) {
    out(call->row->cli.help);
    return exit_ok;
  }
  return call->row->cli.run(*call);
}

}  // namespace agent_app::cli
