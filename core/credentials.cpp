#include "core/credentials.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "build_info.hpp"
#include "core/log.hpp"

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

// Creates `dir` (and its parents) so that the last one is 0700 and ours.
std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_text(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(os_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir.string() + " is not a directory");
  if (st.st_uid != ::geteuid()) return std::unexpected(dir.string() + " belongs to another user");
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return std::unexpected(os_text(errno));
  return {};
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
  const auto path = file_of(key);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected("cannot read " + path.string() + ": " + os_text(errno));
  }
  std::string text;
  char buf[4096];
  struct stat st {};
  std::string error;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = path.string() + " is not a regular file";
  } else {
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = "cannot read " + path.string() + ": " + os_text(errno);
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      if (text.size() > 65536) {
        error = path.string() + " is too large to be a token";
        break;
      }
    }
  }
  ::close(fd);
  if (!error.empty()) return std::unexpected(error);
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
  if (session_bus_reachable()) return std::make_unique<SecretServiceStore>();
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
