#pragma once

// The agent's persistent memory: the paired stores and two settings, kept in
// one JSON file ("config.json") in the user's application-data directory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent_core {

// One paired store.
struct Pairing {
  std::string api_base{};     // the API base the pairing was made against, no trailing slash
  std::string device_id{};    // names the credential-store entry, the worker and the runtime entry
  std::string shop{};         // the shop domain as the service returned it
  std::string device_name{};  // the name under which the service lists this computer
  // A token kept in the file itself by an older agent. It is never newly set:
  // new tokens go to the credential store, and one found here is moved there
  // at start (see drop_file_token) whenever the store can take it.
  std::optional<std::string> token{};

  bool operator==(const Pairing&) const = default;
};

// Everything a configuration file may hold when it is read: the current
// layout plus the top-level keys of the older single-store layout.
struct RawConfig {
  std::vector<Pairing> pairings{};
  std::uint64_t poll_wait = 20;
  std::optional<std::string> last_api_base{};

  // The single-store layout.
  std::string api_base{};
  std::string device_id{};
  std::string shop{};
  std::string device_name{};
  std::optional<std::string> token{};

  // Reads a file's text. Any duplicate key, wrong type, invalid UTF-8 or text
  // after the value is an error whose text says what was wrong.
  static std::expected<RawConfig, std::string> parse(std::string_view text);
};

struct Config {
  std::vector<Pairing> pairings{};  // in the order they were added
  std::uint64_t poll_wait = 20;     // seconds a jobs long poll may be held open
  std::optional<std::string> last_api_base{};

  bool operator==(const Config&) const = default;

  // A file larger than this is not read at all and counts as damaged, so a
  // stray huge file cannot exhaust memory at startup.
  static constexpr std::size_t max_file_bytes = 16u << 20;

  // Never fails: a missing, unreadable or damaged file gives the default
  // configuration, and the file is left untouched.
  static Config load(const std::filesystem::path& path);

  // Moves a file's contents into the current layout, carrying a single-store
  // file's pairing over.
  static Config from_raw(RawConfig raw);

  // The exact file text: two-space pretty JSON, no newline at the end.
  // Fails only if a string is not valid UTF-8.
  std::expected<std::string, std::string> to_json() const;

  // Replaces the file atomically (a temp file in the same directory, synced,
  // then renamed over it), creating missing directories with mode 0700; the
  // file gets mode 0600. The error is the operating system's text. A failed
  // save leaves the previous file as it was.
  std::expected<void, std::string> save(const std::filesystem::path& path) const;

  // Puts `p` in the place of the first record with the same shop and API base,
  // returning that record, or appends it. Sets last_api_base to p's API base.
  std::optional<Pairing> upsert(Pairing p);

  // Takes out the first record with this device id.
  std::optional<Pairing> remove(std::string_view device_id);

  // Forgets the token an older agent kept in the record of this identity (API
  // base, shop and device id), once the credential store holds it. Only that
  // exact token goes: a record changed meanwhile is left alone. True when a
  // record changed; the caller saves.
  bool drop_file_token(const Pairing& identity, std::string_view token);
};

// Creates `dir` and every missing parent with mode 0700 whatever the umask
// (a directory made by the agent is private to its user). Directories that
// exist are left as they are. The error is the operating system's text.
std::expected<void, std::string> make_private_dirs(const std::filesystem::path& dir);

// The per-user state directory: "$XDG_STATE_HOME/<app id>", or
// "~/.local/state/<app id>" when that is unset (the account's home directory
// when HOME is unset too). Empty when no absolute path can be found. Not
// created here; whoever writes into it makes it with mode 0700.
std::filesystem::path state_dir();

}  // namespace agent_core
