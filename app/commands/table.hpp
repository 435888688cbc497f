#pragma once

// The command table: one row per command, for every face. A row says the
// command's name, its arguments, its body (run at once on the calling thread,
// or as a task on the runtime), which faces offer it (the window, the control
// socket) and, when the command line offers it, how it is spelt there, its
// help and the command line's runner.
//
// The window's and the socket's dispatcher (app/commands/dispatch.*), the
// command line's parser and its help (app/cli/) are all made from this table.
// Each of them reads it only at compile time, through a view of its own
// (agent_view, cli_view below), so the command line never links a body and
// the agent never links a command-line runner: a use of the table itself at
// run time fails to link in the command line's target.
//
// Adding a command: its row here, with its body declared in `bodies` (and
// its runner in `cli::run` when the command line spells it) right above the
// table.

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/commands/answer.hpp"
#include "build_info.hpp"

namespace agent_app {

struct App;

namespace cli {
struct Invocation;
}

namespace commands {

// A short list written in place inside a constant row; more entries than N
// do not compile.
template <class T, std::size_t N>
struct Few {
  T items[N]{};
  std::size_t count = 0;

  constexpr Few() = default;
  constexpr Few(std::initializer_list<T> list) {
    for (const auto& item : list) items[count++] = item;
  }
  constexpr const T* begin() const { return items; }
  constexpr const T* end() const { return items + count; }
  constexpr std::size_t size() const { return count; }
  constexpr bool empty() const { return count == 0; }
};

enum class ArgType { string, boolean };
enum class Need { required, optional };

// One argument: a required one must be present and not null; an optional one
// may be missing or null, which both mean absent.
struct Arg {
  std::string_view key;
  ArgType type = ArgType::string;
  Need need = Need::optional;
};

struct Faces {
  bool window = false;
  bool socket = false;
};
inline constexpr Faces window_and_socket{true, true};
inline constexpr Faces socket_only{false, true};
inline constexpr Faces command_line_only{false, false};

class Args;
struct Call;
// A body that answers before the dispatcher returns; never waits for the
// network or the spooler.
using AtOnceBody = CommandAnswer(Call& call, const Args& args);
// A body that runs as a task on the runtime and answers when it ends.
using AsTaskBody = boost::asio::awaitable<CommandAnswer>(App& app, Args args);
using AtOnce = AtOnceBody*;
using AsTask = AsTaskBody*;

// One option of a command-line spelling.
struct CliOption {
  std::string_view name;     // "--code"
  bool takes_value = false;  // "--code CODE" rather than a switch
  std::string_view fills{};  // the command argument it sets; empty for an option of the output ("--json")
};

// One line of the program's help: the words, and what they do.
struct Synopsis {
  std::string_view words;
  std::string_view does;
};

using CliRunnerFn = int(cli::Invocation& call);
using CliRunner = CliRunnerFn*;

// How the command line spells a command. An empty word: the command line
// does not offer it.
struct CliSpelling {
  std::string_view word{};
  Few<Synopsis, 2> synopsis{};
  Few<CliOption, 3> options{};
  std::string_view help{};  // what "crateblossom-print WORD --help" prints
  CliRunner run = nullptr;
};

struct Command {
  std::string_view name;
  Few<Arg, 2> args{};
  AtOnce at_once = nullptr;
  AsTask as_task = nullptr;
  Faces faces{};
  CliSpelling cli{};
};

// The bodies, defined in app/commands/bodies.cpp, and the command line's
// runners, defined in app/cli/runners.cpp.
namespace bodies {
AtOnceBody get_state, watch, open_pairing_url, cancel_browser_pair, check_for_updates, set_autostart, show, attach,
    quit;
AsTaskBody pair, pair_via_browser, unpair, test_print;
}  // namespace bodies

}  // namespace commands

namespace cli::run {
commands::CliRunnerFn status, watch, pair, unpair, printers, test_page, update, autostart;
}  // namespace cli::run

namespace commands {

inline constexpr Command table[] = {
    {.name = "get_state",
     .at_once = &bodies::get_state,
     .faces = window_and_socket,
     .cli = {.word = "status",
             .synopsis = {{"status", "stores, printers, recent jobs and updates"}},
             .options = {{"--json"}},
             .help = R"(Usage: crateblossom-print status [--json]

Shows the connected stores with their connection state and default printer,
the printers, the recent jobs and the update state.

  --json    print the agent's whole state as one JSON object
)",
             .run = &cli::run::status}},
    // Answers null, then streams every snapshot, the current one first,
    // until the caller leaves.
    {.name = "watch",
     .at_once = &bodies::watch,
     .faces = socket_only,
     .cli = {.word = "watch",
             .synopsis = {{"watch", "show changes as they happen"}},
             .options = {{"--json"}},
             .help = R"(Usage: crateblossom-print watch [--json]

Shows every change of the agent's state as it happens: stores going online
or offline, jobs printing, printed or failed, updates. Ctrl-C stops.

  --json    print every new state as one JSON object per line
)",
             .run = &cli::run::watch}},
    // Answers the snapshot taken after the change, with the new store's
    // pairing beside its keys ("new_pairing").
    {.name = "pair",
     .args = {{"code", ArgType::string, Need::required}, {"apiBase", ArgType::string, Need::optional}},
     .as_task = &bodies::pair,
     .faces = window_and_socket,
     .cli = {.word = "pair",
             .synopsis = {{"pair --code CODE", "connect a store with a code from the dashboard"},
                          {"pair --shop SHOP", "connect a store by approving this computer in a browser"}},
             .options = {{"--code", true, "code"}, {"--shop", true, "shop"}, {"--server", true, "apiBase"}},
             .help = R"(Usage: crateblossom-print pair --code CODE [--server URL]
       crateblossom-print pair --shop SHOP [--server URL]

Connects a store to this computer.

  --code CODE    the 6-digit code shown on the dashboard
  --shop SHOP    the store's address (example.myshopify.com or just example):
                 prints a link and a code to approve in any browser where you
                 are logged in to the store, then waits; Ctrl-C cancels
  --server URL   the store API to pair with (default: the service's own)
)",
             .run = &cli::run::pair}},
    {.name = "pair_via_browser",
     .args = {{"shop", ArgType::string, Need::required}, {"apiBase", ArgType::string, Need::optional}},
     .as_task = &bodies::pair_via_browser,
     .faces = window_and_socket},
    {.name = "open_pairing_url", .at_once = &bodies::open_pairing_url, .faces = window_and_socket},
    {.name = "cancel_browser_pair", .at_once = &bodies::cancel_browser_pair, .faces = window_and_socket},
    {.name = "unpair",
     .args = {{"deviceId", ArgType::string, Need::required}},
     .as_task = &bodies::unpair,
     .faces = window_and_socket,
     .cli = {.word = "unpair",
             .synopsis = {{"unpair SHOP", "disconnect a store"}},
             .help = R"(Usage: crateblossom-print unpair SHOP

Disconnects a store from this computer and revokes its access. SHOP is the
store's address as "status" lists it, or its device id.
)",
             .run = &cli::run::unpair}},
    // The printers of the snapshot, for the command line only.
    {.name = "printers",
     .faces = command_line_only,
     .cli = {.word = "printers",
             .synopsis = {{"printers", "list this computer's printers"}},
             .options = {{"--json"}},
             .help = R"(Usage: crateblossom-print printers [--json]

Lists the printers the agent found on this computer.

  --json    print them as a JSON array
)",
             .run = &cli::run::printers}},
    {.name = "test_print",
     .args = {{"printer", ArgType::string, Need::optional}, {"deviceId", ArgType::string, Need::optional}},
     .as_task = &bodies::test_print,
     .faces = window_and_socket,
     .cli = {.word = "test-page",
             .synopsis = {{"test-page", "print a test page"}},
             .options = {{"--printer", true, "printer"}},
             .help = R"(Usage: crateblossom-print test-page [--printer NAME]

Prints a test page.

  --printer NAME   the printer to use (default: the store's default printer,
                   or the system's)
)",
             .run = &cli::run::test_page}},
    {.name = "check_for_updates",
     .at_once = &bodies::check_for_updates,
     .faces = window_and_socket,
     .cli = {.word = "update",
             .synopsis = {{"update", agent_core::build::package_managed ? "say where updates come from"
                                                                        : "check for a new version now"}},
             .help = agent_core::build::package_managed ? R"(Usage: crateblossom-print update

Says where updates come from: this installation is updated by the system's
package manager, never by the agent itself.
)"
                                                        : R"(Usage: crateblossom-print update

Checks for a new version now and says what happens next. A new version is
downloaded, installed once no store is printing, and the agent restarts.
)",
             .run = &cli::run::update}},
    {.name = "set_autostart",
     .args = {{"enabled", ArgType::boolean, Need::required}},
     .at_once = &bodies::set_autostart,
     .faces = window_and_socket,
     .cli = {.word = "autostart",
             .synopsis = {{"autostart [on|off]", "start the agent at sign-in (desktop sessions)"}},
             .help = R"(Usage: crateblossom-print autostart [on|off]

Shows, turns on or turns off the start of the agent at sign-in to a desktop
session. A print server without a desktop uses the systemd user service
instead (systemctl --user enable crateblossom-print).
)",
             .run = &cli::run::autostart}},
    // Brings the window to the front through the attached tray (a later
    // launch from the desktop hands over this way); an agent without a tray
    // answers an error.
    {.name = "show", .at_once = &bodies::show, .faces = socket_only},
    // The tray makes itself known: it is then told when the window is asked
    // for, and gets every snapshot as "watch" gives them.
    {.name = "attach",
     .args = {{"face", ArgType::string, Need::required}},
     .at_once = &bodies::attach,
     .faces = socket_only},
    // Quit from the tray: the agent ends as on SIGTERM, after the job in hand.
    {.name = "quit", .at_once = &bodies::quit, .faces = socket_only},
};

