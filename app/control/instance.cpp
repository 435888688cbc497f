#include "app/control/instance.hpp"

#include <fcntl.h>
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
#include "core/text.hpp"

namespace agent_app {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::expected<SingleInstance, InstanceError> SingleInstance::take(fs::path dir, InstanceTimings timings) {
  auto failed = [](std::string text) {
    return std::unexpected(InstanceError{InstanceError::Kind::Failed, std::move(text), 0});
  };
  if (dir.empty()) {
    auto made = runtime_dir(true);
    if (!made) return failed(made.error());
    dir = *made;
  }
  SingleInstance instance;
  instance.m_socket_path = control_socket_path(dir);
  const fs::path lock_path = instance_lock_path(dir);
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
    // Someone holds the lock: an agent that answers on the socket is running.
    Reach r = reach_agent(instance.m_socket_path, std::min(deadline, Clock::now() + std::chrono::seconds(1)),
                          ClientTimings{}.busy_retry);
    if (r.outcome == Reach::Outcome::Connected) {
      return std::unexpected(InstanceError{
          InstanceError::Kind::Running,
          "Crateblossom Print is already running for this user (process " + std::to_string(r.pid) + ")", r.pid});
    }
    if (r.outcome == Reach::Outcome::Refused) return failed(r.error);
    // It holds the lock but does not listen yet (starting), or a command-line
    // probe holds it for an instant: ask again.
    if (Clock::now() >= deadline) {
      return failed("another Crateblossom Print holds " + lock_path.string() + " but does not answer");
    }
    std::this_thread::sleep_for(timings.retry);
  }

  // We hold the lock, so a socket file there was left by an agent that ended
  // without removing it.
  sockaddr_un address;
  if (!unix_address(instance.m_socket_path, address)) {
    return failed("cannot listen on " + instance.m_socket_path.string() + " (path too long)");
  }
  ::unlink(instance.m_socket_path.c_str());
  instance.m_listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!instance.m_listener) return failed("cannot make a socket (" + agent_core::system_error_text(errno) + ")");
  const mode_t old_mask = ::umask(077);  // the socket file is the user's only
  const bool bound =
      ::bind(instance.m_listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound) instance.m_owns_socket = true;
  if (!bound || ::listen(instance.m_listener.get(), 64) != 0) {
    const std::string why = agent_core::system_error_text(bound ? errno : bind_errno);
    return failed("cannot listen on " + instance.m_socket_path.string() + " (" + why + ")");
  }
  return instance;
}

SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : m_socket_path(std::move(other.m_socket_path)),
      m_lock(std::move(other.m_lock)),
      m_listener(std::move(other.m_listener)),
      m_owns_socket(std::exchange(other.m_owns_socket, false)) {}

SingleInstance& SingleInstance::operator=(SingleInstance&& other) noexcept {
  if (this != &other) {
    release();
    m_socket_path = std::move(other.m_socket_path);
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
  m_lock.reset();
}

}  // namespace agent_app
