// The shop address rule applied to whatever a merchant typed.
//
// Properties: an accepted address is "<store name><shop suffix>" with a valid
// store name, and it (and its https URL) normalizes to itself; every message is
// valid UTF-8, because it quotes the typed text back.

#include <cstddef>
#include <cstdint>
#include <string>

#include "build_info.hpp"
#include "core/shop.hpp"
#include "core/text.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using agent_core::normalize_shop;
  const std::string_view typed = fuzz::as_text(data, size);
  const std::string_view suffix = agent_core::build::shop_suffix;

  auto shop = normalize_shop(typed);
  if (!shop) {
    FUZZ_CHECK(!shop.error().empty());
    FUZZ_CHECK(agent_core::is_valid_utf8(shop.error()));
    return 0;
  }
  FUZZ_CHECK(shop->ends_with(suffix));
  const std::string_view name = std::string_view(*shop).substr(0, shop->size() - suffix.size());
  FUZZ_CHECK(!name.empty() && name.front() != '-');
  for (const char c : name) FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');

  auto again = normalize_shop(*shop);
  FUZZ_CHECK(again.has_value() && *again == *shop);
  auto as_url = normalize_shop("https://" + *shop + "/admin");
  FUZZ_CHECK(as_url.has_value() && *as_url == *shop);
  auto bare = normalize_shop(name);
  FUZZ_CHECK(bare.has_value() && *bare == *shop);
  return 0;
}
