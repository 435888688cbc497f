#pragma once

// A gnome-keyring Secret Service that a test starts and stops itself, on the
// session bus of `with-keyring --later` (which starts none and cannot
// activate one). Started by PID with the password on its stdin, so the login
// keyring is unlocked; its files live in the private HOME, so a daemon
// started again finds the entries an earlier one stored.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace test_support {

class KeyringDaemon {
 public:
  KeyringDaemon() = default;
  ~KeyringDaemon() { stop(); }
  KeyringDaemon(const KeyringDaemon&) = delete;
  KeyringDaemon& operator=(const KeyringDaemon&) = delete;

  // Whether the daemon unlocks (creating it when missing) the login keyring,
  // the default collection. Without it, a home that has no login keyring
  // yet has no default collection to store into, as on a print server where
  // the daemon is started on demand.
  enum class Login { unlock, none };

  // Starts the daemon and waits until it owns org.freedesktop.secrets.
  bool start(Login login = Login::unlock) {
    if (m_pid > 0) return true;
    const char* password = std::getenv("CB_KEYRING_PASSWORD");
    if (password == nullptr) return false;
    if (login == Login::none) password = "";
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    char* unlock_argv[] = {const_cast<char*>("gnome-keyring-daemon"), const_cast<char*>("--foreground"),
                           const_cast<char*>("--unlock"), const_cast<char*>("--components=secrets"), nullptr};
    char* plain_argv[] = {const_cast<char*>("gnome-keyring-daemon"), const_cast<char*>("--foreground"),
                          const_cast<char*>("--components=secrets"), nullptr};
    char** argv = login == Login::unlock ? unlock_argv : plain_argv;
    const int rc = ::posix_spawnp(&m_pid, "gnome-keyring-daemon", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    if (rc != 0) {
      ::close(in[1]);
      m_pid = -1;
      return false;
    }
    const std::string pw(password);
    const ssize_t written = ::write(in[1], pw.data(), pw.size());
    ::close(in[1]);
    if (written != static_cast<ssize_t>(pw.size())) return false;
    for (int i = 0; i < 200; ++i) {
      if (has_owner()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    // The bus forgets the name once the daemon's connection is gone.
    for (int i = 0; i < 100 && has_owner(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  static bool has_owner() {
    return std::system(
               "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
               "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | "
               "grep -q 'boolean true'") == 0;
  }

 private:
  pid_t m_pid = -1;
};

}  // namespace test_support
