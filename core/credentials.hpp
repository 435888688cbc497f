#pragma once

// Device tokens live in the system credential store, one entry per pairing:
// service = the application identifier, account = the pairing's device id,
// secret = the token as UTF-8 text. Each entry also carries the pairing's API
// base and shop, because the device id is chosen by the service: two stores
// (or two servers) may hand this computer the same id, and their tokens must
// never be taken for each other's.

#include <atomic>
#include <chrono>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/config.hpp"
#include "core/runtime/offload.hpp"

namespace agent_core {

// The full identity of a device token.
struct TokenKey {
  std::string service;
  std::string api_base;
  std::string shop;
  std::string device_id;

  auto operator<=>(const TokenKey&) const = default;
};

TokenKey token_key(std::string_view service, const Pairing& pairing);

// A store of device tokens. Calls may block (the system store answers over
// IPC, and may show an unlock prompt), so callers run them on the store's own
// executor (`run_credential_call`), never on an io thread or the UI thread,
// and without holding any state lock. Errors are the store's own text; an
// error from `get` means the store could not answer (not running, locked,
// refused), never that there is no entry.
class CredentialStore {
 public:
  virtual ~CredentialStore();

  // The secret of the entry; nullopt when there is no such entry.
  virtual std::expected<std::optional<std::string>, std::string> get(const TokenKey& key) = 0;
  // Creates the entry, or replaces the secret of an existing one.
  virtual std::expected<void, std::string> set(const TokenKey& key, std::string_view secret) = 0;
  // Deletes the entry of exactly this identity; a missing entry is not an error.
  virtual std::expected<void, std::string> remove(const TokenKey& key) = 0;

  // Entries written by older versions, addressed by service and device id
  // alone (no API base or shop recorded). Only read to move them over.
  virtual std::expected<std::optional<std::string>, std::string> get_legacy(std::string_view service,
                                                                            std::string_view device_id) = 0;
  virtual std::expected<void, std::string> remove_legacy(std::string_view service, std::string_view device_id) = 0;

  // Where the tokens are kept, in words for a status line ("the Secret
  // Service", "token files in /home/…/tokens").
  virtual std::string location() = 0;

  // A small pool of its own for the blocking calls above, so a store that
  // hangs (a keyring waiting for an unlock prompt) never holds up printing or
  // the network side.
  boost::asio::thread_pool& executor();

 protected:
  // Waits for the calls still running on the executor. Every final store
  // calls it in its destructor, while the object they call is still whole.
  void join_executor();

 private:
  std::once_flag m_pool_once;
  std::unique_ptr<boost::asio::thread_pool> m_pool;
};

// Runs `fn` on the store's executor and resumes the awaiting coroutine on its
// own executor with the result, or with "task failed: <what>" if it threw.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<std::expected<R, std::string>> run_credential_call(CredentialStore& store, F fn) {
  return run_on(store.executor().get_executor(), std::move(fn));
}

// An in-memory store for tests. Each operation can be told to fail with a
// given text, the way a locked or refusing system store would.
class MemoryCredentialStore final : public CredentialStore {
 public:
  ~MemoryCredentialStore() override { join_executor(); }
  std::expected<std::optional<std::string>, std::string> get(const TokenKey& key) override;
  std::expected<void, std::string> set(const TokenKey& key, std::string_view secret) override;
  std::expected<void, std::string> remove(const TokenKey& key) override;
  std::expected<std::optional<std::string>, std::string> get_legacy(std::string_view service,
                                                                    std::string_view device_id) override;
  std::expected<void, std::string> remove_legacy(std::string_view service, std::string_view device_id) override;
  std::string location() override { return "memory"; }

  // Plants an entry the way an older version stored it (device id alone).
  std::expected<void, std::string> set(std::string_view service, std::string_view device_id, std::string_view secret);

  // nullopt lets the operation work again.
  void fail_get(std::optional<std::string> error);
  void fail_set(std::optional<std::string> error);
  void fail_remove(std::optional<std::string> error);

