#include "core/credentials.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "build_info.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace agent_core {

namespace {

std::pair<std::string, std::string> legacy_key(std::string_view service, std::string_view device_id) {
  return {std::string(service), std::string(device_id)};
}

std::string os_text(int err) { return std::system_category().message(err); }

// A path component for a text from outside: ASCII letters, digits and '-' as
// they are, everything else as %XX, so no id or address can name another
// file or directory.
std::string file_part(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

// Creates `dir` (and its missing parents, 0700 whatever the umask) so that
// the last one is 0700 and ours.
std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir) {
  if (auto made = make_private_dirs(dir); !made) return made;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(os_text(errno));
  if (S_ISLNK(st.st_mode)) return std::unexpected(dir.string() + " is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir.string() + " is not a directory");
  if (st.st_uid != ::geteuid()) return std::unexpected(dir.string() + " belongs to another user");
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return std::unexpected(os_text(errno));
  return {};
}

// What is wrong with a token directory or file for reading a token from it:
// it must be this user's own and nobody else may write to it, or another user
// could have put their own token there. Empty when it is fine.
std::string not_ours(const struct stat& st) {
  if (st.st_uid != ::geteuid()) return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & 022) != 0) {
    char mode[8];
    (void)std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("other users may write to it (mode ") + mode + ")";
  }
  return {};
}

std::string refusal(const std::filesystem::path& path, std::string_view why) {
  return "refusing to read a device token from " + path.string() + ": " + std::string(why) +
         "; it must be yours, not a symbolic link, and writable by you alone (chmod 700 for the folder, 600 for "
         "its files)";
}

}  // namespace

CredentialStore::~CredentialStore() { join_executor(); }

void CredentialStore::join_executor() {
  // Destroying the pool stops it and joins its threads; a call running now
  // finishes first.
  m_pool.reset();
}

boost::asio::thread_pool& CredentialStore::executor() {
  // Two threads: one call that hangs in an unlock prompt still leaves one for
  // the others.
  std::call_once(m_pool_once, [this] { m_pool = std::make_unique<boost::asio::thread_pool>(2); });
  return *m_pool;
}

TokenKey token_key(std::string_view service, const Pairing& pairing) {
  return TokenKey{std::string(service), pairing.api_base, pairing.shop, pairing.device_id};
}

// ---------------------------------------------------------------------------
// MemoryCredentialStore

