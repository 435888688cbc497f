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

// The text of a GError, which is then freed.
std::string take_error(GError* error, const char* fallback) {
  if (error == nullptr) return fallback;
  std::string text = error->message != nullptr ? error->message : fallback;
  g_error_free(error);
  return text;
}

// D-Bus strings must be UTF-8 without NUL; GLib aborts the call (or worse)
// on anything else, and a NUL would silently cut the value short.
bool usable(std::string_view s) { return is_valid_utf8(s) && s.find('\0') == std::string_view::npos; }

std::expected<void, std::string> check_key(const TokenKey& key) {
  if (!usable(key.service) || !usable(key.device_id) || !usable(key.api_base) || !usable(key.shop))
    return std::unexpected("the entry name is not valid text for the credential store");
  return {};
}

std::expected<void, std::string> check_args(std::string_view service, std::string_view account) {
  if (!usable(service) || !usable(account))
    return std::unexpected("the entry name is not valid text for the credential store");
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
std::expected<void, std::string> search(GHashTable* attributes, ItemList& out) {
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
std::expected<std::optional<std::string>, std::string> first_secret(const ItemList& list, bool legacy_only) {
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
  if (locked) return std::unexpected(std::string("the keyring is locked"));
  return std::optional<std::string>{};
}

}  // namespace

std::expected<std::optional<std::string>, std::string> SecretServiceStore::get(const TokenKey& key) {
  if (auto ok = check_key(key); !ok) return std::unexpected(ok.error());
  auto attributes = full_attributes(key);
  ItemList list;
  if (auto found = search(attributes.get(), list); !found) return std::unexpected(found.error());
  return first_secret(list, false);
}

std::expected<void, std::string> SecretServiceStore::set(const TokenKey& key, std::string_view secret) {
  if (auto ok = check_key(key); !ok) return ok;
  if (!usable(secret)) return std::unexpected("the token is not valid text for the credential store");
  const std::string value(secret);
  const std::string label = "Crateblossom Print device token (" + key.shop + ", " + key.device_id + ")";
  auto attributes = full_attributes(key);
  GError* error = nullptr;
  // Replaces an item with exactly these attributes; an older version's item
  // (fewer attributes) is a different item and stays until moved over.
  const gboolean stored = secret_password_storev_sync(&token_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                      label.c_str(), value.c_str(), nullptr, &error);
  if (!stored || error != nullptr) return std::unexpected(take_error(error, "the credential store refused the token"));
  return {};
}

std::expected<void, std::string> SecretServiceStore::remove(const TokenKey& key) {
  if (auto ok = check_key(key); !ok) return ok;
  auto attributes = full_attributes(key);
  GError* error = nullptr;
  // FALSE without an error only means there was nothing to delete. Only items
  // carrying all four attributes match, so another store's entry under the
  // same device id is never touched.
  secret_password_clearv_sync(&token_schema(), attributes.get(), nullptr, &error);
  if (error != nullptr) return std::unexpected(take_error(error, "the credential store could not delete the entry"));
  return {};
}

std::expected<std::optional<std::string>, std::string> SecretServiceStore::get_legacy(std::string_view service,
                                                                                      std::string_view device_id) {
  if (auto ok = check_args(service, device_id); !ok) return std::unexpected(ok.error());
  auto attributes = device_attributes(std::string(service), std::string(device_id));
  ItemList list;
  if (auto found = search(attributes.get(), list); !found) return std::unexpected(found.error());
  return first_secret(list, true);
}

std::expected<void, std::string> SecretServiceStore::remove_legacy(std::string_view service,
                                                                   std::string_view device_id) {
  if (auto ok = check_args(service, device_id); !ok) return ok;
  auto attributes = device_attributes(std::string(service), std::string(device_id));
  ItemList list;
  if (auto found = search(attributes.get(), list); !found) return found;
  for (GList* l = list.items; l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (!is_legacy(item)) continue;
    GError* error = nullptr;
    secret_item_delete_sync(item, nullptr, &error);
    if (error != nullptr) return std::unexpected(take_error(error, "the credential store could not delete the entry"));
  }
  return {};
}

}  // namespace agent_core
