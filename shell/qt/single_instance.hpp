#pragma once

// One agent per user session. The first launch takes a lock file and listens
// on a local socket, both in the user's runtime directory; a later launch
// finds the socket, asks the running agent to show its window and ends.
//
// The socket is a plain Unix socket rather than Qt's local socket, so that a
// hidden agent does not load Qt Network (about 1 MB of its memory) for one
// line a session. Only processes of the same user may ask.
//
// The lock decides who runs, the socket only carries the request: two
// launches at the same moment cannot both win the lock, and a socket or lock
// left behind by a crashed agent is recognised (the lock names a process
// that no longer exists) and replaced.

#include <QObject>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class QLockFile;
class QSocketNotifier;

namespace cb_shell {

// "$XDG_RUNTIME_DIR", or a private directory "/tmp/crateblossom-print-<uid>"
// (created with mode 0700, refused when it belongs to someone else or others
// can enter it) when that is unset.
std::expected<std::filesystem::path, std::string> runtime_dir();

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  enum class Role { Primary, HandedOver };

  // `on_activate` runs on the main thread whenever a later launch asks.
  explicit SingleInstance(std::function<void()> on_activate);
  ~SingleInstance() override;

  // Becomes the running agent, or hands this launch over to the running one.
  // Fails when the runtime directory is unusable or a running agent neither
  // answers nor lets go within `patience`.
  std::expected<Role, std::string> start(std::chrono::milliseconds patience = std::chrono::seconds(10));

  // Closes the socket and releases the lock, so a restarted program can take
  // over. start() may be called again afterwards.
  void release();

 private:
  bool hand_over();
  void accept_connections();
  void serve(int fd, QSocketNotifier* notifier, std::string& received);

  std::function<void()> m_on_activate;
  std::filesystem::path m_socket_path;
  std::unique_ptr<QLockFile> m_lock;
  int m_listen_fd = -1;
  QSocketNotifier* m_listener = nullptr;
};

}  // namespace cb_shell
