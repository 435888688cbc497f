#include "shell/qt/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLockFile>
#include <QSocketNotifier>
#include <QThread>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "build_info.hpp"
#include "core/log.hpp"

namespace cb_shell {

namespace {

constexpr const char* request_line = "show\n";
constexpr const char* answer_line = "ok\n";

QString qpath(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

std::string errno_text(int err) { return std::strerror(err); }

// The socket address of `path`; false when the path does not fit.
bool unix_address(const std::filesystem::path& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// Waits until `fd` is ready for `events` or `timeout_ms` passes.
bool wait_ready(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int n;
  do {
    n = ::poll(&p, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

// Whether the peer of a connected Unix socket runs as this user.
bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

}  // namespace

std::expected<std::filesystem::path, std::string> runtime_dir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg);

  const uid_t uid = ::getuid();
  std::filesystem::path dir = "/tmp/crateblossom-print-" + std::to_string(uid);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected("cannot create " + dir.string() + " (" + std::strerror(errno) + ")");
  }
  // Another user may have made the name first: only a real directory of ours
  // that nobody else can enter will do.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected("cannot inspect " + dir.string() + " (" + std::strerror(errno) + ")");
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0) {
    return std::unexpected(dir.string() + " is not a private directory of this user");
  }
  return dir;
}

SingleInstance::SingleInstance(std::function<void()> on_activate) : m_on_activate(std::move(on_activate)) {}

SingleInstance::~SingleInstance() { release(); }

std::expected<SingleInstance::Role, std::string> SingleInstance::start(std::chrono::milliseconds patience) {
  auto dir = runtime_dir();
  if (!dir) return std::unexpected(dir.error());
  const std::string app_id(agent_core::build::app_id);
  m_socket_path = *dir / (app_id + ".socket");
  m_lock = std::make_unique<QLockFile>(qpath(*dir / (app_id + ".lock")));
  // Only a lock whose process is gone counts as stale, never an old one.
  m_lock->setStaleLockTime(0);

  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (hand_over()) return Role::HandedOver;
    if (m_lock->tryLock(0)) break;
    if (m_lock->error() != QLockFile::LockFailedError) {
      return std::unexpected("cannot take the lock in " + dir->string() +
                             (m_lock->error() == QLockFile::PermissionError ? " (permission denied)" : ""));
    }
    // Another launch holds the lock and is about to listen: ask it again.
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(std::string("another Crateblossom Print is starting but does not answer"));
    }
    QThread::msleep(50);
  }

  // We hold the lock, so a socket file there was left by a crashed agent.
  sockaddr_un address;
  if (!unix_address(m_socket_path, address)) {
    release();
    return std::unexpected("cannot listen on " + m_socket_path.string() + " (path too long)");
  }
  ::unlink(m_socket_path.c_str());
  m_listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const mode_t old_mask = ::umask(077);  // the socket file is the user's only
  const bool bound = m_listen_fd >= 0 && ::bind(m_listen_fd, reinterpret_cast<const sockaddr*>(&address),
                                                sizeof address) == 0;
  const int bind_errno = errno;
  ::umask(old_mask);
  if (!bound || ::listen(m_listen_fd, 16) != 0) {
    const std::string why = errno_text(bound ? errno : bind_errno);
    release();
    return std::unexpected("cannot listen on " + m_socket_path.string() + " (" + why + ")");
  }
  m_listener = new QSocketNotifier(m_listen_fd, QSocketNotifier::Read, this);
  connect(m_listener, &QSocketNotifier::activated, this, &SingleInstance::accept_connections);
  return Role::Primary;
}

bool SingleInstance::hand_over() {
  sockaddr_un address;
  if (!unix_address(m_socket_path, address)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (rc != 0 && errno == EAGAIN) {
    // The running agent's backlog is full for a moment.
    int err = 0;
    socklen_t len = sizeof err;
    rc = wait_ready(fd, POLLOUT, 1000) && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 ? 0 : -1;
  }
  if (rc != 0 || !same_user(fd)) {
    ::close(fd);
    return false;
  }
  const std::string_view request(request_line);
  if (wait_ready(fd, POLLOUT, 1000)) (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // The running agent answers once its window is on the way. A connected
  // agent that is too busy to answer still has the request; this launch
  // ends either way, there must never be two agents.
  std::string answer;
  char buffer[8];
  while (answer.size() < 3 && wait_ready(fd, POLLIN, 5000)) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!answer.starts_with("ok")) {
    agent_core::logger(agent_core::log_app)->warn("the running agent took the launch but did not answer");
  }
  return true;
}

void SingleInstance::accept_connections() {
  for (;;) {
    const int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;  // EAGAIN: none left
    if (!same_user(fd)) {
      ::close(fd);
      continue;
    }
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    auto received = std::make_shared<std::string>();
    connect(notifier, &QSocketNotifier::activated, this,
            [this, fd, notifier, received] { serve(fd, notifier, *received); });
  }
}

void SingleInstance::serve(int fd, QSocketNotifier* notifier, std::string& received) {
  char buffer[64];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
  const bool complete = received.find('\n') != std::string::npos;
  // A peer that sends a long line without an end, or leaves without one,
  // is not one of us.
  if (!complete && n > 0 && received.size() <= 64) return;
  if (complete) {
    // The launch's arguments and directory play no part: every later
    // launch, "--hidden" or not, shows the window.
    if (m_on_activate) m_on_activate();
    const std::string_view answer(answer_line);
    (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  }
  notifier->setEnabled(false);
  notifier->deleteLater();
  ::close(fd);
}

void SingleInstance::release() {
  if (m_listener != nullptr) {
    m_listener->setEnabled(false);
    delete m_listener;
    m_listener = nullptr;
  }
  if (m_listen_fd >= 0) {
    ::close(m_listen_fd);
    m_listen_fd = -1;
    ::unlink(m_socket_path.c_str());
  }
  if (m_lock) {
    m_lock->unlock();
    m_lock.reset();
  }
}

}  // namespace cb_shell
