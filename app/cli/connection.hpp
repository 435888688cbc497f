#pragma once

// The command line's conversation with the running agent over the control
// socket, and what it prints about its own failures.

#include <chrono>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/cli/invocation.hpp"
#include "app/control/client.hpp"
#include "app/state/snapshot.hpp"

namespace agent_app::cli {

// A failure of the conversation itself or of a command: the exit status and
// the text for standard error.
struct CliFailure {
  int status = exit_failed;
  std::string text;
};

// The status of a wait for the next state that ran out of time.
inline constexpr int timed_out = -1;

// Ctrl-C (and SIGTERM) interrupt a wait instead of ending the process, so a
// command can clean up at the agent first (withdraw a browser pairing).
void catch_interrupts();
bool interrupted();
void clear_interrupt();

class AgentConnection {
 public:
  static std::expected<AgentConnection, CliFailure> open(const Invocation& call);

  // Sends one command and waits for its answer: the result, or the agent's
  // error text (as a command failure).
  std::expected<JsonText, CliFailure> call(std::string_view command,
                                           const nlohmann::json& args = nlohmann::json::object());
  // The same for a command that answers with the agent's state.
  std::expected<UiState, CliFailure> call_for_state(std::string_view command,
                                                    const nlohmann::json& args = nlohmann::json::object());

  // A snapshot as the agent sent it, and read.
  struct Snapshot {
    UiState state;
    std::string json;
  };
  // The next snapshot of a "watch" (after call("watch")). With a timeout, a
  // quiet agent ends the wait with a failure whose status is `timed_out`.
  std::expected<Snapshot, CliFailure> next_state(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

 private:
  explicit AgentConnection(ControlClient client) : m_client(std::move(client)) {}

  std::expected<control::Incoming, CliFailure> next(std::optional<std::chrono::milliseconds> timeout);

  ControlClient m_client;
  int m_next_id = 0;
  std::deque<control::Event> m_events;  // arrived while an answer was awaited
};

// Reads the agent's state from its JSON text.
std::expected<UiState, CliFailure> read_state(const std::string& json);

// Writes to standard output or standard error. Output nobody can read (a
// closed pipe) is dropped; the exit status still tells the outcome. `out`
// answers whether the text was written.
bool out(std::string_view text);
void err(std::string_view text);
// Whether the reader of the pipe at `fd` has gone (a "watch | head" whose
// head has ended).
bool reader_gone(int fd);

// Prints a failure and gives its exit status.
int report(const CliFailure& failure);
// "crateblossom-print: <text>" on standard error; the status of a failed command.
int failed(const std::string& text);
// Wrong usage of `command` (empty: the program), with a hint where help is.
int usage_error(std::string_view command, const std::string& what);

}  // namespace agent_app::cli
