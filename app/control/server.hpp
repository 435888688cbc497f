#pragma once

// The agent's side of the control socket (protocol: app/control/protocol.hpp).
// It serves on the runtime's io threads: each client is a task of its own
// that reads requests into the command dispatcher and writes answers and
// snapshots from a queue of its own, so a slow or stuck client never holds up
// the agent or the other clients.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app/control/instance.hpp"
#include "app/state/state.hpp"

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
  // After a failed accept (out of descriptors, say), the pause before the
  // next one.
  std::chrono::milliseconds accept_retry{200};
  // Connections served at once. One more is told so in one line and closed
  // at once, so that clients can never take the descriptors that printing
  // needs.
  std::size_t max_clients = 64;
  // Descriptors below the process's limit that a client never gets: a
  // connection that would take one of them is refused like one over the cap,
  // so they stay free for the spooler, the stores and the journal.
  int reserved_fds = 64;
  // A connection with no request under way, no answer to wait for and no
  // watch is closed after this long, so forgotten clients free their place.
  std::chrono::milliseconds idle_time{60000};
};

// Answers "show" when no tray is attached: shows the window some other way,
// or says why there is none.
using ShowWindow = std::function<std::expected<void, std::string>()>;

// Answers "quit": starts the agent's orderly end (it returns at once).
using QuitAgent = std::function<void()>;

// What "show" answers when no tray is attached and the server was given no
// other way to show the window. A desktop launch that gets it starts a tray.
inline constexpr const char* no_tray_error = "no tray is attached to this agent";

class ControlServer {
 public:
  // "show" goes to the attached tray, else to `show`; "quit" to `quit` (an
  // agent without it refuses).
  ControlServer(App& app, SingleInstance& instance, ShowWindow show, ControlLimits limits = {}, QuitAgent quit = {});
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Starts accepting. Clients that connected since the instance was taken
  // are served from here on.
  void start();
  // Stops accepting and closes every connection; waits for nothing.
  void stop();

  // The listening socket and every open session.
  struct Connections;

 private:
  std::shared_ptr<Connections> m_connections;
};

}  // namespace agent_app
