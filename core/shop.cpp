#include "core/shop.hpp"

#include "build_info.hpp"
#include "core/text.hpp"

namespace agent_core {

namespace {

using build::admin_host;
using build::shop_suffix;

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A store name as the platform hands them out: lower-case ASCII letters,
// digits and '-', not starting with '-'.
bool is_valid_store_name(std::string_view name) {
  if (name.empty() || !is_lower_or_digit(name.front())) return false;
  for (char c : name.substr(1))
    if (!is_lower_or_digit(c) && c != '-') return false;
  return true;
}

std::string with_suffix(std::string_view name) { return std::string(name) + std::string(shop_suffix); }

std::string empty_message() { return "Enter your store's address, e.g. myshop" + std::string(shop_suffix) + "."; }

std::string admin_without_store_message() {
  return "That " + std::string(admin_host) +
         " link has no store in it. Copy the URL from your browser while inside the store's admin, "
         "or enter myshop" +
         std::string(shop_suffix) + ".";
}

std::string invalid_shop_domain_message(std::string_view host) {
  return "\"" + std::string(host) + "\" is not a valid " + std::string(shop_suffix) + " address.";
}

std::string not_a_store_message(std::string_view typed) {
  const std::string suffix(shop_suffix);
  return "\"" + std::string(typed) + "\" doesn't look like a Shopify store address. Enter the store's " + suffix +
         " address (e.g. myshop" + suffix + ") or its " + std::string(admin_host) +
         " URL. A custom storefront domain won't work.";
}

// Where a host or path segment ends: at the first '/', '?' or '#'.
std::size_t segment_end(std::string_view s) {
  const std::size_t end = s.find_first_of("/?#");
  return end == std::string_view::npos ? s.size() : end;
}

}  // namespace

std::expected<std::string, std::string> normalize_shop(std::string_view typed) {
  // Text from outside is not trusted to be UTF-8; quoting it back in a message
  // must still give valid text.
  const std::string decoded = is_valid_utf8(typed) ? std::string(typed) : utf8_lossy(typed);
  const std::string_view t = trim(decoded);
  if (t.empty()) return std::unexpected(empty_message());

  // Only ASCII letters are folded, so a look-alike letter from another script
  // can never turn into a valid store name.
  std::string s(t);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

  std::string_view rest = s;
  if (rest.starts_with("https://"))
    rest.remove_prefix(8);
  else if (rest.starts_with("http://"))
    rest.remove_prefix(7);

  const std::size_t host_end = segment_end(rest);
  const std::string_view host = rest.substr(0, host_end);
  const std::string_view after_host = rest.substr(host_end);

  if (host == admin_host) {
    constexpr std::string_view store_prefix = "/store/";
    if (after_host.starts_with(store_prefix)) {
      std::string_view name = after_host.substr(store_prefix.size());
      name = name.substr(0, segment_end(name));
      if (is_valid_store_name(name)) return with_suffix(name);
    }
    return std::unexpected(admin_without_store_message());
  }

  if (host.ends_with(shop_suffix)) {
    const std::string_view name = host.substr(0, host.size() - shop_suffix.size());
    if (is_valid_store_name(name)) return with_suffix(name);
    return std::unexpected(invalid_shop_domain_message(host));
  }

  // A bare name must stand alone: "myshop/" could be the start of anything.
  if (is_valid_store_name(host) && after_host.empty()) return with_suffix(host);

  return std::unexpected(not_a_store_message(t));
}

}  // namespace agent_core
