/*
 * Decides whether the program's arguments ask for the command line, then answers them and gives
 * the exit status. is_cli_invocation is the test and run_cli does the work. Help and version
 * requests are answered on the spot, while a command is read into an Invocation and handed to the
 * run function of its table row.
 */
#include "app/cli/cli.hpp"

#include <signal.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/connection.hpp"
#include "app/cli/invocation.hpp"
#include "build_info.hpp"

namespace agent_app::cli {

namespace {

bool asks_help(std::string_view word) { return word == "--help" || word == "-h"; }
bool asks_version(std::string_view word) { return word == "--version" || word == "-V"; }

// Help or the version asked among the options that start an agent
// ("--headless --help", "--help unpair"): answered here, never by starting
// an agent.
int program_level(const std::vector<std::string>& words) {
  // The version is answered as soon as it is met, so it wins over help wherever the two stand.
  // Help is only noted, because the command it concerns may still follow: "--help unpair" prints
  // the help of unpair.
  bool help = false;
  std::optional<std::string> command;
  for (const auto& word : words) {
    if (asks_version(word)) {
      out("crateblossom-print " + std::string(agent_core::build::version) + "\n");
      return exit_ok;
    }
    if (asks_help(word)) {
      help = true;
    } else if (!command && !word.empty() && word[0] != '-') {
      command = word;
    }
  }
  if (help && command) {
    auto text = command_help(*command);
    if (!text) return usage_error("", "unknown command " + *command);
    out(*text);
    return exit_ok;
  }
  out(program_help());
  return exit_ok;
}

}  // namespace

bool is_cli_invocation(int argc, char** argv) {
  if (argc < 2) return false;
  const std::string_view first(argv[1]);
  if (!first.empty() && first[0] != '-') return true;
  for (int i = 1; i < argc; ++i) {
    if (asks_help(argv[i]) || asks_version(argv[i])) return true;
  }
  return false;
}

int run_cli(int argc, char** argv) {
  // A reader that goes away (a pipe into head) ends output quietly.
  (void)::signal(SIGPIPE, SIG_IGN);
  // Needs argc of at least 1, since the range starts after the program's name.
  const std::vector<std::string> words(argv + 1, argv + argc);
  const std::string first = words.empty() ? std::string() : words.front();
  if (first.empty() || first[0] == '-') return program_level(words);
  if (first == "help" && words.size() == 1) {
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
  // Looked at only after the whole line was read, so a wrong option is reported even beside
  // --help.
  if (call->help) {
    out(call->row->cli.help);
    return exit_ok;
  }
  return call->row->cli.run(*call);
}

}  // namespace agent_app::cli
