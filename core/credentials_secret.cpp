#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "build_info.hpp"
#include "core/credentials.hpp"
#include "core/text.hpp"

namespace agent_core {

namespace {

const SecretSchema& token_schema() {
  // Built at run time because SecretSchema carries reserved fields that an
  // aggregate initialiser would have to spell out.
  static const std::string name = std::string(build::app_id) + ".DeviceToken";
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = name.c_str();
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    // Older versions set only the first two; entries of this version also
    // name the pairing's server and shop (see TokenKey).
    s.attributes[2] = {"api_base", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[3] = {"shop", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[4] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return schema;
}

using Failure = SecretServiceError;

// Whether an error means that no Secret Service can keep anything here: the
// session bus cannot be reached at all (a "disabled:" address, a socket that
// is gone or refuses), nothing on it provides the service or can be started
// to, or the service has no default collection to store into ("Object does
// not exist at path …/collection/login" from a gnome-keyring without a login
// keyring). A locked collection, a dismissed prompt or a call that timed out
// are not: that keyring is there and will answer later.
bool means_unusable(const GError* error) {
  if (error->domain == G_IO_ERROR) return error->code != G_IO_ERROR_TIMED_OUT && error->code != G_IO_ERROR_CANCELLED;
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_BAD_ADDRESS:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_UNKNOWN_METHOD:
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
      case G_DBUS_ERROR_UNKNOWN_INTERFACE:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
      case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
        return true;
      default:
        return false;
    }
  }
  return error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT;
}

// The text and kind of a GError, which is then freed.
Failure take_error(GError* error, const char* fallback) {
  if (error == nullptr) return Failure{Failure::Kind::refused, fallback};
  Failure failure{means_unusable(error) ? Failure::Kind::unusable : Failure::Kind::refused,
                  error->message != nullptr ? error->message : fallback};
  g_error_free(error);
  return failure;
}

Failure refused(std::string text) { return Failure{Failure::Kind::refused, std::move(text)}; }

// Runs a Secret Service call, and once more on a fresh connection when it
// found the service unusable. libsecret keeps one connection and one session
// with the service for the whole process: after a keyring daemon has gone
// away and another one has started (a session whose keyring came up late, a
// daemon restarted), every call on the old session fails ("The session
// wrapping the secret does not exist") until that connection is dropped.
template <class F>
auto on_fresh_connection_if_unusable(F call) -> decltype(call()) {
  auto result = call();
  if (result || result.error().kind != Failure::Kind::unusable) return result;
  secret_service_disconnect();
  return call();
}

// D-Bus strings must be UTF-8 without NUL; GLib aborts the call (or worse)
// on anything else, and a NUL would silently cut the value short.
bool usable(std::string_view s) { return is_valid_utf8(s) && s.find('\0') == std::string_view::npos; }

std::expected<void, Failure> check_key(const TokenKey& key) {
  if (!usable(key.service) || !usable(key.device_id) || !usable(key.api_base) || !usable(key.shop))
    return std::unexpected(refused("the entry name is not valid text for the credential store"));
  return {};
}

std::expected<void, Failure> check_args(std::string_view service, std::string_view account) {
  if (!usable(service) || !usable(account))
    return std::unexpected(refused("the entry name is not valid text for the credential store"));
  return {};
}

struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

Attributes full_attributes(const TokenKey& key) {
  return Attributes(secret_attributes_build(&token_schema(), "service", key.service.c_str(), "account",
                                            key.device_id.c_str(), "api_base", key.api_base.c_str(), "shop",
                                            key.shop.c_str(), nullptr));
}

Attributes device_attributes(const std::string& service, const std::string& device_id) {
  return Attributes(
      secret_attributes_build(&token_schema(), "service", service.c_str(), "account", device_id.c_str(), nullptr));
}

struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// The items whose attributes include `attributes`, unlocked where the keyring
// lets us (a desktop keyring asks the user). Their secrets are loaded.
std::expected<void, Failure> search(GHashTable* attributes, ItemList& out) {
  GError* error = nullptr;
  const auto flags =
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
  out.items = secret_service_search_sync(nullptr, &token_schema(), attributes, flags, nullptr, &error);
  if (error != nullptr) return std::unexpected(take_error(error, "the credential store could not be searched"));
  return {};
}

// An item written by an older version, which recorded no API base.
bool is_legacy(SecretItem* item) {
  GHashTable* attrs = secret_item_get_attributes(item);
  const bool legacy = attrs == nullptr || g_hash_table_lookup(attrs, "api_base") == nullptr;
  if (attrs != nullptr) g_hash_table_unref(attrs);
  return legacy;
}

// The secret of the first matching item. An item that stays locked is an
// error: the token is there, the keyring only will not give it yet.
std::expected<std::optional<std::string>, Failure> first_secret(const ItemList& list, bool legacy_only) {
  bool locked = false;
  for (GList* l = list.items; l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (legacy_only && !is_legacy(item)) continue;
    if (secret_item_get_locked(item)) {
      locked = true;
      continue;
    }
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) {
      // The search loads secrets in one batch; an item it could not load
      // (one created a moment ago by another client) is asked for alone.
      GError* error = nullptr;
      if (secret_item_load_secret_sync(item, nullptr, &error)) value = secret_item_get_secret(item);
      if (error != nullptr) g_error_free(error);
    }
    if (value == nullptr) {
      locked = true;
      continue;
    }
    std::string text(secret_value_get_text(value) != nullptr ? secret_value_get_text(value) : "");
    secret_value_unref(value);
    return std::optional<std::string>{std::move(text)};
  }
  if (locked) return std::unexpected(refused("the keyring is locked"));
  return std::optional<std::string>{};
}

}  // namespace