std::expected<std::optional<std::string>, std::string> MemoryCredentialStore::get(const TokenKey& key) {
  std::lock_guard lock(m_mutex);
  if (m_get_error) return std::unexpected(*m_get_error);
  auto it = m_entries.find(key);
  if (it == m_entries.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

std::expected<void, std::string> MemoryCredentialStore::set(const TokenKey& key, std::string_view secret) {
  std::lock_guard lock(m_mutex);
  if (m_set_error) return std::unexpected(*m_set_error);
  m_entries[key] = std::string(secret);
  return {};
}

std::expected<void, std::string> MemoryCredentialStore::remove(const TokenKey& key) {
  std::lock_guard lock(m_mutex);
  if (m_remove_error) return std::unexpected(*m_remove_error);
  m_entries.erase(key);
  return {};
}

std::expected<std::optional<std::string>, std::string> MemoryCredentialStore::get_legacy(std::string_view service,
                                                                                         std::string_view device_id) {
  std::lock_guard lock(m_mutex);
  if (m_get_error) return std::unexpected(*m_get_error);
  auto it = m_legacy.find(legacy_key(service, device_id));
  if (it == m_legacy.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

std::expected<void, std::string> MemoryCredentialStore::remove_legacy(std::string_view service,
                                                                      std::string_view device_id) {
  std::lock_guard lock(m_mutex);
  if (m_remove_error) return std::unexpected(*m_remove_error);
  m_legacy.erase(legacy_key(service, device_id));
  return {};
}

std::expected<void, std::string> MemoryCredentialStore::set(std::string_view service, std::string_view device_id,
                                                            std::string_view secret) {
  std::lock_guard lock(m_mutex);
  if (m_set_error) return std::unexpected(*m_set_error);
  m_legacy[legacy_key(service, device_id)] = std::string(secret);
  return {};
}

void MemoryCredentialStore::fail_get(std::optional<std::string> error) {
  std::lock_guard lock(m_mutex);
  m_get_error = std::move(error);
}

void MemoryCredentialStore::fail_set(std::optional<std::string> error) {
  std::lock_guard lock(m_mutex);
  m_set_error = std::move(error);
}

void MemoryCredentialStore::fail_remove(std::optional<std::string> error) {
  std::lock_guard lock(m_mutex);
  m_remove_error = std::move(error);
}

std::optional<std::string> MemoryCredentialStore::peek(const TokenKey& key) const {
  std::lock_guard lock(m_mutex);
  auto it = m_entries.find(key);
  if (it == m_entries.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> MemoryCredentialStore::peek_legacy(std::string_view service,
                                                              std::string_view device_id) const {
  std::lock_guard lock(m_mutex);
  auto it = m_legacy.find(legacy_key(service, device_id));
  if (it == m_legacy.end()) return std::nullopt;
  return it->second;
}

std::size_t MemoryCredentialStore::size() const {
  std::lock_guard lock(m_mutex);
  return m_entries.size() + m_legacy.size();
}

// ---------------------------------------------------------------------------
// TokenFileStore

TokenFileStore::TokenFileStore(std::filesystem::path dir) : m_dir(std::move(dir)) {}

std::string TokenFileStore::location() { return "token files in " + m_dir.string(); }

std::filesystem::path TokenFileStore::file_of(const TokenKey& key) const {
  // Every part is escaped so none can hold the separator; together they name
  // exactly one identity.
  return m_dir / (file_part(key.service) + "_" + file_part(key.api_base) + "_" + file_part(key.shop) + "_" +
                  file_part(key.device_id) + ".token");
}

std::expected<std::optional<std::string>, std::string> TokenFileStore::get(const TokenKey& key) {
  // The directory is opened once and checked through that descriptor, and the
  // file is opened relative to it, so neither can be swapped between the
  // check and the read.
  const int dir_fd = ::open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dir_fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    if (errno == ELOOP) return std::unexpected(refusal(m_dir, "it is a symbolic link"));
    if (errno == ENOTDIR) return std::unexpected(refusal(m_dir, "it is not a folder"));
    return std::unexpected("cannot read " + m_dir.string() + ": " + os_text(errno));
  }
  UniqueFd dir(dir_fd);
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return std::unexpected("cannot read " + m_dir.string() + ": " + os_text(errno));
  if (auto why = not_ours(st); !why.empty()) return std::unexpected(refusal(m_dir, why));

  const auto path = file_of(key);
  const int fd = ::openat(dir.get(), path.filename().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    if (errno == ELOOP) return std::unexpected(refusal(path, "it is a symbolic link"));
    return std::unexpected("cannot read " + path.string() + ": " + os_text(errno));
  }
  UniqueFd file(fd);
  if (::fstat(file.get(), &st) != 0) return std::unexpected("cannot read " + path.string() + ": " + os_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(refusal(path, "it is not a regular file"));
  if (auto why = not_ours(st); !why.empty()) return std::unexpected(refusal(path, why));

  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("cannot read " + path.string() + ": " + os_text(errno));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > 65536) return std::unexpected(path.string() + " is too large to be a token");
  }
  return std::optional<std::string>{std::move(text)};
}

std::expected<void, std::string> TokenFileStore::set(const TokenKey& key, std::string_view secret) {
  if (auto made = make_private_dir(m_dir); !made) return std::unexpected(made.error());
  const auto path = file_of(key);
  // Written beside the target and renamed over it once complete and on disk,
  // so a crash leaves the old token or the new one, never a cut one.
  std::string tmpl = (m_dir / ".token.XXXXXX").string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_text(errno));
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return std::unexpected(os_text(err));
  };
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  std::string_view rest = secret;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return std::unexpected(os_text(err));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return std::unexpected(os_text(err));
  }
  const int dfd = ::open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::expected<void, std::string> TokenFileStore::remove(const TokenKey& key) {
  const auto path = file_of(key);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_text(errno));
  return {};
}

// ---------------------------------------------------------------------------
// SessionCredentialStore

SessionCredentialStore::SessionCredentialStore(std::filesystem::path token_dir) : m_files(std::move(token_dir)) {}

std::string SessionCredentialStore::location() {
  return m_fell_back ? m_files.location() + " (the Secret Service cannot be used)" : m_keyring.location();
}

void SessionCredentialStore::note_fallback(const std::string& why) {
  if (m_fell_back.exchange(true)) return;
  logger(log_app)->info(
      "the Secret Service cannot keep device tokens here ({}): they are kept in {} (readable by this user only)",
      log_safe(why), m_files.dir().string());
}

std::expected<std::optional<std::string>, std::string> SessionCredentialStore::get(const TokenKey& key) {
  // A token file exists only where the Secret Service could not take the
  // token when it was stored (storing in the keyring removes it), so it is
  // looked at first: no keyring is asked, no unlock prompt shown, for it.
  auto file = m_files.get(key);
  if (file && *file) return file;
  auto found = m_keyring.lookup(key);
  if (found && *found) return std::move(*found);
  if (!found && found.error().kind == SecretServiceError::Kind::unusable) note_fallback(found.error().text);
  // A refused token file is the answer that matters then: the token may be
  // there, and the merchant must hear why it is not read.
  if (!file) return file;
  if (found) return std::optional<std::string>{};
  // Nothing in the files, and a keyring that cannot answer: the token may be
  // in the keyring (a desktop whose keyring has not started yet), so this is
  // an error that callers retry, not a missing token.
  return std::unexpected(found.error().text);
}

std::expected<void, std::string> SessionCredentialStore::set(const TokenKey& key, std::string_view secret) {
  auto saved = m_keyring.save(key, secret);
  if (saved) {
    // An older copy in a file would be read before the keyring's.
    if (auto gone = m_files.remove(key); !gone) {
      logger(log_app)->warn("could not remove the old token file of {} ({}): {}", log_safe(key.shop),
                            log_safe(key.device_id), gone.error());
    }
    return {};
  }
  if (saved.error().kind != SecretServiceError::Kind::unusable) return std::unexpected(saved.error().text);
  note_fallback(saved.error().text);
  return m_files.set(key, secret);
}

std::expected<void, std::string> SessionCredentialStore::remove(const TokenKey& key) {
  auto file = m_files.remove(key);
  auto entry = m_keyring.erase(key);
  if (!file) return file;
  if (!entry && entry.error().kind != SecretServiceError::Kind::unusable) return std::unexpected(entry.error().text);
  return {};
}

std::expected<std::optional<std::string>, std::string> SessionCredentialStore::get_legacy(std::string_view service,
                                                                                          std::string_view device_id) {
  // Older versions kept tokens in the keyring only; a keyring that cannot be
  // used holds none of them.
  auto found = m_keyring.lookup_legacy(service, device_id);
  if (!found && found.error().kind == SecretServiceError::Kind::unusable) return std::optional<std::string>{};
  return with_error_text(std::move(found));
}

std::expected<void, std::string> SessionCredentialStore::remove_legacy(std::string_view service,
                                                                       std::string_view device_id) {
  auto erased = m_keyring.erase_legacy(service, device_id);
  if (!erased && erased.error().kind == SecretServiceError::Kind::unusable) return {};
  return with_error_text(std::move(erased));
}

// ---------------------------------------------------------------------------
// Choosing the store

bool session_bus_reachable() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0')
    return true;
  // Without the variable, GDBus connects to the user bus socket of the
  // runtime directory when there is one (a systemd user session).
  std::vector<std::filesystem::path> sockets;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run == '/')
    sockets.emplace_back(std::filesystem::path(run) / "bus");
  sockets.emplace_back("/run/user/" + std::to_string(::getuid()) + "/bus");
  for (const auto& s : sockets) {
    struct stat st {};
    if (::stat(s.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
  }
  return false;
}

std::unique_ptr<CredentialStore> make_system_credential_store(const std::filesystem::path& state_directory) {
#if defined(__APPLE__)
#error "the macOS build uses the Keychain store, not this file"
#else
  if (session_bus_reachable()) return std::make_unique<SessionCredentialStore>(state_directory / "tokens");
  auto store = std::make_unique<TokenFileStore>(state_directory / "tokens");
  logger(log_app)->info(
      "no session bus, so no Secret Service: device tokens are kept in {} (readable by this user only)",
      store->dir().string());
  return store;
#endif
}

std::unique_ptr<CredentialStore> make_system_credential_store() { return make_system_credential_store(state_dir()); }

// ---------------------------------------------------------------------------
// Token operations

std::expected<std::optional<LoadedToken>, std::string> load_token(CredentialStore& store, std::string_view service,
                                                                  const Pairing& pairing, LegacyEntry legacy) {
  const TokenKey key = token_key(service, pairing);
  // A store that cannot answer must not cost a pairing from an older file its
  // token, so the file's token is used whenever there is one.
  auto from_file = [&]() -> std::optional<LoadedToken> {
    if (!pairing.token) return std::nullopt;
    return LoadedToken{*pairing.token, TokenSource::config_file};
  };

  auto found = store.get(key);
  if (!found) {
    if (auto f = from_file()) return f;
    return std::unexpected(found.error());
  }
  if (auto& token = *found) return LoadedToken{std::move(*token), TokenSource::store};

  if (legacy == LegacyEntry::adopt) {
    auto old = store.get_legacy(service, pairing.device_id);
    if (!old) {
      if (auto f = from_file()) return f;
      return std::unexpected(old.error());
    }
    if (auto& token = *old) {
      // Moved under the full identity; the old entry goes only once the new
      // one is safely there.
      if (store.set(key, *token)) (void)store.remove_legacy(service, pairing.device_id);
      return LoadedToken{std::move(*token), TokenSource::legacy_entry};
    }
  }
  return from_file();
}

LegacyEntry legacy_entry_rule(const Config& config, const Pairing& pairing) {
  for (const Pairing& p : config.pairings) {
    if (p.device_id == pairing.device_id && (p.api_base != pairing.api_base || p.shop != pairing.shop))
      return LegacyEntry::ignore;
  }
  return LegacyEntry::adopt;
}

std::expected<void, std::string> store_token(CredentialStore& store, const TokenKey& key, std::string_view token) {
  return store.set(key, token);
}

void delete_token(CredentialStore& store, const TokenKey& key) { (void)store.remove(key); }

}  // namespace agent_core
