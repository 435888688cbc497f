/*
 * Decides whether the agent starts at sign-in by writing, reading, repairing and removing its
 * desktop entry in the autostart folder. The public calls without path arguments work out the
 * entry path and the program to start, then hand both to variants that take them as parameters.
 * Writing builds a GLib key file, escapes the program path for Exec and replaces the entry through
 * a temporary file. Refreshing goes the other way first: it loads the entry, unescapes Exec back
 * to a program path and rewrites only when that differs from the target. Failures come back as
 * text in the expected's error.
 */
#include "app/platform/autostart.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "app/platform/paths.hpp"
#include "app/platform/program.hpp"
#include "build_info.hpp"
#include "core/config.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace agent_app {

namespace fs = std::filesystem;

namespace {

// Writes through a temporary file of a name nobody can guess or plant
// beforehand (mkstemp), renamed over the entry once complete. A folder that
// is missing is made private, whatever the umask.
std::expected<void, std::string> write_file_atomically(const fs::path& path, const std::string& text) {
  if (auto made = agent_core::make_private_dirs(path.parent_path()); !made) return std::unexpected(made.error());
  // The temporary file sits in the entry's own folder because rename cannot cross file systems.
  // For "x.desktop" the template is ".x.desktop.XXXXXX"; mkostemp overwrites the X's in place, so
  // tmp then holds the real name.
  std::string tmp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  agent_core::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(agent_core::system_error_text(errno));
  // Callers build the errno text as the argument, so it is read before unlink can change errno.
  const auto fail = [&tmp](std::string why) {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(why));
  };
  // A desktop entry is readable like the ones the desktop writes itself.
  if (::fchmod(fd.get(), 0644) != 0) return fail(agent_core::system_error_text(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the buffer, so the loop resumes at the first unwritten byte;
    // an interrupted call is simply repeated.
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? agent_core::system_error_text(errno) : "failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave a complete name on an
  // empty file. release() gives up ownership so the descriptor is not closed a second time; if
  // fsync fails, the close is skipped here and left to fd.
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) return fail(agent_core::system_error_text(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(agent_core::system_error_text(errno));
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

// Takes ownership of the error: the message is copied out before the GError is freed, and null
// gives a fixed text.
std::string take_error(GError* error) {
  std::unique_ptr<GError, ErrorFree> owned(error);
  return owned ? std::string(owned->message) : std::string("unknown error");
}

// Frees a string GLib allocated when the scope ends; g_free accepts null, so an absent key needs
// no special case.
struct Text {
  gchar* p = nullptr;
  ~Text() { g_free(p); }
};

// Loads a desktop entry; nullptr with the reason when it is missing or does
// not read as a key file with a desktop group.
std::expected<KeyFile, std::string> load_entry(const fs::path& path) {
  KeyFile kf(g_key_file_new());
  GError* error = nullptr;
  // Keeping comments and translations matters for the refresh, which saves this same key file back
  // and would otherwise drop them.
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
  // GLib returns FALSE for a missing or malformed key as well as for a real false, so only the
  // error tells them apart.
  const gboolean value = g_key_file_get_boolean(kf, desktop_group, key, &error);
  if (error != nullptr) {
    g_error_free(error);
    return std::nullopt;
  }
  return value != FALSE;
}

// Missing keys count as enabled: Hidden defaults to false and the GNOME key to true. Either
// Hidden=true or the GNOME key set to false turns the entry off.
bool entry_enabled(GKeyFile* kf) {
  if (boolean_key(kf, G_KEY_FILE_DESKTOP_KEY_HIDDEN).value_or(false)) return false;
  if (!boolean_key(kf, gnome_enabled_key).value_or(true)) return false;
  return true;
}

// Only the path is quoted, so the option stays a separate argument: "/opt/a b/x" becomes "\"/opt/a
// b/x\" --hidden".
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

// Escapes one argument for an Exec line, or fails if the path cannot be written there. For example
// /opt/a b/50% becomes "/opt/a b/50%%" with the quotes included, while /usr/bin/x stays as it is.
std::expected<std::string, std::string> desktop_exec_argument(std::string_view arg) {
  if (!g_utf8_validate(arg.data(), static_cast<gssize>(arg.size()), nullptr)) {
    return std::unexpected("the path " + std::string(arg) + " is not valid UTF-8, which a desktop entry cannot name");
  }
  for (unsigned char c : arg) {
    // The bytes are read as unsigned so that those of multi-byte UTF-8 characters, 0x80 and up, do
    // not turn negative and fail this test.
    if (c < 0x20 || c == 0x7f) {
      return std::unexpected(
          std::string("the path holds a line break, tab or another control character, "
                      "which a desktop entry cannot name"));
    }
  }
  // The percent sign is not listed because it is doubled with or without quotes.
  static constexpr std::string_view reserved = " \t\"'\\><~|&;$*?#()`=";
  std::string out;
  const bool quote = arg.empty() || arg.find_first_of(reserved) != std::string_view::npos;
  if (quote) out += '"';
  for (char c : arg) {
    // Inside double quotes only these four characters need a backslash. g_key_file_set_string
    // later adds the key file's own escaping on top, so that must not be done here.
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
      // Stepping past the character after the percent sign drops codes such as "%u" whole, and
      // makes "%%u" read as a percent sign followed by a plain u. A lone percent sign at the end
      // is dropped too.
      if (exec[++i] == '%') expanded += '%';
    }
  }
  gint argc = 0;
  gchar** argv = nullptr;
  GError* error = nullptr;
  // Parsing fails on a blank line, so argv[0] exists once this succeeds.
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

// Prefers the launcher link over the program in its library folder: /usr/lib/crateblossom-print/x
// gives /usr/bin/x. With any other layout the executable is returned unchanged.
fs::path autostart_target_for(const fs::path& executable) {
  const fs::path folder = executable.parent_path();
  if (folder.filename() != "crateblossom-print" || folder.parent_path().filename() != "lib") return executable;
  fs::path launcher = folder.parent_path().parent_path() / "bin" / executable.filename();
  std::error_code ec;
  if (!fs::is_symlink(launcher, ec)) return executable;
  // equivalent follows the link, so a launcher that leads to a different file, or nowhere, is not
  // used.
  if (!fs::equivalent(launcher, executable, ec) || ec) return executable;
  return launcher;
}

std::expected<fs::path, std::string> autostart_target() {
  auto exe = current_executable();
  if (!exe) return std::unexpected(exe.error());
  return autostart_target_for(*exe);
}

// The text is built first, so a path that cannot be named leaves an existing entry untouched.
std::expected<void, std::string> write_autostart_entry(const fs::path& entry, const fs::path& target) {
  auto text = autostart_entry_text(target);
  if (!text) return std::unexpected(text.error());
  return write_file_atomically(entry, *text);
}

std::expected<bool, std::string> autostart_entry_enabled_at(const fs::path& entry) {
  std::error_code ec;
  const bool exists = fs::exists(entry, ec);
  // A missing entry is an ordinary "off"; other failures, such as a folder that may not be
  // searched, are reported.
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
  if (!exists) return false;
  // An entry that does not read as a desktop entry starts nothing at sign-in.
  auto kf = load_entry(entry);
  if (!kf) return false;
  return entry_enabled(kf->get());
}

// Answers true only when the entry was rewritten. A missing, disabled or already correct entry
// gives false, so a start the user switched off stays off.
std::expected<bool, std::string> refresh_autostart_entry_at(const fs::path& entry, const fs::path& target) {
  std::error_code ec;
  if (!fs::exists(entry, ec)) return false;
  auto kf = load_entry(entry);
  // Left as it is: what cannot be read is not ours to rewrite, and it starts nothing.
  if (!kf || !entry_enabled(kf->get())) return false;
  Text exec{g_key_file_get_string(kf->get(), desktop_group, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr)};
  if (exec.p != nullptr) {
    auto program = desktop_exec_program(exec.p);
    // Only the program is compared, so an entry with the right path keeps its own arguments. A
    // missing or unparsable Exec falls through and is replaced.
    if (program && *program == target.string()) return false;
  }
  auto value = exec_value(target);
  if (!value) return std::unexpected(value.error());
  // The whole Exec value is replaced, earlier arguments included; the other keys stay as loaded.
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
    // Removing a file that does not exist sets no error, so switching off twice succeeds.
    fs::remove(*path, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
  }
  auto target = autostart_target();
  if (!target) return std::unexpected(target.error());
  // Unlike the refresh, this writes a fresh entry, discarding any edits and any disabling key in
  // the old one.
  return write_autostart_entry(*path, *target);
}

std::expected<bool, std::string> autostart_entry_enabled() {
  auto path = autostart_entry_path();
  if (!path) return std::unexpected(path.error());
  return autostart_entry_enabled_at(*path);
}

}  // namespace agent_app
