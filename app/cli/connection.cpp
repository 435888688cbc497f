/*
 * Sends commands to the agent and sorts what comes back into answers and events. Both call and
 * next_state read through next, where timeouts, interrupts and lost connections become a
 * CliFailure. Events that arrive while call waits are kept in m_events, and next_state hands those
 * out before it reads the socket again. The free functions write to the standard streams and turn
 * failures into exit statuses.
 */
#include "app/cli/connection.hpp"

#include <poll.h>
#include <signal.h>

#include <cstdio>
#include <variant>

#include "app/cli/render.hpp"
#include "app/state/snapshot_json.hpp"

namespace agent_app::cli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* program = "crateblossom-print";

// Written by the signal handler and read by ordinary code, hence volatile sig_atomic_t; the
// handler does nothing but set it.
volatile sig_atomic_t g_interrupted = 0;

extern "C" void on_interrupt(int) { g_interrupted = 1; }

CliFailure lost(const std::string& why) {
  return CliFailure{exit_failed, "lost the connection to the agent (" + why + ")"};
}

}  // namespace

void catch_interrupts() {
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked poll returns
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool interrupted() { return g_interrupted != 0; }
void clear_interrupt() { g_interrupted = 0; }

std::expected<AgentConnection, CliFailure> AgentConnection::open(const Invocation& call) {
  auto client = ControlClient::connect(call.agent_dir, call.timings.client);
  if (client) return AgentConnection(std::move(*client));
  // Kept apart from other connect errors because it has its own exit status and a hint on how to
  // start the agent.
  if (client.error().kind == ConnectError::Kind::NotRunning) {
    return std::unexpected(CliFailure{
        exit_not_running,
        "Crateblossom Print is not running. Start it with \"crateblossom-print --headless\" (or "
        "\"systemctl --user start crateblossom-print\" where the service is installed), or from your desktop's "
        "application menu."});
  }
  return std::unexpected(CliFailure{exit_failed, client.error().text});
}

std::expected<JsonText, CliFailure> AgentConnection::call(std::string_view command, const nlohmann::json& args) {
  // The first request gets id 1 and each later one the next number, so an answer can be matched to
  // its request on this connection.
  const int id = ++m_next_id;
  if (auto sent = m_client.send_line(control::request_line(id, command, args)); !sent) {
    return std::unexpected(CliFailure{exit_failed, sent.error()});
  }
  // Waits without a time limit: the loop ends with the matching answer, a refusal, an interrupt or
  // a failed read. Events met on the way are queued rather than dropped, so a snapshot sent just
  // before the answer still reaches next_state, in order.
  for (;;) {
    auto incoming = next(std::nullopt);
    if (!incoming) return std::unexpected(incoming.error());
    if (auto* event = std::get_if<control::Event>(&*incoming)) {
      m_events.push_back(std::move(*event));
      continue;
    }
    auto& answer = std::get<control::Answer>(*incoming);
    // A refusal of the connection itself (too many open) answers no request.
    if (answer.id.is_null() && !answer.answer) {
      return std::unexpected(CliFailure{exit_failed, terminal_text(answer.answer.error())});
    }
    // An answer to another request is skipped, and the wait goes on.
    if (answer.id != id) continue;
    if (!answer.answer) return std::unexpected(CliFailure{exit_failed, terminal_text(answer.answer.error())});
    return std::move(*answer.answer);
  }
}

std::expected<UiState, CliFailure> AgentConnection::call_for_state(std::string_view command,
                                                                   const nlohmann::json& args) {
  auto answer = call(command, args);
  if (!answer) return std::unexpected(answer.error());
  return read_state(answer->text);
}

std::expected<AgentConnection::Snapshot, CliFailure> AgentConnection::next_state(
    std::optional<std::chrono::milliseconds> timeout) {
  // Fixed once for the whole wait, so events of other names do not prolong it. With 1000 ms, an
  // unrelated event after 400 ms leaves about 600 ms for the next read.
  const auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
  for (;;) {
    std::optional<control::Event> event;
    // Queued events are older than anything still on the socket, so they go first. They are taken
    // without looking at the deadline.
    if (!m_events.empty()) {
      event = std::move(m_events.front());
      m_events.pop_front();
    } else {
      std::optional<std::chrono::milliseconds> left;
      if (deadline) {
        // Rounded up so that a remainder of 0.3 ms counts as 1 ms; rounding down would give 0 and
        // end the wait before its deadline.
        left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left->count() <= 0) return std::unexpected(CliFailure{timed_out, "timed out"});
      }
      auto incoming = next(left);
      if (!incoming) return std::unexpected(incoming.error());
      if (auto* e = std::get_if<control::Event>(&*incoming)) event = std::move(*e);
    }
    // An answer read here leaves event empty and is passed over like an event of another name.
    if (!event || event->name != "agent-state") continue;
    auto state = read_state(event->state);
    if (!state) return std::unexpected(state.error());
    // The JSON text is moved out only now, after read_state has read it.
    return Snapshot{std::move(*state), std::move(event->state)};
  }
}

