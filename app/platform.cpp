#include "app/platform.hpp"

#include <fcntl.h>
#include <glib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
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
  return std::unexpected(
      std::string("cannot find the configuration directory: neither XDG_CONFIG_HOME nor HOME is set"));
}

std::expected<void, std::string> write_file_atomically(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  const fs::path tmp = path.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(agent_core::system_error_text(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string err = n < 0 ? agent_core::system_error_text(errno) : "failed to write whole buffer";
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const std::string err = agent_core::system_error_text(errno);
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string err = agent_core::system_error_text(errno);
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  return {};
}

constexpr const char* desktop_group = G_KEY_FILE_DESKTOP_GROUP;
constexpr const char* gnome_enabled_key = "X-GNOME-Autostart-enabled";

struct KeyFileFree {
  void operator()(GKeyFile* k) const { g_key_file_free(k); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

std::string take_error(GError* error) {
  std::unique_ptr<GError, ErrorFree> owned(error);
  return owned ? std::string(owned->message) : std::string("unknown error");
}

struct Text {
  gchar* p = nullptr;
  ~Text() { g_free(p); }
};

// Loads a desktop entry; nullptr with the reason when it is missing or does
// not read as a key file with a desktop group.
std::expected<KeyFile, std::string> load_entry(const fs::path& path) {
  KeyFile kf(g_key_file_new());
  GError* error = nullptr;
  if (!g_key_file_load_from_file(kf.get(), path.c_str(),
                                 static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
                                 &error)) {
    return std::unexpected(take_error(error));
  }
  if (!g_key_file_has_group(kf.get(), desktop_group)) return std::unexpected(std::string("no [Desktop Entry] group"));
  return kf;
}

// A boolean key, or nullopt when it is absent or not a boolean.
std::optional<bool> boolean_key(GKeyFile* kf, const char* key) {
  GError* error = nullptr;
  const gboolean value = g_key_file_get_boolean(kf, desktop_group, key, &error);
  if (error != nullptr) {
    g_error_free(error);
    return std::nullopt;
  }
  return value != FALSE;
}

bool entry_enabled(GKeyFile* kf) {
  if (boolean_key(kf, G_KEY_FILE_DESKTOP_KEY_HIDDEN).value_or(false)) return false;
  if (!boolean_key(kf, gnome_enabled_key).value_or(true)) return false;
  return true;
}

std::expected<std::string, std::string> exec_value(const fs::path& target) {
  auto program = desktop_exec_argument(target.string());
  if (!program) return std::unexpected(program.error());
  return *program + " --hidden";
}

std::expected<void, std::string> save_entry(const fs::path& path, GKeyFile* kf) {
  gsize length = 0;
  Text data{g_key_file_to_data(kf, &length, nullptr)};
  return write_file_atomically(path, std::string(data.p, length));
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

std::expected<std::string, std::string> desktop_exec_argument(std::string_view arg) {
  if (!g_utf8_validate(arg.data(), static_cast<gssize>(arg.size()), nullptr)) {
    return std::unexpected("the path " + std::string(arg) + " is not valid UTF-8, which a desktop entry cannot name");
  }
  for (unsigned char c : arg) {
    if (c < 0x20 || c == 0x7f) {
      return std::unexpected(
          std::string("the path holds a line break, tab or another control character, "
                      "which a desktop entry cannot name"));
    }
  }
  static constexpr std::string_view reserved = " \t\"'\\><~|&;$*?#()`=";
  std::string out;
  const bool quote = arg.empty() || arg.find_first_of(reserved) != std::string_view::npos;
  if (quote) out += '"';
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

std::expected<std::string, std::string> desktop_exec_program(const std::string& exec) {
  // Field codes first, as launchers do: "%%" is a percent sign, the others
  // stand for files and names that a start at sign-in never passes.
  std::string expanded;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    if (exec[i] != '%') {
      expanded += exec[i];
    } else if (i + 1 < exec.size()) {
      if (exec[++i] == '%') expanded += '%';
    }
  }
  gint argc = 0;
  gchar** argv = nullptr;
  GError* error = nullptr;
  if (!g_shell_parse_argv(expanded.c_str(), &argc, &argv, &error)) return std::unexpected(take_error(error));
  std::string program = argv[0];
  g_strfreev(argv);
  return program;
}

std::expected<std::string, std::string> autostart_entry_text(const fs::path& target) {
  auto exec = exec_value(target);
  if (!exec) return std::unexpected(exec.error());
  KeyFile kf(g_key_file_new());
  g_key_file_set_string(kf.get(), desktop_group, G_KEY_FILE_DESKTOP_KEY_TYPE, G_KEY_FILE_DESKTOP_TYPE_APPLICATION);
  g_key_file_set_string(kf.get(), desktop_group, G_KEY_FILE_DESKTOP_KEY_NAME, "Crateblossom Print");
  g_key_file_set_string(kf.get(), desktop_group, G_KEY_FILE_DESKTOP_KEY_COMMENT,
                        "Silent label printing to local printers");
  g_key_file_set_string(kf.get(), desktop_group, G_KEY_FILE_DESKTOP_KEY_EXEC, exec->c_str());
  g_key_file_set_string(kf.get(), desktop_group, G_KEY_FILE_DESKTOP_KEY_ICON,
                        std::string(agent_core::build::app_id).c_str());
  g_key_file_set_boolean(kf.get(), desktop_group, G_KEY_FILE_DESKTOP_KEY_TERMINAL, FALSE);
  g_key_file_set_boolean(kf.get(), desktop_group, gnome_enabled_key, TRUE);
  gsize length = 0;
  Text data{g_key_file_to_data(kf.get(), &length, nullptr)};
  return std::string(data.p, length);
}

fs::path autostart_target_for(const fs::path& executable) {
  const fs::path folder = executable.parent_path();
  if (folder.filename() != "crateblossom-print" || folder.parent_path().filename() != "lib") return executable;
  fs::path launcher = folder.parent_path().parent_path() / "bin" / executable.filename();
  std::error_code ec;
  if (!fs::is_symlink(launcher, ec)) return executable;
  if (!fs::equivalent(launcher, executable, ec) || ec) return executable;
  return launcher;
}

std::expected<fs::path, std::string> autostart_target() {
  auto exe = current_executable();
  if (!exe) return std::unexpected(exe.error());
  return autostart_target_for(*exe);
}

std::expected<void, std::string> write_autostart_entry(const fs::path& entry, const fs::path& target) {
  auto text = autostart_entry_text(target);
  if (!text) return std::unexpected(text.error());
  return write_file_atomically(entry, *text);
}

std::expected<bool, std::string> autostart_entry_enabled_at(const fs::path& entry) {
  std::error_code ec;
  const bool exists = fs::exists(entry, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
  if (!exists) return false;
  // An entry that does not read as a desktop entry starts nothing at sign-in.
  auto kf = load_entry(entry);
  if (!kf) return false;
  return entry_enabled(kf->get());
}

std::expected<bool, std::string> refresh_autostart_entry_at(const fs::path& entry, const fs::path& target) {
  std::error_code ec;
  if (!fs::exists(entry, ec)) return false;
  auto kf = load_entry(entry);
  // Left as it is: what cannot be read is not ours to rewrite, and it starts nothing.
  if (!kf || !entry_enabled(kf->get())) return false;
  Text exec{g_key_file_get_string(kf->get(), desktop_group, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr)};
  if (exec.p != nullptr) {
    auto program = desktop_exec_program(exec.p);
    if (program && *program == target.string()) return false;
  }
  auto value = exec_value(target);
  if (!value) return std::unexpected(value.error());
  g_key_file_set_string(kf->get(), desktop_group, G_KEY_FILE_DESKTOP_KEY_EXEC, value->c_str());
  if (auto saved = save_entry(entry, kf->get()); !saved) return std::unexpected(saved.error());
  return true;
}

std::expected<bool, std::string> refresh_autostart_entry() {
  auto path = autostart_entry_path();
  if (!path) return std::unexpected(path.error());
  auto target = autostart_target();
  if (!target) return std::unexpected(target.error());
  return refresh_autostart_entry_at(*path, *target);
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
  auto target = autostart_target();
  if (!target) return std::unexpected(target.error());
  return write_autostart_entry(*path, *target);
}

std::expected<bool, std::string> autostart_entry_enabled() {
  auto path = autostart_entry_path();
  if (!path) return std::unexpected(path.error());
  return autostart_entry_enabled_at(*path);
}

namespace {

// The opener's own words for xdg-open's documented exit statuses.
std::string opener_failure(int status) {
  switch (status) {
    case 1:
      return "xdg-open rejected its arguments";
    case 2:
      return "xdg-open could not find the link's target";
    case 3:
      return "no program to open links with was found (xdg-open needs a browser or a desktop)";
    case 4:
      return "the browser could not be started";
    default:
      return "xdg-open exited with status " + std::to_string(status);
  }
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return opener_failure(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "xdg-open was killed by signal " + std::to_string(WTERMSIG(status));
  return "xdg-open ended abnormally";
}

// Reaps an opener that outlived the grace period whenever it ends (which,
// with a browser in the foreground, is when the browser closes).
// A reaper thread may outlive main: the browser is still open as the agent
// quits. Once the process has begun to exit, the loggers and the names of
// their targets are being destroyed, so a late failure is no longer logged.
// The flag is set by an exit handler registered after logging started, so it
// runs before logging is torn down, and it waits for a log line in progress.
struct LateLog {
  std::mutex mutex;
  bool exiting = false;
};

LateLog& late_log() {
  static auto* log = new LateLog;  // never destroyed: reapers may use it during exit
  return *log;
}

void reap_later(pid_t pid) {
  static std::once_flag at_exit;
  std::call_once(at_exit, [] {
    (void)std::atexit([] {
      const std::lock_guard lock(late_log().mutex);
      late_log().exiting = true;
    });
  });
  std::thread([pid] {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      const std::lock_guard lock(late_log().mutex);
      if (late_log().exiting) return;
      agent_core::logger(agent_core::log_app)
          ->warn("opening a link in the browser failed late: {}", describe_status(status));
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
  if (spawned != 0) return std::unexpected("could not run xdg-open: " + agent_core::system_error_text(spawned));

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
