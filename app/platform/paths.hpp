#pragma once

// Where the agent keeps things, per user (Linux: the XDG base directories;
// a macOS build puts Application Support behind the same functions).

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace agent_app {

// "$XDG_CONFIG_HOME/<app id>", or "~/.config/<app id>" when that is unset.
std::expected<std::filesystem::path, std::string> config_dir();

// The autostart entry: "$XDG_CONFIG_HOME/autostart/<app id>.desktop".
std::expected<std::filesystem::path, std::string> autostart_entry_path();

// The state directory (job journals, token files): "$XDG_STATE_HOME/<app
// id>", or "~/.local/state/<app id>". Empty when no absolute path can be
// found.
std::filesystem::path state_dir();

// Where the one agent of this user is found: the same from every
// environment of the user (a desktop session, cron, su, ssh without a login
// session), whether XDG_RUNTIME_DIR is set there or not.
struct InstancePlaces {
  // Holds the single-instance lock and the record of where the agent's
  // control socket is. The state directory: it never depends on
  // XDG_RUNTIME_DIR.
  std::filesystem::path lock_dir;
  // Where the socket may go, in order: "$XDG_RUNTIME_DIR/<app id>" when that
  // is set, then "<state directory>/run". The first that can be used wins.
  std::vector<std::filesystem::path> socket_dirs;
};

// The platform's places (nothing is created here).
std::expected<InstancePlaces, std::string> instance_places();

inline std::filesystem::path control_socket_path(const std::filesystem::path& dir) { return dir / "control.socket"; }
inline std::filesystem::path instance_lock_path(const std::filesystem::path& dir) { return dir / "agent.lock"; }
// The running agent's record of its process and socket, beside the lock.
inline std::filesystem::path socket_record_path(const std::filesystem::path& dir) { return dir / "control.location"; }

// Makes `dir` (and any missing parent) with mode 0700 whatever the umask,
// and checks that it is a real directory of this user that nobody else can
// enter (one of ours made looser by hand is made private again).
std::expected<void, std::string> make_own_private_dir(const std::filesystem::path& dir);

}  // namespace agent_app
