/*
 * Reads the words of a command line against the command table and builds the help texts from the
 * same table. read_command_line finds the row of the first word, then sorts the rest into
 * switches, options with values and positional words, stopping at the first mistake with a Usage.
 * It does not check how many positional words a command got.
 */
#include <algorithm>
#include <cstddef>

#include "app/cli/invocation.hpp"

namespace agent_app::cli {

namespace {

using commands::CliOption;
using commands::CliRow;

// The command line reads the table only through this view (see the table).
constexpr auto rows = commands::cli_view();

const CliRow* row_spelt(std::string_view word) {
  // An empty word finds no row, even if a row's own word were empty.
  if (word.empty()) return nullptr;
  for (const auto& row : rows) {
    if (row.cli.word == word) return &row;
  }
  return nullptr;
}

const CliOption* option_named(const CliRow& row, std::string_view name) {
  for (const auto& option : row.cli.options) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

constexpr std::string_view help_head = R"(Usage: crateblossom-print [COMMAND] [OPTIONS]

Crateblossom Print prints the shipping labels of your stores on this
computer's printers. Without a command it starts the agent with its window;
the commands below talk to the agent that is already running.

Starting the agent:
  (no command)          start the agent with its window and tray icon
  --hidden              start it with only the tray icon (as at sign-in)
  --headless            start it without a desktop (print servers; see the
                        crateblossom-print systemd user service)

Commands:
)";

constexpr std::string_view help_tail = R"(
Options:
  -h, --help            show this help, or a command's help after its name
  -V, --version         show the version

Exit status: 0 success, 1 the command failed, 2 wrong usage, 3 no agent is
running.
)";

// The column where a help line's description starts.
constexpr std::size_t help_column = 22;

}  // namespace

std::string program_help() {
  std::string text(help_head);
  for (const auto& row : rows) {
    for (const auto& line : row.cli.synopsis) {
      std::string words = "  " + std::string(line.words);
      // Pads to column 24, the two leading spaces included, but leaves at least one space after
      // longer words: a line of 8 characters grows to 24, one of 30 to 31.
      words.resize(std::max(words.size() + 1, help_column + 2), ' ');
      text += words + std::string(line.does) + "\n";
    }
  }
  text += help_tail;
  return text;
}

std::optional<std::string_view> command_help(std::string_view word) {
  if (const CliRow* row = row_spelt(word)) return row->cli.help;
  return std::nullopt;
}

std::expected<Invocation, Usage> read_command_line(const std::vector<std::string>& words) {
  const std::string word = words.empty() ? std::string() : words.front();
  const CliRow* row = row_spelt(word);
  if (row == nullptr) return std::unexpected(Usage{"", "unknown command " + word});

  Invocation call;
  call.row = row;
  // Arguments start as null, so the key is present in args even when its option was not given.
  for (const auto& option : row->cli.options) {
    if (!option.fills.empty()) call.args[std::string(option.fills)] = nullptr;
  }
  const auto usage = [&word](std::string text) { return std::unexpected(Usage{word, std::move(text)}); };
  bool options_done = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& a = words[i];
    // An empty word and a lone "-" are positional, and so is everything after "--", even words
    // that look like options.
    if (options_done || a.empty() || a[0] != '-' || a == "-") {
      call.positional.push_back(a);
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    // Reading goes on after help, so mistakes in the other words are still reported.
    if (a == "-h" || a == "--help") {
      call.help = true;
      continue;
    }
    std::string name = a;
    std::optional<std::string> value;
    // Only long options are split, at the first equals sign: "--code=A=B" gives the name "--code"
    // and the value "A=B". "--code=" gives an empty value, which still counts as given.
    if (auto eq = a.find('='); eq != std::string::npos && a.starts_with("--")) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    }
    const CliOption* option = option_named(*row, name);
    // A switch written with a value, such as "--json=1", is refused here as an unknown option.
    if (option == nullptr || (!option->takes_value && value)) return usage("unknown option " + a);
    if (!option->takes_value) {
      call.flags.insert(name);
      continue;
    }
    if (!value) {
      if (i + 1 >= words.size()) return usage("option " + name + " needs a value");
      // The next word is taken as the value whatever it looks like, even with a leading dash, and
      // the loop does not see it again.
      value = words[++i];
    }
    // A second value would silently replace the first, so it is refused. A repeated switch changes
    // nothing and is accepted.
    if (call.values.contains(name)) return usage("option " + name + " given twice");
    call.values[name] = *value;
    if (!option->fills.empty()) call.args[std::string(option->fills)] = *value;
  }
  return call;
}

}  // namespace agent_app::cli
