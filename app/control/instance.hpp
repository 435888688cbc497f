#pragma once

// One agent per user. The runtime directory holds a lock file and the
// control socket. The lock decides who runs: the first agent takes it
// (flock) and keeps it until it ends, so two launches at the same moment can
// never both run, and a lock left by a crashed agent is free again because
// the kernel drops it with the process. The socket beside it only carries
// requests (app/control/server.*).

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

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
  // Takes the lock in `dir` (the runtime directory, created when needed,
  // when empty) and listens on the socket. While another process holds the
  // lock, it asks that agent's socket and reports Running once it answers.
  static std::expected<SingleInstance, InstanceError> take(std::filesystem::path dir = {},
                                                           InstanceTimings timings = {});

  SingleInstance(SingleInstance&& other) noexcept;
  SingleInstance& operator=(SingleInstance&& other) noexcept;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();

  const std::filesystem::path& socket_path() const { return m_socket_path; }
  // Hands the listening socket to the server (once).
  agent_core::UniqueFd take_listener() { return std::move(m_listener); }
  // Removes the socket file and releases the lock now (before the process
  // ends without running destructors).
  void release();

 private:
  SingleInstance() = default;

  std::filesystem::path m_socket_path;
  agent_core::UniqueFd m_lock;
  agent_core::UniqueFd m_listener;
  bool m_owns_socket = false;  // this process bound the socket file
};

}  // namespace agent_app
