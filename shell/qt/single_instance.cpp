#include "shell/qt/single_instance.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QThread>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "build_info.hpp"
#include "core/log.hpp"

namespace cb_shell {

namespace {

constexpr const char* request_line = "show\n";
constexpr const char* answer_line = "ok\n";

QString qpath(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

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

  // A socket file left by a crashed agent would make listen() fail.
  QLocalServer::removeServer(qpath(m_socket_path));
  m_server = new QLocalServer(this);
  m_server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!m_server->listen(qpath(m_socket_path))) {
    const std::string why = m_server->errorString().toStdString();
    release();
    return std::unexpected("cannot listen on " + m_socket_path.string() + " (" + why + ")");
  }
  connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::serve_connection);
  return Role::Primary;
}

bool SingleInstance::hand_over() {
  QLocalSocket socket;
  socket.connectToServer(qpath(m_socket_path));
  if (!socket.waitForConnected(1000)) return false;
  socket.write(request_line);
  socket.flush();
  socket.waitForBytesWritten(1000);
  // The running agent answers once its window is on the way. A connected
  // agent that is too busy to answer still has the request; this launch
  // ends either way, there must never be two agents.
  while (socket.bytesAvailable() < 3 && socket.waitForReadyRead(5000)) {
  }
  if (!socket.readAll().startsWith("ok")) {
    agent_core::logger(agent_core::log_app)->warn("the running agent took the launch but did not answer");
  }
  return true;
}

void SingleInstance::serve_connection() {
  while (QLocalSocket* socket = m_server->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      if (!socket->canReadLine()) {
        // A peer that sends a long line without an end is not one of us.
        if (socket->bytesAvailable() > 64) socket->abort();
        return;
      }
      socket->readAll();
      // The launch's arguments and directory play no part: every later
      // launch, "--hidden" or not, shows the window.
      if (m_on_activate) m_on_activate();
      socket->write(answer_line);
      socket->disconnectFromServer();
    });
  }
}

void SingleInstance::release() {
  if (m_server != nullptr) {
    m_server->close();
    delete m_server;
    m_server = nullptr;
  }
  if (m_lock) {
    m_lock->unlock();
    m_lock.reset();
  }
}

}  // namespace cb_shell
