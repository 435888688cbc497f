#pragma once

// Turns whatever a merchant typed as a shop address into the shop's canonical
// domain ("myshop.myshopify.com"), or into a message saying what is wrong.

#include <expected>
#include <string>
#include <string_view>

namespace agent_core {

// Accepts a bare store name, a shop domain (with or without scheme, path or
// query) and a store admin URL ("https://admin.shopify.com/store/<name>/...").
// The error is a complete sentence to show the merchant.
std::expected<std::string, std::string> normalize_shop(std::string_view typed);

}  // namespace agent_core
