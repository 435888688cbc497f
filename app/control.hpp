#pragma once

// One agent per user, and the socket through which everything else talks to
// it: a second launch, the command line and scripts.
//
// The runtime directory holds a lock file and a Unix socket. The lock decides
// who runs: the first agent takes it (flock) and keeps it until it ends, so
// two launches at the same moment can never both run, and a lock left by a
// crashed agent is free again because the kernel drops it with the process.
// The socket beside it only carries requests; only processes of the same user
// may connect (the peer's credentials are checked on both ends).
//
// The socket speaks newline-delimited JSON. A request is one object on one
// line:
//   {"id": 7, "command": "pair", "args": {"code": "123456"}}
// "id" is optional and echoed back verbatim; "args" is optional. "command" is
// a command of the window's command surface (answered exactly as the window's
// call is, through the same dispatcher), or one of:
//   "watch"  answers null, then streams every "agent-state" snapshot, starting
//            with the current one, until the client leaves;
//   "show"   shows the window (an agent without one answers an error).
// Each answer is one line:
//   {"id": 7, "ok": true, "result": <JSON>}   or   {"id": 7, "ok": false, "error": "<text>"}
// and each streamed snapshot:
//   {"event": "agent-state", "state": <snapshot>}
// A malformed, oversized or unknown request gets an error answer and the
// connection stays usable. Answers of task commands may come in another order
// than their requests; "id" tells them apart.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/state.hpp"

namespace agent_app {

// Limits of the control socket, shrunk by tests.
struct ControlLimits {
  // A connection must complete a request line this long after it connects,
  // and a line it has begun must be completed this long after its first byte;
  // otherwise it is closed. A connection with nothing pending may stay idle
  // (it awaits answers or watches).
  std::chrono::milliseconds request_time{5000};
  // A longer request line is refused (and skipped up to its end).
  std::size_t max_request = std::size_t{64} * 1024;
  // Bytes of answers and snapshots waiting for a client that does not read;
  // a client that lets more pile up is dropped.
  std::size_t max_queued = std::size_t{1024} * 1024;
};

// "$XDG_RUNTIME_DIR/<app id>", or "<state directory>/run" when
// XDG_RUNTIME_DIR is unset. With `create`, the directory is made (0700) and
// must be a real directory of this user that nobody else can enter.
std::expected<std::filesystem::path, std::string> runtime_dir(bool create);

inline std::filesystem::path control_socket_path(const std::filesystem::path& dir) { return dir / "control.socket"; }
inline std::filesystem::path control_lock_path(const std::filesystem::path& dir) { return dir / "agent.lock"; }

// Why this process cannot become the agent.
struct GuardError {
  enum class Kind {
    Running,  // another agent of this user holds the lock and answers
    Failed,   // the directory, lock or socket cannot be used
  };
  Kind kind = Kind::Failed;
  std::string text;
  pid_t running_pid = 0;  // for Running: the agent's process id, when known
};

// The lock and the listening socket of the one running agent. Dropping it
// releases both and removes the socket file. Both descriptors are
// close-on-exec, so a restart by exec hands them back to the new program.
class ControlGuard {
 public:
  // Takes the lock in `dir` (the runtime directory, created when needed,
  // when empty) and listens on the socket. While another process holds the
  // lock, it asks that agent's socket and reports Running once it answers;
  // an agent that holds the lock but does not answer within `patience` (it
  // is starting, or hangs) is a failure.
  static std::expected<ControlGuard, GuardError> take(std::filesystem::path dir = {},
                                                      std::chrono::milliseconds patience = std::chrono::seconds(10));

  ControlGuard(ControlGuard&& other) noexcept;
  ControlGuard& operator=(ControlGuard&& other) noexcept;
  ControlGuard(const ControlGuard&) = delete;
  ControlGuard& operator=(const ControlGuard&) = delete;
  ~ControlGuard();

  const std::filesystem::path& socket_path() const { return m_socket_path; }
  // Hands the listening socket to the server (once).
  int take_listener();
  // Removes the socket file and releases the lock now (before the process
  // ends without running destructors).
  void release();

 private:
  ControlGuard() = default;

  std::filesystem::path m_socket_path;
  int m_lock_fd = -1;
  int m_listen_fd = -1;
  bool m_owns_socket = false;  // this guard bound the socket file
};

// Answers "show": shows the window, or says why there is none.
using ShowWindow = std::function<std::expected<void, std::string>()>;

// Serves the control socket on the runtime's io threads: each client on a
// strand of its own, requests into the command dispatcher, answers and
// snapshots out through a bounded queue, so a slow or stuck client never
// holds up the agent or the other clients.
class ControlServer {
 public:
  ControlServer(App& app, ControlGuard& guard, ShowWindow show, ControlLimits limits = {});
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Starts accepting. Clients that connected since the guard was taken are
  // served from here on.
  void start();
  // Stops accepting and closes every connection; waits for nothing.
  void stop();

  struct Hub;

 private:
  std::shared_ptr<Hub> m_hub;
};

// ---------------------------------------------------------------------------
// The client side (the command line, a second launch): plain blocking calls,
// no event loop.

struct ConnectError {
  enum class Kind {
    NotRunning,  // no agent of this user runs
    Failed,      // one runs (holds the lock) but cannot be reached
  };
  Kind kind = Kind::NotRunning;
  std::string text;
};

class ControlClient {
 public:
  // Connects to the running agent's socket in `dir` (the runtime directory
  // when empty; never created here). An agent that holds the lock but does
  // not listen yet is waited for up to `patience`.
  static std::expected<ControlClient, ConnectError> connect(
      std::filesystem::path dir = {}, std::chrono::milliseconds patience = std::chrono::seconds(10));

  ControlClient(ControlClient&& other) noexcept;
  ControlClient& operator=(ControlClient&& other) noexcept;
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;
  ~ControlClient();

  // The agent's process id (from the socket's peer credentials).
  pid_t agent_pid() const { return m_pid; }
  int fd() const { return m_fd; }

  // Sends one request line.
  std::expected<void, std::string> send(const nlohmann::json& request);
  // Reads one line (without its newline). Waits at most `timeout` when given.
  // A closed connection and a time-out are errors.
  std::expected<std::string, std::string> read_line(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

 private:
  ControlClient() = default;

  int m_fd = -1;
  pid_t m_pid = 0;
  std::string m_buffer;
};

}  // namespace agent_app