inline constexpr std::size_t table_size = std::size(table);

// Every row is whole: a command offered by the window or the socket has
// exactly one body, a command-line-only one none, and every spelling on the
// command line has its words, its help and its runner. Names and words are
// unique.
consteval bool rows_are_whole() {
  for (std::size_t i = 0; i < table_size; ++i) {
    const Command& c = table[i];
    const bool offered = c.faces.window || c.faces.socket;
    const bool has_body = c.at_once != nullptr || c.as_task != nullptr;
    if (c.name.empty() || offered != has_body || (c.at_once != nullptr && c.as_task != nullptr)) return false;
    if (!offered && c.cli.word.empty()) return false;
    if (!c.cli.word.empty() && (c.cli.synopsis.empty() || c.cli.help.empty() || c.cli.run == nullptr)) return false;
    if (c.cli.word.empty() && (!c.cli.synopsis.empty() || !c.cli.help.empty() || c.cli.run != nullptr)) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (table[j].name == c.name) return false;
      if (!c.cli.word.empty() && table[j].cli.word == c.cli.word) return false;
    }
  }
  return true;
}
// AddressSanitizer builds keep null pointer checks (GCC then cannot tell at
// compile time that a function's address is not null); the other builds hold
// the rows to this.
#ifndef __SANITIZE_ADDRESS__
static_assert(rows_are_whole(), "a command row is missing its body, its help or its runner, or repeats a name");
#endif

// What the agent reads of a row.
struct AgentRow {
  std::string_view name;
  Few<Arg, 2> args;
  AtOnce at_once = nullptr;
  AsTask as_task = nullptr;
  Faces faces;
};

// What the command line reads of a row.
struct CliRow {
  std::string_view name;
  Few<Arg, 2> args;
  CliSpelling cli;
};

consteval std::array<AgentRow, table_size> agent_view() {
  std::array<AgentRow, table_size> rows{};
  for (std::size_t i = 0; i < table_size; ++i) {
    rows[i] = AgentRow{table[i].name, table[i].args, table[i].at_once, table[i].as_task, table[i].faces};
  }
  return rows;
}

consteval std::array<CliRow, table_size> cli_view() {
  std::array<CliRow, table_size> rows{};
  for (std::size_t i = 0; i < table_size; ++i) rows[i] = CliRow{table[i].name, table[i].args, table[i].cli};
  return rows;
}

}  // namespace commands
}  // namespace agent_app
