/*
 * Carries out one command typed on the command line: it parses the arguments, sends JSON requests
 * to the agent already running on this computer and prints the outcome. Control goes from run_cli
 * through the command table and parse_args to a cmd_ function, which opens an Agent, calls it and
 * turns the answer into text or raw JSON. The agent's answers and "agent-state" events carry
 * snapshots of its state, which the helpers read leniently and compare with one another. The
 * signal handler, the waits and the commands share one interrupt flag, so a command that must end
 * on Ctrl-C in its own way installs the handler before it connects.
 */
#include "app/cli.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/control.hpp"
#include "build_info.hpp"

namespace agent_app {

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Prefix of the version line and of the error messages. The help texts and several messages spell
// the name out themselves, so a new name has to be changed there as well.
constexpr const char* program = "crateblossom-print";

// ---------------------------------------------------------------------------
// Help texts

constexpr const char* main_help = R"(Usage: crateblossom-print [COMMAND] [OPTIONS]

Crateblossom Print prints the shipping labels of your stores on this
computer's printers. Without a command it starts the agent with its window;
the commands below talk to the agent that is already running.

Starting the agent:
  (no command)          start the agent with its window and tray icon
  --hidden              start it with only the tray icon (as at sign-in)
  --headless            start it without a desktop (print servers; see the
                        crateblossom-print systemd user service)

Commands:
  status                stores, printers, recent jobs and updates
  watch                 show changes as they happen
  pair --code CODE      connect a store with a code from the dashboard
  pair --shop SHOP      connect a store by approving this computer in a browser
  unpair SHOP           disconnect a store
  printers              list this computer's printers
  test-page             print a test page
  update                check for a new version now
  autostart [on|off]    start the agent at sign-in (desktop sessions)

Options:
  -h, --help            show this help, or a command's help after its name
  -V, --version         show the version

Exit status: 0 success, 1 the command failed, 2 wrong usage, 3 no agent is
running.
)";

