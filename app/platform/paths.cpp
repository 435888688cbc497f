#include "app/platform/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "build_info.hpp"
#include "core/config.hpp"
#include "core/text.hpp"

namespace agent_app {

namespace fs = std::filesystem;

namespace {

// An XDG base directory: the variable when it holds an absolute path,
// otherwise `home_relative` under $HOME. Relative values are ignored, as the
// XDG base directory rules require.
std::optional<fs::path> xdg_base(const char* variable, std::string_view home_relative) {
  if (const char* x = std::getenv(variable); x != nullptr && *x == '/') return fs::path(x);
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') return fs::path(home) / home_relative;
  return std::nullopt;
}

std::expected<fs::path, std::string> config_home() {
  if (auto base = xdg_base("XDG_CONFIG_HOME", ".config")) return *base;
  return std::unexpected(
      std::string("cannot find the configuration directory: neither XDG_CONFIG_HOME nor HOME is set"));
}

}  // namespace

std::expected<fs::path, std::string> config_dir() {
  auto base = config_home();
  if (!base) return std::unexpected(base.error());
  return *base / std::string(agent_core::build::app_id);
}

std::expected<fs::path, std::string> autostart_entry_path() {
  auto base = config_home();
  if (!base) return std::unexpected(base.error());
  return *base / "autostart" / (std::string(agent_core::build::app_id) + ".desktop");
}

fs::path state_dir() { return agent_core::state_dir(); }

std::expected<void, std::string> make_own_private_dir(const fs::path& dir) {
  if (auto made = agent_core::make_private_dirs(dir); !made) {
    return std::unexpected("cannot create " + dir.string() + " (" + made.error() + ")");
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected("cannot inspect " + dir.string() + " (" + agent_core::system_error_text(errno) + ")");
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return std::unexpected(dir.string() + " is not a directory of this user");
  }
  // Our own directory, made looser by hand: nobody else may reach what is in it.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected("cannot make " + dir.string() + " private (" + agent_core::system_error_text(errno) + ")");
  }
  return {};
}

std::expected<InstancePlaces, std::string> instance_places() {
  InstancePlaces places;
  const fs::path state = state_dir();
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
    places.socket_dirs.push_back(fs::path(xdg) / std::string(agent_core::build::app_id));
  }
  if (state.empty()) {
    // No home to be found at all: the session's runtime directory is the
    // only place left, and only where it is set.
    if (places.socket_dirs.empty()) {
      return std::unexpected(std::string(
          "cannot find a place for the agent's lock: neither XDG_STATE_HOME, HOME nor XDG_RUNTIME_DIR is set"));
    }
    places.lock_dir = places.socket_dirs.front();
    return places;
  }
  places.lock_dir = state;
  // No session runtime directory (a cron job, a plain ssh login without
  // logind), or one that cannot be used: a private directory under the state
  // directory, never a fixed name in /tmp that another user could make first.
  places.socket_dirs.push_back(state / "run");
  return places;
}

}  // namespace agent_app
