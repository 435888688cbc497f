#pragma once

// Device tokens live in the system credential store, one entry per pairing:
// service = the application identifier, account = the pairing's device id,
// secret = the token as UTF-8 text.

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/config.hpp"

namespace agent_core {

// A store of secrets addressed by service and account. Calls may block (the
// system store answers over IPC), so callers run them off the UI thread and
// without holding any state lock. Errors are the store's own text.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The secret of the entry; nullopt when there is no such entry.
  virtual std::expected<std::optional<std::string>, std::string> get(std::string_view service,
                                                                    std::string_view account) = 0;
  // Creates the entry, or replaces the secret of an existing one.
  virtual std::expected<void, std::string> set(std::string_view service, std::string_view account,
                                               std::string_view secret) = 0;
  // Deletes the entry; a missing entry is not an error.
  virtual std::expected<void, std::string> remove(std::string_view service, std::string_view account) = 0;
};

// An in-memory store for tests. Each operation can be told to fail with a
// given text, the way a locked or refusing system store would.
class MemoryCredentialStore final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, std::string> get(std::string_view service,
                                                            std::string_view account) override;
  std::expected<void, std::string> set(std::string_view service, std::string_view account,
                                       std::string_view secret) override;
  std::expected<void, std::string> remove(std::string_view service, std::string_view account) override;

  // nullopt lets the operation work again.
  void fail_get(std::optional<std::string> error);
  void fail_set(std::optional<std::string> error);
  void fail_remove(std::optional<std::string> error);

  // The stored secret, read directly (no failure injection).
  std::optional<std::string> peek(std::string_view service, std::string_view account) const;
  std::size_t size() const;

 private:
  // Guards every field below: tests call the store from several threads.
  mutable std::mutex m_mutex;
  std::map<std::pair<std::string, std::string>, std::string, std::less<>> m_entries;
  std::optional<std::string> m_get_error;
  std::optional<std::string> m_set_error;
  std::optional<std::string> m_remove_error;
};

// The Secret Service (GNOME Keyring, KWallet) reached through libsecret. Items
// go to the default collection with the attributes "service" and "account".
class SecretServiceStore final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, std::string> get(std::string_view service,
                                                            std::string_view account) override;
  std::expected<void, std::string> set(std::string_view service, std::string_view account,
                                       std::string_view secret) override;
  std::expected<void, std::string> remove(std::string_view service, std::string_view account) override;
};

// The credential store of this system: the Secret Service on Linux.
std::unique_ptr<CredentialStore> make_system_credential_store();

// The pairing's token: the store's entry, or else the token kept in the
// pairing record (an older agent's file), or nothing. Never reports a failure.
std::optional<std::string> load_token(CredentialStore& store, std::string_view service, const Pairing& pairing);

// Creates or replaces the entry (service, device_id). The error is the store's text.
std::expected<void, std::string> store_token(CredentialStore& store, std::string_view service,
                                             std::string_view device_id, std::string_view token);

// Deletes the entry (service, device_id). A missing entry and every error are
// ignored: a stale entry does no harm, and unpairing must not fail over it.
void delete_token(CredentialStore& store, std::string_view service, std::string_view device_id);

}  // namespace agent_core