  // The stored secret, read directly (no failure injection).
  std::optional<std::string> peek(const TokenKey& key) const;
  std::optional<std::string> peek_legacy(std::string_view service, std::string_view device_id) const;
  std::size_t size() const;

 private:
  // Guards every field below: tests call the store from several threads.
  mutable std::mutex m_mutex;
  std::map<TokenKey, std::string, std::less<>> m_entries;
  std::map<std::pair<std::string, std::string>, std::string, std::less<>> m_legacy;
  std::optional<std::string> m_get_error;
  std::optional<std::string> m_set_error;
  std::optional<std::string> m_remove_error;
};

// Why the Secret Service did not do what was asked.
struct SecretServiceError {
  enum class Kind {
    // Nothing here can keep a token: no session bus that answers, no Secret
    // Service on it (none runs and none can be started), or one without a
    // default collection to store into. A print server's session looks so.
    unusable,
    // The service is there and did not do it now: a locked keyring, a
    // dismissed prompt, a call that timed out, text it cannot carry.
    refused,
  };
  Kind kind = Kind::refused;
  std::string text;
};

// A Secret Service result with the error's text alone, as CredentialStore
// reports it.
template <class T>
std::expected<T, std::string> with_error_text(std::expected<T, SecretServiceError> result) {
  if (!result) return std::unexpected(std::move(result.error().text));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The Secret Service (GNOME Keyring, KWallet) reached through libsecret. Items
// go to the default collection with the attributes "service", "account" (the
// device id), "api_base" and "shop". An item that is there but locked is an
// error ("the keyring is locked"), not a missing entry.
class SecretServiceStore final : public CredentialStore {
 public:
  ~SecretServiceStore() override { join_executor(); }
  std::expected<std::optional<std::string>, std::string> get(const TokenKey& key) override;
  std::expected<void, std::string> set(const TokenKey& key, std::string_view secret) override;
  std::expected<void, std::string> remove(const TokenKey& key) override;
  std::expected<std::optional<std::string>, std::string> get_legacy(std::string_view service,
                                                                    std::string_view device_id) override;
  std::expected<void, std::string> remove_legacy(std::string_view service, std::string_view device_id) override;
  std::string location() override { return "the Secret Service"; }

  // The same operations, telling a service that cannot be used at all from
  // one that refused this call.
  std::expected<std::optional<std::string>, SecretServiceError> lookup(const TokenKey& key);
  std::expected<void, SecretServiceError> save(const TokenKey& key, std::string_view secret);
  std::expected<void, SecretServiceError> erase(const TokenKey& key);
  std::expected<std::optional<std::string>, SecretServiceError> lookup_legacy(std::string_view service,
                                                                              std::string_view device_id);
  std::expected<void, SecretServiceError> erase_legacy(std::string_view service, std::string_view device_id);
};

// Token files for a computer without a Secret Service (a print server with no
// desktop session): one file per pairing in a directory only the user may
// read (0700, created so with its missing parents whatever the umask), each
// file 0600, written atomically. Never the configuration file. Tokens are read
// only from a directory and files that are this user's own, are no symbolic
// links and that nobody else may write to; anything else is refused with an
// error that says what is wrong, since another user could have put a token
// of their own there.
class TokenFileStore final : public CredentialStore {
 public:
  explicit TokenFileStore(std::filesystem::path dir);
  ~TokenFileStore() override { join_executor(); }

  std::expected<std::optional<std::string>, std::string> get(const TokenKey& key) override;
  std::expected<void, std::string> set(const TokenKey& key, std::string_view secret) override;
  std::expected<void, std::string> remove(const TokenKey& key) override;
  // Older versions never wrote token files.
  std::expected<std::optional<std::string>, std::string> get_legacy(std::string_view, std::string_view) override {
    return std::optional<std::string>{};
  }
  std::expected<void, std::string> remove_legacy(std::string_view, std::string_view) override { return {}; }
  std::string location() override;

  const std::filesystem::path& dir() const { return m_dir; }
  // The file that holds the token of this identity.
  std::filesystem::path file_of(const TokenKey& key) const;

 private:
  std::filesystem::path m_dir;
};

// The Secret Service, with token files beside it for a session where it
// cannot be used (SecretServiceError::Kind::unusable: a bus but no keyring,
// a keyring without a default collection, a bus address that leads nowhere).
// A token is stored in the Secret Service when it can take it, and then no
// file of that identity is kept; otherwise in a token file. Reading looks at
// the token file first, then the Secret Service. Removing removes both. A
// keyring that merely refuses (locked) is never bypassed: its error is
// returned and callers wait for it, as with the Secret Service alone. The
// first time the files stand in, the log says so, once.
class SessionCredentialStore final : public CredentialStore {
 public:
  explicit SessionCredentialStore(std::filesystem::path token_dir);
  ~SessionCredentialStore() override { join_executor(); }

  std::expected<std::optional<std::string>, std::string> get(const TokenKey& key) override;
  std::expected<void, std::string> set(const TokenKey& key, std::string_view secret) override;
  std::expected<void, std::string> remove(const TokenKey& key) override;
  std::expected<std::optional<std::string>, std::string> get_legacy(std::string_view service,
                                                                    std::string_view device_id) override;
  std::expected<void, std::string> remove_legacy(std::string_view service, std::string_view device_id) override;
  // "the Secret Service" until the token files have stood in for it.
  std::string location() override;

  const TokenFileStore& files() const { return m_files; }

 private:
  // Logs, once, that token files stand in for the Secret Service and why.
  void note_fallback(const std::string& why);

  SecretServiceStore m_keyring;
  TokenFileStore m_files;
  std::atomic<bool> m_fell_back{false};
};

// Whether this session can reach a Secret Service at all. Without a session
// bus (no DBUS_SESSION_BUS_ADDRESS and no "bus" socket in the runtime
// directory) there is none, ever: that is a server without a desktop session,
// and tokens go to files. Anything else (a bus whose keyring is not up yet, a
// locked keyring) is a store that is not ready, and callers retry it.
bool session_bus_reachable();

// The credential store of this system: with a session bus, the Secret Service
// with token files in `<state_dir>/tokens/` beside it (SessionCredentialStore);
// without one, those token files alone. Logs once when files are used.
std::unique_ptr<CredentialStore> make_system_credential_store();
std::unique_ptr<CredentialStore> make_system_credential_store(const std::filesystem::path& state_directory);

// Whether an entry that an older version stored under the device id alone may
// be taken as this pairing's. It may not when another configured pairing has
// the same device id: the entry could be either store's.
enum class LegacyEntry { adopt, ignore };

// `ignore` when a configured pairing of another store (API base or shop)
// has the same device id as `pairing`.
LegacyEntry legacy_entry_rule(const Config& config, const Pairing& pairing);

// Where a loaded token came from.
enum class TokenSource { store, legacy_entry, config_file };

struct LoadedToken {
  std::string token;
  TokenSource source;
};

// The pairing's token: the store's entry for its full identity; else an entry
// an older version stored by device id alone (moved over to the full identity
// on the way); else the token an older agent kept in the configuration file.
// nullopt: there is no token anywhere. An error: the store could not answer
// (not running, locked) and the file holds no token either; the caller shows
// it and tries again later, because the token may well be there.
std::expected<std::optional<LoadedToken>, std::string> load_token(CredentialStore& store, std::string_view service,
                                                                  const Pairing& pairing,
                                                                  LegacyEntry legacy = LegacyEntry::adopt);

// Creates or replaces the entry of the pairing's identity. The error is the store's text.
std::expected<void, std::string> store_token(CredentialStore& store, const TokenKey& key, std::string_view token);

// Deletes the entry of exactly this identity. A missing entry and every error
// are ignored: a stale entry does no harm, and unpairing must not fail over it.
void delete_token(CredentialStore& store, const TokenKey& key);

}  // namespace agent_core
