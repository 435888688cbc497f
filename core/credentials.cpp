#include "core/credentials.hpp"

namespace agent_core {

namespace {

std::pair<std::string, std::string> key_of(std::string_view service, std::string_view account) {
  return {std::string(service), std::string(account)};
}

}  // namespace

std::expected<std::optional<std::string>, std::string> MemoryCredentialStore::get(std::string_view service,
                                                                                  std::string_view account) {
  std::lock_guard lock(m_mutex);
  if (m_get_error) return std::unexpected(*m_get_error);
  auto it = m_entries.find(key_of(service, account));
  if (it == m_entries.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

std::expected<void, std::string> MemoryCredentialStore::set(std::string_view service, std::string_view account,
                                                            std::string_view secret) {
  std::lock_guard lock(m_mutex);
  if (m_set_error) return std::unexpected(*m_set_error);
  m_entries[key_of(service, account)] = std::string(secret);
  return {};
}

std::expected<void, std::string> MemoryCredentialStore::remove(std::string_view service,
                                                               std::string_view account) {
  std::lock_guard lock(m_mutex);
  if (m_remove_error) return std::unexpected(*m_remove_error);
  m_entries.erase(key_of(service, account));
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

std::optional<std::string> MemoryCredentialStore::peek(std::string_view service, std::string_view account) const {
  std::lock_guard lock(m_mutex);
  auto it = m_entries.find(key_of(service, account));
  if (it == m_entries.end()) return std::nullopt;
  return it->second;
}

std::size_t MemoryCredentialStore::size() const {
  std::lock_guard lock(m_mutex);
  return m_entries.size();
}

std::optional<std::string> load_token(CredentialStore& store, std::string_view service, const Pairing& pairing) {
  // A store that is locked, refuses access or has no entry must not cost a
  // pairing from an older file its token, so every failure falls back.
  auto found = store.get(service, pairing.device_id);
  if (found && *found) return std::move(**found);
  return pairing.token;
}

std::expected<void, std::string> store_token(CredentialStore& store, std::string_view service,
                                             std::string_view device_id, std::string_view token) {
  return store.set(service, device_id, token);
}

void delete_token(CredentialStore& store, std::string_view service, std::string_view device_id) {
  (void)store.remove(service, device_id);
}

}  // namespace agent_core
