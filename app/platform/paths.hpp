#pragma once

// Where the agent keeps things, per user (Linux: the XDG base directories;
// a macOS build puts Application Support behind the same functions).

#include <expected>
#include <filesystem>
#include <string>

namespace agent_app {

// "$XDG_CONFIG_HOME/<app id>", or "~/.config/<app id>" when that is unset.
std::expected<std::filesystem::path, std::string> config_dir();

// The autostart entry: "$XDG_CONFIG_HOME/autostart/<app id>.desktop".
std::expected<std::filesystem::path, std::string> autostart_entry_path();

// The state directory (job journals, token files): "$XDG_STATE_HOME/<app
// id>", or "~/.local/state/<app id>". Empty when no absolute path can be
// found.
std::filesystem::path state_dir();

// "$XDG_RUNTIME_DIR/<app id>", or "<state directory>/run" when
// XDG_RUNTIME_DIR is unset. With `create`, the directory is made (0700) and
// must be a real directory of this user that nobody else can enter.
std::expected<std::filesystem::path, std::string> runtime_dir(bool create);

inline std::filesystem::path control_socket_path(const std::filesystem::path& dir) { return dir / "control.socket"; }
inline std::filesystem::path instance_lock_path(const std::filesystem::path& dir) { return dir / "agent.lock"; }

// Creates a directory with mode 0700 unless it exists.
std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir);

}  // namespace agent_app
