#include "app/platform.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "build_info.hpp"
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

std::expected<void, std::string> open_in_browser(const std::string& url) {
  const bool web = url.starts_with("https://") || url.starts_with("http://");
  if (!web) return std::unexpected("refusing to open a link that is not http or https: " + url);
  agent_core::SpawnOptions opts;
  opts.argv = {"xdg-open", url};
  opts.stderr_mode = agent_core::StreamMode::Pipe;
  auto run = agent_core::run_process(opts);
  if (!run) return std::unexpected("could not run xdg-open: " + run.error());
  if (!run->status) return std::unexpected("xdg-open did not finish: " + run->status.error());
  if (!run->status->success()) {
    std::string text(agent_core::trim(agent_core::utf8_lossy(run->io.err)));
    if (text.empty()) {
      text = run->status->code() ? "xdg-open exited with status " + std::to_string(*run->status->code())
                                 : "xdg-open was killed";
    }
    return std::unexpected(text);
  }
  return {};
}

}  // namespace agent_app
