#pragma once

// Platform services of the application layer on Linux: the per-user
// configuration directory, start at sign-in through an XDG autostart entry,
// and the browser opener. (A macOS build puts Application Support, a
// LaunchAgent and `open` behind the same functions.)

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace agent_app {

// "$XDG_CONFIG_HOME/<app id>", or "~/.config/<app id>" when that is unset.
std::expected<std::filesystem::path, std::string> config_dir();

// The autostart entry: "$XDG_CONFIG_HOME/autostart/<app id>.desktop".
std::expected<std::filesystem::path, std::string> autostart_entry_path();

// The entry's text for an executable: it starts the agent hidden.
std::string autostart_entry_text(const std::filesystem::path& executable);

// Writes the entry for the running executable (atomically), or removes it.
std::expected<void, std::string> set_autostart_entry(bool enabled);

// Whether the entry exists.
std::expected<bool, std::string> autostart_entry_enabled();

// The absolute path of the running executable, as it was when first asked;
// the setup step asks at start so a restart after an update runs the new
// program from the same path.
std::expected<std::filesystem::path, std::string> current_executable();

// How long the opener may take to fail before it counts as launched. A
// browser that xdg-open runs in the foreground keeps it running for as long
// as the browser is open, so its end is never waited for.
inline constexpr std::chrono::milliseconds opener_grace{500};

// Opens an http or https URL with xdg-open (no shell), detached: it returns
// once the opener has failed, finished, or run for `grace`. Other schemes are
// refused; an opener that fails within `grace` gives a text saying why, and
// one that fails later is only logged.
std::expected<void, std::string> open_in_browser(const std::string& url,
                                                 std::chrono::milliseconds grace = opener_grace);

}  // namespace agent_app
