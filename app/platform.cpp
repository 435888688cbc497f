#include "app/platform.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <system_error>
#include <thread>

#include "build_info.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace agent_app {

namespace fs = std::filesystem;

namespace {

std::expected<fs::path, std::string> xdg_config_home() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x == '/') return fs::path(x);
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') return fs::path(home) / ".config";
  return std::unexpected(std::string("cannot find the configuration directory: neither XDG_CONFIG_HOME nor HOME is set"));
}

// Quotes an Exec= argument as desktop entries require: reserved characters
// inside double quotes, with ", `, $ and \ escaped; then every backslash is
// doubled again because the value itself is an escaped string.
std::string desktop_exec_quote(const std::string& arg) {
  static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  if (arg.find_first_of(reserved) == std::string::npos && arg.find('=') == std::string::npos) return arg;
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string escaped;
  for (char c : quoted) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::expected<void, std::string> write_file_atomically(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  const fs::path tmp = path.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string err = n < 0 ? std::strerror(errno) : "failed to write whole buffer";
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const std::string err = std::strerror(errno);
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string err = std::strerror(errno);
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  return {};
}

}  // namespace

std::expected<fs::path, std::string> config_dir() {
  auto base = xdg_config_home();
  if (!base) return std::unexpected(base.error());
  return *base / std::string(agent_core::build::app_id);
}

std::expected<fs::path, std::string> autostart_entry_path() {
  auto base = xdg_config_home();
  if (!base) return std::unexpected(base.error());
  return *base / "autostart" / (std::string(agent_core::build::app_id) + ".desktop");
}

std::string autostart_entry_text(const fs::path& executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Crateblossom Print\n"
         "Comment=Silent label printing to local printers\n"
         "Exec=" +
         desktop_exec_quote(executable.string()) +
         " --hidden\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::expected<fs::path, std::string> current_executable() {
  // Resolved once: after an update has swapped the install directory, the
  // running image is a deleted file, while the path it was started from holds
  // the new program that a restart must run.
  static const std::expected<fs::path, std::string> resolved = []() -> std::expected<fs::path, std::string> {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec.message());
    return p;
  }();
  return resolved;
}

std::expected<void, std::string> set_autostart_entry(bool enabled) {
  auto path = autostart_entry_path();
  if (!path) return std::unexpected(path.error());
  if (!enabled) {
    std::error_code ec;
    fs::remove(*path, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
  }
  auto exe = current_executable();
  if (!exe) return std::unexpected(exe.error());
  return write_file_atomically(*path, autostart_entry_text(*exe));
}

std::expected<bool, std::string> autostart_entry_enabled() {
  auto path = autostart_entry_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  const bool exists = fs::is_regular_file(*path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
  return exists;
}

namespace {

// The opener's own words for xdg-open's documented exit statuses.
std::string opener_failure(int status) {
  switch (status) {
    case 1: return "xdg-open rejected its arguments";
    case 2: return "xdg-open could not find the link's target";
    case 3: return "no program to open links with was found (xdg-open needs a browser or a desktop)";
    case 4: return "the browser could not be started";
    default: return "xdg-open exited with status " + std::to_string(status);
  }
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return opener_failure(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "xdg-open was killed by signal " + std::to_string(WTERMSIG(status));
  return "xdg-open ended abnormally";
}

// Reaps an opener that outlived the grace period whenever it ends (which,
// with a browser in the foreground, is when the browser closes).
void reap_later(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      agent_core::logger(agent_core::log_app)->warn("opening a link in the browser failed late: {}",
                                                    describe_status(status));
    }
  }).detach();
}

}  // namespace

std::expected<void, std::string> open_in_browser(const std::string& url, std::chrono::milliseconds grace) {
  const bool web = url.starts_with("https://") || url.starts_with("http://");
  if (!web) return std::unexpected("refusing to open a link that is not http or https: " + url);

  // The opener runs detached: a session of its own, standard streams on
  // /dev/null and no other descriptor of ours. xdg-open may run the browser
  // in the foreground, and a browser keeps whatever it inherits, so nothing
  // here may wait for the opener to finish or for a pipe to close.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The agent ignores SIGPIPE and may block its stop signals; a browser must
  // start with the ordinary dispositions and no blocked signals.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string prog = "xdg-open";
  std::string arg = url;
  char* argv[] = {prog.data(), arg.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, "xdg-open", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return std::unexpected("could not run xdg-open: " + std::string(std::strerror(spawned)));

  // An opener that fails does so at once (no browser, no handler); one that
  // is still running after the grace period has started the browser.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      return std::unexpected(describe_status(status));
    }
    if (r < 0 && errno != EINTR) return {};  // already reaped elsewhere: nothing to report
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reap_later(pid);
  return {};
}

}  // namespace agent_app