std::expected<std::optional<std::string>, SecretServiceError> SecretServiceStore::lookup(const TokenKey& key) {
  return on_fresh_connection_if_unusable([&]() -> std::expected<std::optional<std::string>, Failure> {
    if (auto ok = check_key(key); !ok) return std::unexpected(ok.error());
    auto attributes = full_attributes(key);
    ItemList list;
    if (auto found = search(attributes.get(), list); !found) return std::unexpected(found.error());
    return first_secret(list, false);
  });
}

std::expected<void, SecretServiceError> SecretServiceStore::save(const TokenKey& key, std::string_view secret) {
  return on_fresh_connection_if_unusable([&]() -> std::expected<void, Failure> {
    if (auto ok = check_key(key); !ok) return ok;
    if (!usable(secret)) return std::unexpected(refused("the token is not valid text for the credential store"));
    const std::string value(secret);
    const std::string label = "Crateblossom Print device token (" + key.shop + ", " + key.device_id + ")";
    auto attributes = full_attributes(key);
    GError* error = nullptr;
    // Replaces an item with exactly these attributes; an older version's item
    // (fewer attributes) is a different item and stays until moved over.
    const gboolean stored = secret_password_storev_sync(&token_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                        label.c_str(), value.c_str(), nullptr, &error);
    if (!stored || error != nullptr)
      return std::unexpected(take_error(error, "the credential store refused the token"));
    return {};
  });
}

std::expected<void, SecretServiceError> SecretServiceStore::erase(const TokenKey& key) {
  return on_fresh_connection_if_unusable([&]() -> std::expected<void, Failure> {
    if (auto ok = check_key(key); !ok) return ok;
    auto attributes = full_attributes(key);
    GError* error = nullptr;
    // FALSE without an error only means there was nothing to delete. Only items
    // carrying all four attributes match, so another store's entry under the
    // same device id is never touched.
    secret_password_clearv_sync(&token_schema(), attributes.get(), nullptr, &error);
    if (error != nullptr) return std::unexpected(take_error(error, "the credential store could not delete the entry"));
    return {};
  });
}

std::expected<std::optional<std::string>, SecretServiceError> SecretServiceStore::lookup_legacy(
    std::string_view service, std::string_view device_id) {
  return on_fresh_connection_if_unusable([&]() -> std::expected<std::optional<std::string>, Failure> {
    if (auto ok = check_args(service, device_id); !ok) return std::unexpected(ok.error());
    auto attributes = device_attributes(std::string(service), std::string(device_id));
    ItemList list;
    if (auto found = search(attributes.get(), list); !found) return std::unexpected(found.error());
    return first_secret(list, true);
  });
}

std::expected<void, SecretServiceError> SecretServiceStore::erase_legacy(std::string_view service,
                                                                         std::string_view device_id) {
  return on_fresh_connection_if_unusable([&]() -> std::expected<void, Failure> {
    if (auto ok = check_args(service, device_id); !ok) return ok;
    auto attributes = device_attributes(std::string(service), std::string(device_id));
    ItemList list;
    if (auto found = search(attributes.get(), list); !found) return found;
    for (GList* l = list.items; l != nullptr; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (!is_legacy(item)) continue;
      GError* error = nullptr;
      secret_item_delete_sync(item, nullptr, &error);
      if (error != nullptr)
        return std::unexpected(take_error(error, "the credential store could not delete the entry"));
    }
    return {};
  });
}

std::expected<std::optional<std::string>, std::string> SecretServiceStore::get(const TokenKey& key) {
  return with_error_text(lookup(key));
}

std::expected<void, std::string> SecretServiceStore::set(const TokenKey& key, std::string_view secret) {
  return with_error_text(save(key, secret));
}

std::expected<void, std::string> SecretServiceStore::remove(const TokenKey& key) { return with_error_text(erase(key)); }

std::expected<std::optional<std::string>, std::string> SecretServiceStore::get_legacy(std::string_view service,
                                                                                      std::string_view device_id) {
  return with_error_text(lookup_legacy(service, device_id));
}

std::expected<void, std::string> SecretServiceStore::remove_legacy(std::string_view service,
                                                                   std::string_view device_id) {
  return with_error_text(erase_legacy(service, device_id));
}

}  // namespace agent_core