// Keyed by command name. Each command in the table of commands() needs an entry here, because
// run_cli looks the text up with at(), which throws for a missing key.
const std::map<std::string, std::string, std::less<>> command_help = {
    {"status", R"(Usage: crateblossom-print status [--json]

Shows the connected stores with their connection state and default printer,
the printers, the recent jobs and the update state.

  --json    print the agent's whole state as one JSON object
)"},
    {"watch", R"(Usage: crateblossom-print watch [--json]

Shows every change of the agent's state as it happens: stores going online
or offline, jobs printing, printed or failed, updates. Ctrl-C stops.

  --json    print every new state as one JSON object per line
)"},
    {"pair", R"(Usage: crateblossom-print pair --code CODE [--server URL]
       crateblossom-print pair --shop SHOP [--server URL]

Connects a store to this computer.

  --code CODE    the 6-digit code shown on the dashboard
  --shop SHOP    the store's address (example.myshopify.com or just example):
                 prints a link and a code to approve in any browser where you
                 are logged in to the store, then waits; Ctrl-C cancels
  --server URL   the store API to pair with (default: the service's own)
)"},
    {"unpair", R"(Usage: crateblossom-print unpair SHOP

Disconnects a store from this computer and revokes its access. SHOP is the
store's address as "status" lists it, or its device id.
)"},
    {"printers", R"(Usage: crateblossom-print printers [--json]

Lists the printers the agent found on this computer.

  --json    print them as a JSON array
)"},
    {"test-page", R"(Usage: crateblossom-print test-page [--printer NAME]

Prints a test page.

  --printer NAME   the printer to use (default: the store's default printer,
                   or the system's)
)"},
    {"update", R"(Usage: crateblossom-print update

Checks for a new version now and says what happens next. A new version is
downloaded, installed once no store is printing, and the agent restarts.
)"},
    {"autostart", R"(Usage: crateblossom-print autostart [on|off]

Shows, turns on or turns off the start of the agent at sign-in to a desktop
session. A print server without a desktop uses the systemd user service
instead (systemctl --user enable crateblossom-print).
)"},
};

// ---------------------------------------------------------------------------
// Output

struct Style {
  // With colour off, paint returns the text unchanged, so callers can paint without asking where
  // the output goes.
  bool colour = false;

  // Wraps the text in an escape sequence and a full reset: green("online") gives ESC[32m, the
  // word, then ESC[0m. The reset ends every attribute, so painting text that already holds painted
  // parts would lose the outer style after the first inner part.
  std::string paint(std::string_view text, const char* code) const {
    if (!colour) return std::string(text);
    return std::string("\x1b[") + code + "m" + std::string(text) + "\x1b[0m";
  }
  std::string bold(std::string_view t) const { return paint(t, "1"); }
  std::string green(std::string_view t) const { return paint(t, "32"); }
  std::string red(std::string_view t) const { return paint(t, "31"); }
  std::string yellow(std::string_view t) const { return paint(t, "33"); }
  std::string dim(std::string_view t) const { return paint(t, "2"); }
};

// Decides per descriptor, since stdout may be a pipe while stderr is still a terminal. Colour
// needs a terminal, a TERM other than "dumb" and no NO_COLOR; a NO_COLOR that is set but empty
// counts as not set.
Style style_for(int fd) {
  const char* no_colour = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  Style s;
  s.colour = ::isatty(fd) == 1 && (no_colour == nullptr || no_colour[0] == '\0') &&
             !(term != nullptr && std::string_view(term) == "dumb");
  return s;
}

// Flushes after each text, so that "watch" shows its lines at once even when stdout is a pipe,
// which the C library would otherwise buffer in blocks.
void out(const std::string& text) {
  // Output nobody can read (a closed pipe) is dropped; the exit status still
  // tells the outcome.
  (void)std::fwrite(text.data(), 1, text.size(), stdout);
  (void)std::fflush(stdout);
}

void err(const std::string& text) {
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
  (void)std::fflush(stderr);
}

// Returns the exit status for wrong usage, so callers can write "return usage_error(...)". With a
// command, the hint leads to that command's help: "pair" ends in "Try 'crateblossom-print pair
// --help'."; an empty command leads to the main help.
int usage_error(std::string_view command, const std::string& what) {
  const std::string name = command.empty() ? std::string(program) : std::string(program) + " " + std::string(command);
  err(name + ": " + what + "\nTry '" + name + " --help'.\n");
  return cli_usage;
}

// Prints to stderr, which keeps stdout free for results, and returns the status for a command that
// failed.
int failed(const std::string& text) {
  err(std::string(program) + ": " + text + "\n");
  return cli_failed;
}

// ---------------------------------------------------------------------------
// Arguments

struct Parsed {
  // Keyed by the option with its dashes, as in "--code". An option given with an empty value, such
  // as "--code=", is present here with an empty string.
  std::map<std::string, std::string> values;  // --flag VALUE
  std::set<std::string> flags;                // --flag
  std::vector<std::string> positional;
  // Set by -h or --help anywhere among the options. run_cli then shows the help and does not run
  // the command.
  bool help = false;
};

// Reads the arguments after the command. `with_value` lists the options that
// take a value, `switches` those that do not.
std::expected<Parsed, std::string> parse_args(const std::vector<std::string>& args,
                                              const std::set<std::string>& with_value,
                                              const std::set<std::string>& switches) {
  Parsed p;
  // Set by a bare "--"; everything after it is positional, even words that begin with a dash.
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" and an empty argument are positional too. The test for empty has to come before
    // a[0] is looked at.
    if (options_done || a.empty() || a[0] != '-' || a == "-") {
      p.positional.push_back(a);
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    if (a == "-h" || a == "--help") {
      p.help = true;
      continue;
    }
    std::string name = a;
    std::optional<std::string> value;
    // Splits at the first "=" only, so "--printer=a=b" gives the name "--printer" and the value
    // "a=b". Arguments with a single dash are not split and keep the "=" in their name.
    if (auto eq = a.find('='); eq != std::string::npos && a.starts_with("--")) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    }
    if (with_value.contains(name)) {
      if (!value) {
        if (i + 1 >= args.size()) return std::unexpected("option " + name + " needs a value");
        // Takes the next argument whatever it looks like, so "--code --shop" makes "--shop" the
        // value of --code. Moving i on keeps that argument from being read again as an option.
        value = args[++i];
      }
      // A repeated option with a value is an error, so neither value wins silently. A repeated
      // switch is harmless, because the set holds it once.
      if (p.values.contains(name)) return std::unexpected("option " + name + " given twice");
      // The value is set at this point: it came either from the "=" form or from the next
      // argument.
      p.values[name] = *value;
    } else if (switches.contains(name) && !value) {
      p.flags.insert(name);
    } else {
      // Also reached by a switch that was given a value: "--json=1" is reported as an unknown
      // option, with the argument as it was typed.
      return std::unexpected("unknown option " + a);
    }
  }
  return p;
}

// ---------------------------------------------------------------------------
// Talking to the agent

volatile sig_atomic_t g_interrupted = 0;

// Only sets the flag, as very little else is allowed inside a signal handler. Agent::next looks at
// it before each read and after a failed one.
extern "C" void on_interrupt(int) { g_interrupted = 1; }

// Ctrl-C interrupts a wait instead of ending the process, so the command can
// clean up at the agent first (withdraw a browser pairing).
void catch_interrupts() {
  // Commands that do not call this function keep the default action, where Ctrl-C ends the process
  // at once.
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked poll returns
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// Failures of the conversation itself (not of a command).
struct Trouble {
  // Becomes the exit status of the process through report(), except for Agent::timed_out, which
  // the command that set the timeout has to handle itself.
  int status = cli_failed;
  std::string text;
};

// One conversation with the agent over a ControlClient. Answers and events arrive mixed on the
// same connection: call() picks out the answer with its own id and puts events aside, and
// next_state() hands those out before it reads on. Both get their lines from next(), which deals
// with interrupts, deadlines and lost connections.
class Agent {
 public:
  // Keeps "no agent is running" apart from other connection errors, because it has an exit status
  // of its own that scripts can test for.
  static std::expected<Agent, Trouble> connect() {
    auto client = ControlClient::connect();
    if (client) return Agent(std::move(*client));
    if (client.error().kind == ConnectError::Kind::NotRunning) {
      return std::unexpected(Trouble{
          cli_not_running,
          "Crateblossom Print is not running. Start it with \"crateblossom-print --headless\" (or "
          "\"systemctl --user start crateblossom-print\" where the service is installed), or from your desktop's "
          "application menu."});
    }
    return std::unexpected(Trouble{cli_failed, client.error().text});
  }

  // Sends one command and waits for its answer: the result, or the agent's
  // error text (as a command failure).
  std::expected<Json, Trouble> call(const std::string& command, Json args = Json::object()) {
    // A fresh id for each request lets the loop below tell its own answer from any other line.
    const int id = ++m_next_id;
    Json request = {{"id", id}, {"command", command}, {"args", std::move(args)}};
    // Json is the ordered variant of the library's type, while the client is given the plain one;
    // writing the request out and parsing it again converts between the two.
    if (auto sent = m_client.send(nlohmann::json::parse(request.dump())); !sent) {
      return std::unexpected(Trouble{cli_failed, sent.error()});
    }
    // There is no time limit here: the wait ends with the answer, an interrupt or a failure of the
    // connection.
    for (;;) {
      auto line = next();
      if (!line) return std::unexpected(line.error());
      if (!line->is_object() || !line->contains("id") || (*line)["id"] != id) {
        // An event that arrives before the answer is kept for next_state(); otherwise a change
        // sent between the "watch" request and its answer would be lost. Other lines, such as an
        // answer with a different id, are dropped.
        if (line->contains("event")) m_events.push_back(std::move(*line));
        continue;
      }
      // A missing "ok" counts as a refusal. A successful answer without a "result" yields null.
      if ((*line).value("ok", false)) return (*line)["result"];
      const Json& e = (*line)["error"];
      return std::unexpected(Trouble{cli_failed, e.is_string() ? e.get<std::string>() : "the agent refused"});
    }
  }

  // The next snapshot of a "watch" (after call("watch")). With a timeout, a
  // quiet agent ends the wait with a Trouble whose status is `timed_out`.
  static constexpr int timed_out = -1;
  // Kept events come first, in the order they arrived, so the caller sees the states in sequence.
  // Events of another kind are skipped in both the kept list and the new lines.
  std::expected<Json, Trouble> next_state(std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    for (;;) {
      if (!m_events.empty()) {
        Json e = std::move(m_events.front());
        m_events.erase(m_events.begin());
        if (e.value("event", "") == "agent-state") return e["state"];
        continue;
      }
      auto line = next(timeout);
      if (!line) return std::unexpected(line.error());
      if (line->is_object() && line->value("event", "") == "agent-state") return (*line)["state"];
    }
  }

 private:
  // Private, so connect() is the way to get an Agent and each one starts with a client that has
  // connected.
  explicit Agent(ControlClient client) : m_client(std::move(client)) {}

  // Reads and parses one line. Without a timeout it waits until a line comes, an interrupt is
  // noticed or the connection fails.
  std::expected<Json, Trouble> next(std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    const bool has_deadline = timeout.has_value();
    // Fixed once before the loop, so that retries after a signal share the same time instead of
    // starting it afresh.
    const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
    for (;;) {
      // Checked before each read, because a signal that came between two reads has no blocked call
      // to break off.
      if (g_interrupted) return std::unexpected(Trouble{cli_failed, "interrupted"});
      std::optional<std::chrono::milliseconds> left;
      if (has_deadline) {
        // The cast drops fractions of a millisecond, so a rest of 0.4 ms counts as 0 and ends the
        // wait.
        left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left->count() <= 0) return std::unexpected(Trouble{timed_out, "timed out"});
      }
      auto line = m_client.read_line(left);
      if (!line) {
        if (g_interrupted) return std::unexpected(Trouble{cli_failed, "interrupted"});
        // A signal other than the caught ones can break off the read as well; the flag is not set
        // then, and the wait goes on with the time that is left.
        if (line.error() == "interrupted") continue;
        // A read that fails once the deadline has passed counts as a timeout, not as a lost
        // connection.
        if (has_deadline && std::chrono::steady_clock::now() >= deadline) {
          return std::unexpected(Trouble{timed_out, "timed out"});
        }
        return std::unexpected(Trouble{cli_failed, "lost the connection to the agent (" + line.error() + ")"});
      }
      // With exceptions turned off, bad JSON gives a discarded value, which is checked next and
      // becomes an ordinary Trouble.
      Json parsed = Json::parse(*line, nullptr, false);
      if (parsed.is_discarded()) return std::unexpected(Trouble{cli_failed, "the agent sent an unreadable answer"});
      return parsed;
    }
  }

  ControlClient m_client;
  int m_next_id = 0;
  // Events received while call() waited for an answer, oldest first; next_state() takes them from
  // the front.
  std::vector<Json> m_events;
};

// Turns a Trouble into output and an exit status. Only plain failures get the program name in
// front; the message for an agent that is not running is a full sentence and stands alone.
int report(const Trouble& t) {
  if (t.status == cli_failed) return failed(t.text);
  err(t.text + "\n");
  return t.status;
}

// ---------------------------------------------------------------------------
// Reading a snapshot

std::string str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> opt_str(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The result refers into j, or to a shared empty array when the key is missing or holds something
// else. It is valid only as long as j lives, so do not pass a temporary whose array is used later.
const Json& arr(const Json& j, const char* key) {
  static const Json empty = Json::array();
  auto it = j.find(key);
  return it != j.end() && it->is_array() ? *it : empty;
}

// A store without a "conn" object is shown as starting. A state that is not listed here is printed
// as it came, without colour, rather than hidden.
std::string conn_text(const Json& shop, const Style& s) {
  auto it = shop.find("conn");
  if (it == shop.end() || !it->is_object()) return s.yellow("starting");
  std::string state = str(*it, "state");
  if (state == "online") return s.green("online");
  if (state == "connecting") return s.yellow("connecting");
  if (state == "unauthorized") return s.red("unauthorized") + " (the store revoked this computer; pair it again)";
  if (state == "offline") return s.red("offline") + " (" + str(*it, "error") + ")";
  return state;
}

// Takes milliseconds since the epoch and shows local time to the second; the division drops the
// rest, so 1999 ms counts as second 1.
std::string clock_time(std::uint64_t at_ms) {
  const std::time_t t = static_cast<std::time_t>(at_ms / 1000);
  std::tm local{};
  (void)localtime_r(&t, &local);  // on failure the zero time is shown
  char buffer[32];
  (void)std::strftime(buffer, sizeof buffer, "%H:%M:%S", &local);  // always fits
  return buffer;
}

std::string job_line(const Json& job, const Style& s) {
  const std::string status = str(job, "status");
  // "printed" is green and "error" red; any other status, including an empty one, is yellow.
  std::string painted = status == "printed" ? s.green(status) : status == "error" ? s.red(status) : s.yellow(status);
  // Pad by the plain width so colour codes do not break the columns.
  painted += std::string(status.size() < 8 ? 8 - status.size() : 0, ' ');
  // The status fills eight columns: "error" has five letters and gets three spaces, "printed" has
  // seven and gets one. The size test in the padding matters because the lengths are unsigned and
  // a longer status would wrap around to a huge count.
  std::string line = clock_time(job.value("at_ms", std::uint64_t{0})) + "  " + painted + "  " + str(job, "label");
  if (auto printer = opt_str(job, "printer")) line += " on " + *printer;
  line += s.dim("  (" + str(job, "shop") + ")");
  if (auto error = opt_str(job, "error")) line += "\n            " + *error;
  return line;
}

// Each state that is not listed, and a missing one, reads as no check running. Callers pass an
// empty object when the snapshot has no "update".
std::string update_text(const Json& update) {
  const std::string state = str(update, "state");
  const std::string version = str(update, "version");
  if (state == "checking") return "checking for a new version";
  if (state == "uptodate") return "up to date";
  if (state == "downloading") return "downloading version " + version;
  if (state == "installing") return "installing version " + version;
  if (state == "error") return "error: " + str(update, "error");
  return "no check running";
}

std::string printer_list(const Json& state) {
  std::string text;
  for (const auto& p : arr(state, "printers")) {
    if (!text.empty()) text += ", ";
    text += str(p, "name");
    if (p.value("is_default", false)) text += " (default)";
  }
  return text.empty() ? "none found" : text;
}

// Builds the whole report as one string from a single snapshot, so its sections belong to the same
// moment. Each list has its own line for the empty case.
std::string status_text(const Json& state, const Style& s) {
  std::string t = s.bold("Crateblossom Print " + str(state, "version")) + " on " + str(state, "hostname") + "\n";

  t += "\n" + s.bold("Stores") + "\n";
  const Json& shops = arr(state, "shops");
  if (shops.empty()) t += "  none; connect one with \"crateblossom-print pair --code CODE\"\n";
  for (const auto& shop : shops) {
    t += "  " + str(shop, "shop") + "  " + conn_text(shop, s) + "\n";
    auto printer = opt_str(shop, "server_default");
    t += "    default printer: " + (printer ? *printer : std::string("the system's default")) +
         s.dim("  (device " + str(shop, "device_id") + ")") + "\n";
  }

  t += "\n" + s.bold("Printers") + "\n";
  const Json& printers = arr(state, "printers");
  if (printers.empty()) t += "  none found\n";
  for (const auto& p : printers)
    t += "  " + str(p, "name") + (p.value("is_default", false) ? "  (default)" : "") + "\n";

  t += "\n" + s.bold("Recent jobs") + "\n";
  const Json& log = arr(state, "log");
  constexpr std::size_t shown = 10;
  if (log.empty()) t += "  none yet\n";
  // Lists the first ten entries; the log holds the newest job first, which is why changes() walks
  // it backwards. With 13 jobs, ten are printed and the next line says "and 3 more".
  for (std::size_t i = 0; i < log.size() && i < shown; ++i) t += "  " + job_line(log[i], s) + "\n";
  if (log.size() > shown) t += s.dim("  and " + std::to_string(log.size() - shown) + " more (--json lists all)") + "\n";

  // The conditional yields a temporary value here, and binding it to a const reference keeps it
  // alive to the end of the function. The contains() test is needed because [] on a const object
  // must not be used with a missing key.
  const Json& pairing = state.contains("pairing") ? state["pairing"] : Json::object();
  // A pairing that has a browser_url is shown as waiting even in state "error", since the link can
  // still be approved by hand. pair_by_shop draws the same line.
  if (str(pairing, "state") == "waiting" || opt_str(pairing, "browser_url")) {
    t += "\n" + s.bold("Browser pairing") + "\n  waiting for approval at " + str(pairing, "browser_url") + " (code " +
         str(pairing, "user_code") + ")\n";
  } else if (str(pairing, "state") == "error") {
    t += "\n" + s.bold("Browser pairing") + "\n  " + str(pairing, "error") + "\n";
  }

  t += "\n" + s.bold("Updates") + "\n  " + update_text(state.contains("update") ? state["update"] : Json::object()) +
       "\n";
  t += "\n" + s.bold("Start at sign-in") + "\n  " + (state.value("autostart", false) ? "on" : "off") + "\n";
  return t;
}

// What changed between two snapshots, one line each.
std::vector<std::string> changes(const Json* before, const Json& after, const Style& s) {
  std::vector<std::string> lines;
  // Stores are matched by device id, not by address, so a store that was paired again appears as
  // one line for the new device and one for the old device unpaired.
  std::map<std::string, Json> old_shops;
  if (before) {
    for (const auto& shop : arr(*before, "shops")) old_shops[str(shop, "device_id")] = shop;
  }
  std::set<std::string> now_ids;
  for (const auto& shop : arr(after, "shops")) {
    const std::string id = str(shop, "device_id");
    now_ids.insert(id);
    auto old = old_shops.find(id);
    if (old == old_shops.end()) {
      // "paired, " is added only when there is an earlier snapshot; in the first one the store may
      // have been connected for long.
      lines.push_back(str(shop, "shop") + ": " + (before ? "paired, " : "") + conn_text(shop, s));
    } else if (old->second.value("conn", Json()) != shop.value("conn", Json())) {
      lines.push_back(str(shop, "shop") + ": " + conn_text(shop, s));
    }
  }
  for (const auto& [id, shop] : old_shops) {
    if (!now_ids.contains(id)) lines.push_back(str(shop, "shop") + ": unpaired");
  }
  if (!before && now_ids.empty()) lines.push_back("no store connected yet");

  std::map<std::string, Json> old_jobs;
  if (before) {
    // The newline keeps the two halves of the key apart: without it, device "a" with job "bc" and
    // device "ab" with job "c" would both become "abc".
    for (const auto& job : arr(*before, "log")) old_jobs[str(job, "device_id") + "\n" + str(job, "id")] = job;
  }
  const Json& log = arr(after, "log");
  // Oldest first, so the lines read in the order things happened.
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    auto old = old_jobs.find(str(*it, "device_id") + "\n" + str(*it, "id"));
    // Reports a job that is new or has changed in any field. Jobs that have dropped out of the log
    // produce no line.
    if (before && (old == old_jobs.end() || old->second != *it)) lines.push_back("job " + job_line(*it, s));
  }

  if (before && arr(*before, "printers") != arr(after, "printers")) lines.push_back("printers: " + printer_list(after));
  // Returns a copy, and an empty object for a missing key, so a section that is absent from both
  // snapshots compares as equal.
  auto sub = [](const Json* j, const char* key) { return j && j->contains(key) ? (*j)[key] : Json::object(); };
  if (before && sub(before, "update") != sub(&after, "update")) {
    lines.push_back("update: " + update_text(sub(&after, "update")));
  }
  if (before && sub(before, "pairing") != sub(&after, "pairing")) {
    const Json p = sub(&after, "pairing");
    const std::string state = str(p, "state");
    if (state == "waiting") {
      lines.push_back("browser pairing: waiting for approval (code " + str(p, "user_code") + ")");
    } else if (state == "error") {
      lines.push_back("browser pairing: " + str(p, "error"));
    } else {
      // Covers success and cancelling alike; after a success the new store has its own "paired"
      // line above.
      lines.push_back("browser pairing: ended");
    }
  }
  return lines;
}

std::set<std::string> device_ids(const Json& state) {
  std::set<std::string> ids;
  for (const auto& shop : arr(state, "shops")) ids.insert(str(shop, "device_id"));
  return ids;
}

// The store that `after` has and `before` had not (a pairing that replaced an
// earlier one of the same store keeps its place but gets a new device id).
std::optional<Json> new_store(const Json& before, const Json& after) {
  // Only the first store with an unknown device id is returned. `before` therefore has to be
  // fetched before the pairing request is sent, or the new store would already be among the old
  // ones.
  const auto old = device_ids(before);
  for (const auto& shop : arr(after, "shops")) {
    if (!old.contains(str(shop, "device_id"))) return shop;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Commands

int cmd_status(const Parsed& p) {
  // Arguments are checked before connecting, so wrong usage is reported as such even when no agent
  // is running.
  if (!p.positional.empty()) return usage_error("status", "unexpected argument " + p.positional[0]);
  auto agent = Agent::connect();
  if (!agent) return report(agent.error());
  auto state = agent->call("get_state");
  if (!state) return report(state.error());
  // Prints the state as the agent sent it, on one line and with its key order kept, which is what
  // the ordered JSON type is for.
  if (p.flags.contains("--json")) {
    out(state->dump() + "\n");
  } else {
    out(status_text(*state, style_for(STDOUT_FILENO)));
  }
  return cli_ok;
}

int cmd_watch(const Parsed& p) {
  if (!p.positional.empty()) return usage_error("watch", "unexpected argument " + p.positional[0]);
  // Installed before connecting, so that an early Ctrl-C is already noticed by the first wait.
  catch_interrupts();
  auto agent = Agent::connect();
  if (!agent) return report(agent.error());
  if (auto started = agent->call("watch"); !started) return report(started.error());
  const bool json = p.flags.contains("--json");
  const Style s = style_for(STDOUT_FILENO);
  // Empty until the first state has been shown, which makes changes() list the stores instead of
  // comparing.
  std::optional<Json> previous;
  for (;;) {
    auto state = agent->next_state();
    if (!state) {
      // Ctrl-C is the normal way out of watching.
      if (g_interrupted) return cli_ok;
      return report(state.error());
    }
    if (json) {
      out(state->dump() + "\n");
    } else {
      // This is the time at which the change was received here; a job line also carries the time
      // of the job itself.
      const std::string stamp =
          s.dim(clock_time(static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count()))) +
          "  ";
      for (const auto& line : changes(previous ? &*previous : nullptr, *state, s)) out(stamp + line + "\n");
    }
    // Each state is compared with the one just before it, so a change is reported once.
    previous = std::move(*state);
  }
}

// The answer to "pair" is read as a snapshot, and the store that was not in `before` is the new
// one. If none can be found there the pairing still counts as done, and only the details are left
// out. A null `server` leaves the choice of the store API to the agent.
int pair_by_code(Agent& agent, const std::string& code, const Json& server) {
  auto before = agent.call("get_state");
  if (!before) return report(before.error());
  auto after = agent.call("pair", {{"code", code}, {"apiBase", server}});
  if (!after) return report(after.error());
  if (auto shop = new_store(*before, *after)) {
    out("Paired with " + str(*shop, "shop") + " (device " + str(*shop, "device_id") + ").\n");
  } else {
    out("Paired.\n");
  }
  return cli_ok;
}

// Starts the browser approval at the agent, prints the link and code, then follows the agent's
// states until the pairing leaves the waiting state. Interrupts must already be caught by the
// caller, or Ctrl-C would end the process before the pairing could be withdrawn.
int pair_by_shop(Agent& agent, const std::string& shop, const Json& server) {
  auto before = agent.call("get_state");
  if (!before) return report(before.error());
  auto started = agent.call("pair_via_browser", {{"shop", shop}, {"apiBase", server}});
  if (!started) return report(started.error());
  const Json pairing = started->value("pairing", Json::object());
  const std::string url = str(pairing, "browser_url");
  out("To connect this computer, open this link in a browser where you are logged in to the store's admin:\n\n  " +
      url + "\n\nand check that the page shows the code  " + str(pairing, "user_code") +
      "\n\nWaiting for approval (Ctrl-C cancels)...\n");

  // The flag has to be cleared first: next() checks it before reading, so the call below would end
  // at once without waiting for the answer. A second Ctrl-C sets it again and cuts that wait
  // short.
  auto cancel = [&agent] {
    // The flow ends at the agent and is withdrawn at the store.
    g_interrupted = 0;
    (void)agent.call("cancel_browser_pair");
    err("Pairing cancelled.\n");
    return cli_failed;
  };
  // Catches a Ctrl-C that came after the answer was read, while the link was being printed.
  if (g_interrupted) return cancel();
  if (auto watching = agent.call("watch"); !watching) return g_interrupted ? cancel() : report(watching.error());
  for (;;) {
    auto state = agent.next_state();
    if (!state) return g_interrupted ? cancel() : report(state.error());
    const Json flow = state->value("pairing", Json::object());
    const std::string flow_state = str(flow, "state");
    // A browser that could not be opened here is expected on a server: the
    // link above is the way, and the flow keeps polling.
    if (flow_state == "waiting" || (flow_state == "error" && opt_str(flow, "browser_url"))) continue;
    // An error without a browser_url leaves nothing to approve, so the command ends here.
    if (flow_state == "error") return failed(str(flow, "error"));
    // The pairing is now neither waiting nor failed. Only a new device id proves that it
    // succeeded; without one it was ended from elsewhere.
    if (auto added = new_store(*before, *state)) {
      out("Paired with " + str(*added, "shop") + " (device " + str(*added, "device_id") + ").\n");
      return cli_ok;
    }
    return failed("the browser pairing was cancelled");
  }
}

int cmd_pair(const Parsed& p) {
  if (!p.positional.empty()) return usage_error("pair", "unexpected argument " + p.positional[0]);
  const bool code = p.values.contains("--code");
  const bool shop = p.values.contains("--shop");
  // The two flags are equal when both options or neither were given, so one test covers both
  // mistakes.
  if (code == shop) return usage_error("pair", "give either --code CODE or --shop SHOP");
  // Stays JSON null without --server, and is sent that way as "apiBase".
  Json server = nullptr;
  if (auto it = p.values.find("--server"); it != p.values.end()) server = it->second;
  catch_interrupts();
  auto agent = Agent::connect();
  if (!agent) return report(agent.error());
  return code ? pair_by_code(*agent, p.values.at("--code"), server)
              : pair_by_shop(*agent, p.values.at("--shop"), server);
}

int cmd_unpair(const Parsed& p) {
  if (p.positional.size() != 1) return usage_error("unpair", "name one store (its address or device id)");
  const std::string& wanted = p.positional[0];
  auto agent = Agent::connect();
  if (!agent) return report(agent.error());
  auto state = agent->call("get_state");
  if (!state) return report(state.error());
  // All matches are collected first, so that an ambiguous name disconnects nothing.
  std::vector<Json> matches;
  for (const auto& shop : arr(*state, "shops")) {
    const std::string domain = str(shop, "shop");
    // Accepts the device id, the full address or the address without its usual ending. The ending
    // is added to what was typed, so a partial name does not match a longer one.
    if (str(shop, "device_id") == wanted || domain == wanted ||
        domain == wanted + std::string(agent_core::build::shop_suffix)) {
      matches.push_back(shop);
    }
  }
  if (matches.empty())
    return failed("no connected store matches \"" + wanted + "\" (see \"crateblossom-print status\")");
  if (matches.size() > 1) {
    std::string ids;
    // Shows the api_base next to each id, as the address alone cannot tell these entries apart.
    for (const auto& m : matches) ids += "\n  " + str(m, "device_id") + "  " + str(m, "api_base");
    return failed("\"" + wanted + "\" is connected more than once; name the device id to disconnect:" + ids);
  }
  auto done = agent->call("unpair", {{"deviceId", str(matches[0], "device_id")}});
  if (!done) return report(done.error());
  out("Unpaired " + str(matches[0], "shop") + ".\n");
  return cli_ok;
}

int cmd_printers(const Parsed& p) {
  if (!p.positional.empty()) return usage_error("printers", "unexpected argument " + p.positional[0]);
  auto agent = Agent::connect();
  if (!agent) return report(agent.error());
  auto state = agent->call("get_state");
  if (!state) return report(state.error());
  const Json& printers = arr(*state, "printers");
  // Comes before the test for an empty list, so that --json prints a valid array, "[]", even when
  // there are no printers.
  if (p.flags.contains("--json")) {
    out(printers.dump() + "\n");
    return cli_ok;
  }
  if (printers.empty()) {
    // Goes to stderr with a success status: a script that reads the names from stdout gets no
    // lines rather than a sentence.
    err("No printers found yet (the agent lists them once a store is connected).\n");
    return cli_ok;
  }
  for (const auto& printer : printers) {
    // A tab separates the mark from the name, as printer names can contain spaces.
    out(str(printer, "name") + (printer.value("is_default", false) ? "\t(default)" : "") + "\n");
  }
  return cli_ok;
}

int cmd_test_page(const Parsed& p) {
  if (!p.positional.empty()) return usage_error("test-page", "unexpected argument " + p.positional[0]);
  // Null asks the agent for its default printer; the message at the end tells the two cases apart
  // by this value.
  Json printer = nullptr;
  if (auto it = p.values.find("--printer"); it != p.values.end()) printer = it->second;
  auto agent = Agent::connect();
  if (!agent) return report(agent.error());
  auto done = agent->call("test_print", {{"printer", printer}});
  if (!done) return report(done.error());
  out(printer.is_string() ? "Test page sent to " + printer.get<std::string>() + ".\n"
                          : std::string("Test page sent to the default printer.\n"));
  return cli_ok;
}

// How long "update" waits for the check before leaving it to run on.
constexpr auto update_patience = 60s;

// Requests a check, subscribes to the states and waits up to update_patience for the first
// outcome. It returns when a download or installation has begun and does not wait for that to
// finish.
int cmd_update(const Parsed& p) {
  if (!p.positional.empty()) return usage_error("update", "unexpected argument " + p.positional[0]);
  catch_interrupts();
  auto agent = Agent::connect();
  if (!agent) return report(agent.error());
  auto asked = agent->call("check_for_updates");
  if (!asked) return report(asked.error());
  if (auto watching = agent->call("watch"); !watching) return report(watching.error());
  // One deadline for the whole wait. States can arrive for other reasons, such as a printed job,
  // and must not extend it, so the remaining time is worked out again in each round.
  const auto deadline = std::chrono::steady_clock::now() + update_patience;
  // The answer shows "checking" (or a download already under way); from then
  // on only the update loop changes the state, so the first outcome state is
  // that of this check, even when it came before the watch started.
  std::optional<Json> state = *asked;
  for (;;) {
    const Json update = state->value("update", Json::object());
    const std::string s = str(update, "state");
    const std::string version = str(update, "version");
    // "idle" is no outcome: a check on request ends in one of the states
    // below, and the loop may pass through idle (the end of an earlier
    // check's "up to date") before it takes this request.
    if (s == "uptodate") {
      out("Crateblossom Print " + std::string(agent_core::build::version) + " is up to date.\n");
      return cli_ok;
    }
    if (s == "downloading") {
      out("Version " + version +
          " is available and is being downloaded. The agent installs it once no store is in the middle of a job, "
          "then restarts.\n");
      return cli_ok;
    }
    if (s == "installing") {
      out("Version " + version + " is being installed; the agent restarts when it is done.\n");
      return cli_ok;
    }
    if (s == "error") return failed(str(update, "error"));
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto next = agent->next_state(left);
    if (!next) {
      // Running out of patience is no failure: the loop ends, and the text below is printed with a
      // success status.
      if (next.error().status == Agent::timed_out) break;
      // Ctrl-C ends the command without a message but with the failure status, since no outcome
      // was seen.
      return g_interrupted ? cli_failed : report(next.error());
    }
    state = std::move(*next);
  }
  out("The update check is still running; \"crateblossom-print status\" shows how it ends.\n");
  return cli_ok;
}

int cmd_autostart(const Parsed& p) {
  if (p.positional.size() > 1) return usage_error("autostart", "expected on or off");
  // Three cases: true for "on", false for "off", and empty when no word was given, which only asks
  // for the current setting.
  std::optional<bool> enable;
  if (p.positional.size() == 1) {
    if (p.positional[0] == "on") {
      enable = true;
    } else if (p.positional[0] == "off") {
      enable = false;
    } else {
      return usage_error("autostart", "expected on or off, not " + p.positional[0]);
    }
  }
  auto agent = Agent::connect();
  if (!agent) return report(agent.error());
  if (!enable) {
    auto state = agent->call("get_state");
    if (!state) return report(state.error());
    out(std::string(state->value("autostart", false) ? "on" : "off") + "\n");
    return cli_ok;
  }
  auto result = agent->call("set_autostart", {{"enabled", *enable}});
  if (!result) return report(result.error());
  // The message follows the agent's answer, not the request: "on" answered with false, or with
  // something that is not a boolean, prints that the agent no longer starts at sign-in.
  const bool on = result->is_boolean() && result->get<bool>();
  out(on ? "Crateblossom Print starts at sign-in.\n" : "Crateblossom Print no longer starts at sign-in.\n");
  return cli_ok;
}

// One row of the command table: the options that parse_args accepts, and the function that runs
// once they have been parsed. The option names include their dashes.
struct Command {
  std::set<std::string> with_value;
  std::set<std::string> switches;
  int (*run)(const Parsed&);
};

// To add a command, put a row here and a text of the same name in command_help. The table is built
// on the first call and then kept, so references and iterators into it stay valid.
const std::map<std::string, Command, std::less<>>& commands() {
  static const std::map<std::string, Command, std::less<>> table = {
      {"status", {{}, {"--json"}, &cmd_status}},
      {"watch", {{}, {"--json"}, &cmd_watch}},
      {"pair", {{"--code", "--shop", "--server"}, {}, &cmd_pair}},
      {"unpair", {{}, {}, &cmd_unpair}},
      {"printers", {{}, {"--json"}, &cmd_printers}},
      {"test-page", {{"--printer"}, {}, &cmd_test_page}},
      {"update", {{}, {}, &cmd_update}},
      {"autostart", {{}, {}, &cmd_autostart}},
  };
  return table;
}

}  // namespace

// Any first word without a dash counts as a command, even an unknown one, so a typing error leads
// to a usage message. No argument, an empty one, and options such as --hidden or --headless return
// false.
bool is_cli_invocation(int argc, char** argv) {
  if (argc < 2) return false;
  const std::string_view first(argv[1]);
  if (first == "--help" || first == "-h" || first == "--version" || first == "-V") return true;
  return !first.empty() && first[0] != '-';
}

int run_cli(int argc, char** argv) {
  // A reader that goes away (a pipe into head) ends output quietly.
  (void)::signal(SIGPIPE, SIG_IGN);
  // Empty when there are no arguments. No command has an empty name, so that case ends as an
  // unknown command before argv + 2 is used below.
  const std::string first = argc > 1 ? argv[1] : "";
  if (first == "--version" || first == "-V") {
    out(std::string(program) + " " + std::string(agent_core::build::version) + "\n");
    return cli_ok;
  }
  if (first == "--help" || first == "-h") {
    out(main_help);
    return cli_ok;
  }
  if (first == "help") {
    if (argc > 2) {
      auto help = command_help.find(std::string_view(argv[2]));
      if (help == command_help.end()) return usage_error("", std::string("unknown command ") + argv[2]);
      out(help->second);
    } else {
      out(main_help);
    }
    return cli_ok;
  }
  const auto& table = commands();
  auto command = table.find(first);
  if (command == table.end()) return usage_error("", "unknown command " + first);
  std::vector<std::string> args(argv + 2, argv + argc);
  auto parsed = parse_args(args, command->second.with_value, command->second.switches);
  // Parse errors win over a request for help: "pair --bogus --help" reports the unknown option.
  // Stray positional words are left to the command itself, so "status extra --help" still shows
  // the help.
  if (!parsed) return usage_error(first, parsed.error());
  if (parsed->help) {
    out(command_help.at(first));
    return cli_ok;
  }
  return command->second.run(*parsed);
}

}  // namespace agent_app
