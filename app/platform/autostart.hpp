#pragma once

// Start at sign-in on Linux: an XDG autostart entry
// ("$XDG_CONFIG_HOME/autostart/<app id>.desktop", see app/platform/paths.hpp)
// that starts the agent hidden. (A macOS build puts a LaunchAgent behind the
// same functions.)

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace agent_app {

// One argument of a desktop entry's Exec= value, quoted by the desktop-entry
// rules (before the key file's own escaping, which GKeyFile adds): an
// argument with a reserved character goes in double quotes with ", `, $ and
// \ escaped, and every "%" is doubled. Arguments with a line break, a tab or
// another control character, or that are not UTF-8, are refused: desktop
// entry strings cannot hold them.
std::expected<std::string, std::string> desktop_exec_argument(std::string_view arg);

// The program that an Exec= value (as GKeyFile returns it, unescaped) starts:
// field codes expanded as for a launch with no files, then split like a
// shell. Fails when the value does not parse.
std::expected<std::string, std::string> desktop_exec_program(const std::string& exec);

// The entry's text for a program path: it starts the agent hidden.
std::expected<std::string, std::string> autostart_entry_text(const std::filesystem::path& target);

// What the entry starts, for a program at `executable`: the launcher of the
// install (<prefix>/bin/crateblossom-print beside <prefix>/lib/crateblossom-print/)
// when that link leads to this program, otherwise the program itself. The
// launcher is the install's public name: it stays the same whichever way the
// program was started (menu, terminal, the program folder), so the entry
// does not flip between two spellings of one install.
std::filesystem::path autostart_target_for(const std::filesystem::path& executable);
std::expected<std::filesystem::path, std::string> autostart_target();

// Writes an enabled entry for `target` at `entry` (atomically).
std::expected<void, std::string> write_autostart_entry(const std::filesystem::path& entry,
                                                       const std::filesystem::path& target);

// Whether the entry at `entry` starts the agent at sign-in: it exists, reads
// as a desktop entry, and neither "Hidden=true" nor
// "X-GNOME-Autostart-enabled=false" (what session settings write to switch
// an entry off) is set.
std::expected<bool, std::string> autostart_entry_enabled_at(const std::filesystem::path& entry);

// An enabled entry whose Exec names another program than `target` (the
// agent was moved or installed elsewhere) gets its Exec rewritten for
// `target`, keeping its other keys. Answers whether it was rewritten.
std::expected<bool, std::string> refresh_autostart_entry_at(const std::filesystem::path& entry,
                                                            const std::filesystem::path& target);

// The same for the running agent's own entry and path; run at start.
std::expected<bool, std::string> refresh_autostart_entry();

// Writes the entry for the running agent (atomically), or removes it.
std::expected<void, std::string> set_autostart_entry(bool enabled);

// Whether the running agent's entry is enabled (see above).
std::expected<bool, std::string> autostart_entry_enabled();

}  // namespace agent_app
