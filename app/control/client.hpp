#pragma once

// The client side of the control socket (the command line, a later launch
// from the desktop, the faces' connections): plain blocking calls, no event
// loop. Only an agent of this same user is ever talked to (the peer's
// credentials are checked).

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/control/protocol.hpp"
#include "app/control/unix_socket.hpp"
#include "core/unique_fd.hpp"

namespace agent_app {

// How long the client waits, shrunk by tests.
struct ClientTimings {
  // An agent that holds the lock but does not listen yet (it is starting)
  // is waited for this long.
  std::chrono::milliseconds patience{10000};
  // The pause before connecting again while the agent's backlog is full, and
  // while an agent that holds the lock starts to listen.
  std::chrono::milliseconds busy_retry{10};
  std::chrono::milliseconds starting_retry{50};
};

struct ConnectError {
  enum class Kind {
    NotRunning,  // no agent of this user runs
    Failed,      // one runs (holds the lock) but cannot be reached
  };
  Kind kind = Kind::NotRunning;
  std::string text;
};

// One attempt to reach an agent's socket.
struct Reach {
  enum class Outcome { Connected, Absent, Refused } outcome = Outcome::Absent;
  agent_core::UniqueFd fd;
  pid_t pid = 0;
  std::string error;  // for Refused
};
Reach reach_agent(const std::filesystem::path& socket_path, std::chrono::steady_clock::time_point deadline,
                  std::chrono::milliseconds busy_retry);

// The sockets where the agent may answer: the one its record names (none
// when it runs without one), or without a record the socket in each of
// `socket_dirs`.
std::vector<std::filesystem::path> sockets_to_try(const std::optional<SocketRecord>& record,
                                                  const std::vector<std::filesystem::path>& socket_dirs);

// Whether some process holds the instance lock at `lock_path`. Probes with
// a shared lock that is dropped at once; an agent starting at this very
// moment retries its own lock, so the probe cannot keep it from running.
bool instance_lock_held(const std::filesystem::path& lock_path);

class ControlClient {
 public:
  // Connects to the running agent: the socket it recorded beside its lock in
  // `dir` (the platform's lock directory when empty; nothing is created).
  static std::expected<ControlClient, ConnectError> connect(std::filesystem::path dir = {}, ClientTimings timings = {});

  // The agent's process id (from the socket's peer credentials).
  pid_t agent_pid() const { return m_pid; }
  int fd() const { return m_fd.get(); }

  // Sends one request line.
  std::expected<void, std::string> send(const nlohmann::json& request);
  std::expected<void, std::string> send_line(std::string_view line);
  // Reads one line (without its newline). Waits at most `timeout` when given.
  // A closed connection, a time-out and an interrupting signal are errors
  // (the last one is the text "interrupted").
  std::expected<std::string, std::string> read_line(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

 private:
  ControlClient(agent_core::UniqueFd fd, pid_t pid) : m_fd(std::move(fd)), m_pid(pid) {}

  agent_core::UniqueFd m_fd;
  pid_t m_pid = 0;
  // Answers carry whole snapshots; no line from the agent is too long.
  control::LineSplitter m_lines{std::string::npos};
};

}  // namespace agent_app
