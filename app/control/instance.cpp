#include "app/control/instance.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "app/control/client.hpp"
#include "app/control/unix_socket.hpp"
#include "app/platform/paths.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace agent_app {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::unexpected<InstanceError> failed(std::string text) {
  return std::unexpected(InstanceError{InstanceError::Kind::Failed, std::move(text), 0});
}

std::unexpected<InstanceError> running(pid_t pid, bool answers) {
  return std::unexpected(InstanceError{InstanceError::Kind::Running,
                                       "Crateblossom Print is already running for this user (process " +
                                           std::to_string(pid) + ")" + (answers ? "" : ", without its command line"),
                                       pid, answers});
}

bool process_exists(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// Listens on the control socket in `dir` (made private when needed). Only
// called while holding the lock, so a socket file there was left by an agent
// that ended without removing it.
std::expected<agent_core::UniqueFd, std::string> listen_in(const fs::path& dir) {
  if (auto made = make_own_private_dir(dir); !made) return std::unexpected(made.error());
  const fs::path path = control_socket_path(dir);
  auto address = unix_address(path);
  if (!address) return std::unexpected(address.error());
  ::unlink(path.c_str());
  agent_core::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return std::unexpected("cannot make a socket (" + agent_core::system_error_text(errno) + ")");
  const mode_t old_mask = ::umask(077);  // the socket file is the user's only
  const bool bound =
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address->address), sizeof address->address) == 0;
  const int bind_errno = errno;
  ::umask(old_mask);
  if (!bound || ::listen(listener.get(), 64) != 0) {
    const std::string why = agent_core::system_error_text(bound ? errno : bind_errno);
    if (bound) ::unlink(path.c_str());
    return std::unexpected("cannot listen on " + path.string() + " (" + why + ")");
  }
  return listener;
}

}  // namespace

std::expected<SingleInstance, InstanceError> SingleInstance::take(fs::path dir, InstanceTimings timings) {
  if (!dir.empty()) return take(InstancePlaces{dir, {dir}}, timings);
  auto places = instance_places();
  if (!places) return failed(places.error());
  return take(*places, timings);
}

std::expected<SingleInstance, InstanceError> SingleInstance::take(const InstancePlaces& places,
                                                                  InstanceTimings timings) {
  if (auto made = make_own_private_dir(places.lock_dir); !made) return failed(made.error());
  SingleInstance instance;
  const fs::path lock_path = instance_lock_path(places.lock_dir);
  const fs::path record_path = socket_record_path(places.lock_dir);
  instance.m_lock.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!instance.m_lock) {
    return failed("cannot open " + lock_path.string() + " (" + agent_core::system_error_text(errno) + ")");
  }

  const auto deadline = Clock::now() + timings.patience;
  for (;;) {
    if (::flock(instance.m_lock.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      return failed("cannot lock " + lock_path.string() + " (" + agent_core::system_error_text(errno) + ")");
    }
    // Someone holds the lock: an agent that answers on the socket it
    // recorded is running. One that recorded no socket runs without a
    // command line; the lock alone keeps this process from running beside it.
    const auto record = read_socket_record(record_path);
    if (record && record->socket.empty() && process_exists(record->pid)) return running(record->pid, false);
    for (const auto& socket : sockets_to_try(record, places.socket_dirs)) {
      Reach r =
          reach_agent(socket, std::min(deadline, Clock::now() + std::chrono::seconds(1)), ClientTimings{}.busy_retry);
      if (r.outcome == Reach::Outcome::Connected) return running(r.pid, true);
      if (r.outcome == Reach::Outcome::Refused) return failed(r.error);
    }
    // It holds the lock but has not recorded its socket yet (starting), or a
    // command-line probe holds it for an instant: ask again.
    if (Clock::now() >= deadline) {
      return failed("another Crateblossom Print holds " + lock_path.string() + " but does not answer");
    }
    std::this_thread::sleep_for(timings.retry);
  }

  // The first place where the socket can be made wins; none is no reason
  // not to print.
  std::string reasons;
  for (const fs::path& dir : places.socket_dirs) {
    auto listener = listen_in(dir);
    if (listener) {
      instance.m_listener = std::move(*listener);
      instance.m_socket_path = control_socket_path(dir);
      instance.m_owns_socket = true;
      break;
    }
    reasons += (reasons.empty() ? "" : "; ") + listener.error();
  }
  if (!instance.m_listener) {
    instance.m_no_socket_reason = reasons.empty() ? std::string("no place for the control socket") : reasons;
    agent_core::logger(agent_core::log_app)
        ->warn("running without the command line: no control socket ({})", instance.m_no_socket_reason);
  }
  if (auto written = write_socket_record(record_path, {::getpid(), instance.m_socket_path}); written) {
    instance.m_record_path = record_path;
  } else {
    agent_core::logger(agent_core::log_app)
        ->warn("the command line may not find this agent from other sessions: {}", written.error());
  }
  return instance;
}

SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : m_socket_path(std::move(other.m_socket_path)),
      m_no_socket_reason(std::move(other.m_no_socket_reason)),
      m_record_path(std::move(other.m_record_path)),
      m_lock(std::move(other.m_lock)),
      m_listener(std::move(other.m_listener)),
      m_owns_socket(std::exchange(other.m_owns_socket, false)) {}

SingleInstance& SingleInstance::operator=(SingleInstance&& other) noexcept {
  if (this != &other) {
    release();
    m_socket_path = std::move(other.m_socket_path);
    m_no_socket_reason = std::move(other.m_no_socket_reason);
    m_record_path = std::move(other.m_record_path);
    m_lock = std::move(other.m_lock);
    m_listener = std::move(other.m_listener);
    m_owns_socket = std::exchange(other.m_owns_socket, false);
  }
  return *this;
}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::release() {
  m_listener.reset();
  // Only the socket file this process made is removed, never that of the
  // agent whose lock it found taken; and only while the lock is still held.
  if (std::exchange(m_owns_socket, false)) ::unlink(m_socket_path.c_str());
  if (!m_record_path.empty()) ::unlink(std::exchange(m_record_path, {}).c_str());
  m_lock.reset();
}

}  // namespace agent_app