std::expected<control::Incoming, CliFailure> AgentConnection::next(std::optional<std::chrono::milliseconds> timeout) {
  // A plain time point, not an optional one: GCC 12 at -O2 takes the
  // optional's value for possibly uninitialised where it is read below.
  const bool bounded = timeout.has_value();
  const Clock::time_point deadline = bounded ? Clock::now() + *timeout : Clock::time_point::max();
  for (;;) {
    // The flag stays set until clear_interrupt, so a command that wants to talk to the agent after
    // Ctrl-C must clear it first; otherwise the next wait ends here at once.
    if (interrupted()) return std::unexpected(CliFailure{exit_failed, "interrupted"});
    std::optional<std::chrono::milliseconds> left;
    if (bounded) {
      left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left->count() <= 0) return std::unexpected(CliFailure{timed_out, "timed out"});
    }
    auto line = m_client.read_line(left);
    if (!line) {
      // The order of these tests matters. Our own signal flag comes first; an interruption without
      // it is another signal, and the read is tried again with the time that is left. A timeout is
      // told by the clock, and whatever remains counts as a lost connection.
      if (interrupted()) return std::unexpected(CliFailure{exit_failed, "interrupted"});
      if (line.error() == "interrupted") continue;
      if (bounded && Clock::now() >= deadline) return std::unexpected(CliFailure{timed_out, "timed out"});
      return std::unexpected(lost(line.error()));
    }
    auto incoming = control::read_incoming(*line);
    if (!incoming) return std::unexpected(CliFailure{exit_failed, incoming.error()});
    return std::move(*incoming);
  }
}

std::expected<UiState, CliFailure> read_state(const std::string& json) {
  auto state = ui_state_from_json(json);
  if (!state)
    return std::unexpected(
        CliFailure{exit_failed, "the agent sent an unreadable answer (" + terminal_text(state.error()) + ")"});
  return std::move(*state);
}

bool out(std::string_view text) {
  // The flush makes a failed write show now instead of at exit, and it runs even after a short
  // write.
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  return std::fflush(stdout) == 0 && written;
}

bool reader_gone(int fd) {
  // A pipe whose reading end was closed reports POLLERR to its writer; a
  // terminal or a file never does.
  pollfd p{fd, 0, 0};
  // No events are asked for, since poll reports errors regardless, and the zero timeout makes this
  // a check that does not block.
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLNVAL)) != 0;
}

void err(std::string_view text) {
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
  (void)std::fflush(stderr);
}

int report(const CliFailure& failure) {
  // Only a failed command gets the program's name in front; the other texts are printed as they
  // stand.
  if (failure.status == exit_failed) return failed(failure.text);
  err(failure.text + "\n");
  return failure.status;
}

int failed(const std::string& text) {
  err(std::string(program) + ": " + text + "\n");
  return exit_failed;
}

int usage_error(std::string_view command, const std::string& what) {
  // The name serves both lines: for the command "pair" the hint reads "Try 'crateblossom-print
  // pair --help'."
  const std::string name = command.empty() ? std::string(program) : std::string(program) + " " + std::string(command);
  err(name + ": " + what + "\nTry '" + name + " --help'.\n");
  return exit_usage;
}

}  // namespace agent_app::cli
