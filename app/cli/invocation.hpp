#pragma once

// One run of the command line, read against the command table
// (app/commands/table.hpp): the command, its arguments, and what else the
// words said.

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/table.hpp"
#include "app/control/client.hpp"

namespace agent_app::cli {

inline constexpr int exit_ok = 0;
inline constexpr int exit_failed = 1;
inline constexpr int exit_usage = 2;
inline constexpr int exit_not_running = 3;

// How long the command line waits, shrunk by tests.
struct CliTimings {
  // How long "update" waits for the check before leaving it to run on.
  std::chrono::milliseconds update_patience{60000};
  // How often a quiet "watch" looks whether the reader of its output has gone.
  std::chrono::milliseconds watch_reader_check{1000};
  ClientTimings client;
};

struct Invocation {
  const commands::CliRow* row = nullptr;
  // The command's arguments: every option that fills one, with its value,
  // or null when it was not given.
  nlohmann::json args = nlohmann::json::object();
  std::map<std::string, std::string> values;  // every option given with a value
  std::set<std::string> flags;                // every switch given
  std::vector<std::string> positional;
  bool help = false;  // -h or --help after the command
  // Where the agent is found (the runtime directory when empty).
  std::filesystem::path agent_dir;
  CliTimings timings;

  std::string_view word() const { return row->cli.word; }
};

// Wrong usage: the command it concerns (empty for the program) and what is
// wrong.
struct Usage {
  std::string command;
  std::string text;
};

// Reads a command and what follows it (`words` starts with the command's
// word).
std::expected<Invocation, Usage> read_command_line(const std::vector<std::string>& words);

// The program's help, made from the table.
std::string program_help();
// The help of the command spelt `word`, if there is one.
std::optional<std::string_view> command_help(std::string_view word);

}  // namespace agent_app::cli
