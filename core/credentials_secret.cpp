#include <libsecret/secret.h>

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
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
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

std::expected<void, std::string> check_args(std::string_view service, std::string_view account) {
  if (!usable(service) || !usable(account))
    return std::unexpected("the entry name is not valid text for the credential store");
  return {};
}

}  // namespace

std::expected<std::optional<std::string>, std::string> SecretServiceStore::get(std::string_view service,
                                                                               std::string_view account) {
  if (auto ok = check_args(service, account); !ok) return std::unexpected(ok.error());
  const std::string svc(service), acct(account);
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(&token_schema(), nullptr, &error, "service", svc.c_str(),
                                              "account", acct.c_str(), nullptr);
  if (error != nullptr) {
    if (secret != nullptr) secret_password_free(secret);
    return std::unexpected(take_error(error, "the credential store could not be read"));
  }
  if (secret == nullptr) return std::optional<std::string>{};
  std::string value(secret);
  // Wipes libsecret's copy of the token before freeing it.
  secret_password_free(secret);
  return std::optional<std::string>{std::move(value)};
}

std::expected<void, std::string> SecretServiceStore::set(std::string_view service, std::string_view account,
                                                         std::string_view secret) {
  if (auto ok = check_args(service, account); !ok) return ok;
  if (!usable(secret)) return std::unexpected("the token is not valid text for the credential store");
  const std::string svc(service), acct(account), value(secret);
  const std::string label = "Crateblossom Print device token (" + acct + ")";
  GError* error = nullptr;
  const gboolean stored =
      secret_password_store_sync(&token_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                 nullptr, &error, "service", svc.c_str(), "account", acct.c_str(), nullptr);
  if (!stored || error != nullptr) return std::unexpected(take_error(error, "the credential store refused the token"));
  return {};
}

std::expected<void, std::string> SecretServiceStore::remove(std::string_view service, std::string_view account) {
  if (auto ok = check_args(service, account); !ok) return ok;
  const std::string svc(service), acct(account);
  GError* error = nullptr;
  // FALSE without an error only means there was nothing to delete.
  secret_password_clear_sync(&token_schema(), nullptr, &error, "service", svc.c_str(), "account", acct.c_str(),
                             nullptr);
  if (error != nullptr) return std::unexpected(take_error(error, "the credential store could not delete the entry"));
  return {};
}

std::unique_ptr<CredentialStore> make_system_credential_store() {
#if defined(__APPLE__)
#error "the macOS build uses the Keychain store, not this file"
#else
  return std::make_unique<SecretServiceStore>();
#endif
}

}  // namespace agent_core
