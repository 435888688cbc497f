#pragma once

// One agent per user. The lock file in the state directory decides who
// runs: the first agent takes it (flock) and keeps it until it ends, so two
// launches at the same moment can never both run, whatever their
// environment, and a lock left by a crashed agent is free again because the
// kernel drops it with the process. The control socket only carries
// requests (app/control/server.*); it lives in the session's runtime
// directory where there is one, and the agent records beside the lock where
// it is, so that a client from any environment of the user finds it.
// Printing never depends on the socket: an agent that finds no place for it
// runs without a command line.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "app/platform/paths.hpp"
#include "core/unique_fd.hpp"

namespace agent_app {

// Why this process cannot become the agent.
struct InstanceError {
  enum class Kind {
    Running,  // another agent of this user holds the lock and answers
    Failed,   // the directory, lock or socket cannot be used
  };
  Kind kind = Kind::Failed;
  std::string text;
  pid_t running_pid = 0;  // for Running: the agent's process id, when known
  bool answers = false;   // for Running: it answers on its control socket
};

struct InstanceTimings {
  // An agent that holds the lock but does not answer within this (it is
  // starting, or hangs) makes taking the lock fail.
  std::chrono::milliseconds patience{10000};
  // The pause before asking the lock holder again.
  std::chrono::milliseconds retry{50};
};

// The lock and the listening socket of the one running agent. Dropping it
// releases both and removes the socket file. Both descriptors are
// close-on-exec, so a restart by exec hands them back to the new program.
class SingleInstance {
 public:
  // Takes the lock and listens on the socket: both in `dir` when given
  // (tests), else in the platform's places (app/platform/paths.hpp,
  // directories created private when needed). While another process holds
  // the lock, it asks that agent's socket and reports Running once it
  // answers.
  static std::expected<SingleInstance, InstanceError> take(std::filesystem::path dir = {},
                                                           InstanceTimings timings = {});
  static std::expected<SingleInstance, InstanceError> take(const InstancePlaces& places, InstanceTimings timings = {});

  SingleInstance(SingleInstance&& other) noexcept;
  SingleInstance& operator=(SingleInstance&& other) noexcept;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();

  // Empty when the agent runs without a socket; `no_socket_reason` says why.
  const std::filesystem::path& socket_path() const { return m_socket_path; }
  const std::string& no_socket_reason() const { return m_no_socket_reason; }
  // Hands the listening socket to the server (once).
  agent_core::UniqueFd take_listener() { return std::move(m_listener); }
  // Removes the socket file and releases the lock now (before the process
  // ends without running destructors).
  void release();

 private:
  SingleInstance() = default;

  std::filesystem::path m_socket_path;
  std::string m_no_socket_reason;
  std::filesystem::path m_record_path;  // written by this process, removed on release
  agent_core::UniqueFd m_lock;
  agent_core::UniqueFd m_listener;
  bool m_owns_socket = false;  // this process bound the socket file
};

}  // namespace agent_app
