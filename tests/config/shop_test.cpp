/*
 * Checks that normalize_shop turns typed text into a full .myshopify.com domain or into an exact
 * error message. Two tables of ShopCase rows feed one parameterized test, which calls the function
 * once per row and compares the whole result. The messages are spelled out here as literals, so a
 * change of wording in the function must be repeated here.
 */
#include "core/shop.hpp"

#include <gtest/gtest.h>

using namespace agent_core;

namespace {

const std::string S = ".myshopify.com";
const std::string A = "admin.shopify.com";

const std::string message1 = "Enter your store's address, e.g. myshop.myshopify.com.";
// Expected whenever the admin host is recognised but no valid store name follows "/store/": a
// missing name, an empty one, or an invalid one such as "-x".
const std::string message2 =
    "That admin.shopify.com link has no store in it. Copy the URL from your browser while inside the store's "
    "admin, or enter myshop.myshopify.com.";
std::string message3(const std::string& host) { return "\"" + host + "\" is not a valid .myshopify.com address."; }
// `t` is the whole input, trimmed but with its capitals and scheme kept: "  My Shop " is quoted as
// "My Shop". Invalid UTF-8 is the exception: the byte E9 in "caf\xE9" comes back as EF BF BD, the
// replacement character.
std::string message4(const std::string& t) {
  return "\"" + t +
         "\" doesn't look like a Shopify store address. Enter the store's .myshopify.com address (e.g. "
         "myshop.myshopify.com) or its admin.shopify.com URL. A custom storefront domain won't work.";
}

struct ShopCase {
  std::string typed;
  // Holds the full domain on success, not just the store name.
  std::expected<std::string, std::string> result;
  const char* why;
};

std::expected<std::string, std::string> ok(std::string s) { return s; }
// Value and error are both strings, so the std::unexpected wrapper is what makes this a failure; a
// plain return would give a success holding the message.
std::expected<std::string, std::string> err(std::string s) { return std::unexpected(std::move(s)); }

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ShopCase.
void PrintTo(const ShopCase& k, std::ostream* os) { *os << "'" << k.typed << "' (" << k.why << ")"; }

class NormalizeShop : public testing::TestWithParam<ShopCase> {};

TEST_P(NormalizeShop, GivesTheDomainOrTheMessage) {
  const ShopCase& k = GetParam();
  const auto got = normalize_shop(k.typed);
  // Equality also compares success with failure, so a domain never equals an error with the same
  // text. The error is read only when there is no value.
  EXPECT_EQ(got, k.result) << k.why << "\ntyped: '" << k.typed << "'\ngot: " << (got ? *got : got.error());
}

// Rows with the suffix but a bad name expect message3; text that is neither a shop domain, an
// admin URL nor a valid bare name expects message4.
INSTANTIATE_TEST_SUITE_P(
    Required, NormalizeShop,
    testing::Values(ShopCase{"  MyShop ", ok("myshop" + S), "trimmed and lower-cased"},
                    ShopCase{"myshop" + S + "/admin/orders", ok("myshop" + S), "path after a shop domain"},
                    ShopCase{"https://" + A + "/store/my-shop/orders?x=1", ok("my-shop" + S), "admin URL"},
                    ShopCase{A, err(message2), "admin host alone"},
                    ShopCase{A + "/store/", err(message2), "admin URL with an empty store"},
                    ShopCase{S, err(message3(S)), "suffix alone"},
                    ShopCase{"-shop" + S, err(message3("-shop" + S)), "name starting with '-'"},
                    ShopCase{"shop.example", err(message4("shop.example")), "custom domain"},
                    ShopCase{"myshop/", err(message4("myshop/")), "a bare name must stand alone"},
                    ShopCase{"my_shop", err(message4("my_shop")), "underscore"},
                    ShopCase{"http://", err(message4("http://")), "scheme only"},
                    ShopCase{"   ", err(message1), "only spaces"}));

INSTANTIATE_TEST_SUITE_P(
    More, NormalizeShop,
    testing::Values(
        ShopCase{"", err(message1), "empty"},
        ShopCase{"\t\n\u00a0\u3000\u2003", err(message1), "only Unicode white space"},
        ShopCase{"\u00a0myshop\u3000", ok("myshop" + S), "Unicode white space is trimmed"},
        ShopCase{"HTTPS://MyShop.MyShopify.COM/Admin", ok("myshop" + S), "upper-case scheme and domain"},
        ShopCase{"http://myshop" + S, ok("myshop" + S), "http scheme"},
        ShopCase{"myshop" + S + "?ref=1", ok("myshop" + S), "query after a shop domain"},
        ShopCase{"myshop" + S + "#x", ok("myshop" + S), "fragment after a shop domain"},
        ShopCase{"9shop", ok("9shop" + S), "leading digit"}, ShopCase{"a", ok("a" + S), "one letter"},
        ShopCase{"my-shop-", ok("my-shop-" + S), "trailing '-' is allowed"},
        ShopCase{"https://" + A + "/store/MyShop", ok("myshop" + S), "admin URL, capitals, nothing after"},
        ShopCase{A + "/store/shop#frag", ok("shop" + S), "admin URL ending at '#'"},
        ShopCase{A + "/store/shop?x", ok("shop" + S), "admin URL ending at '?'"},
        ShopCase{"https://" + A + "/store//orders", err(message2), "admin URL, empty name"},
        ShopCase{"https://" + A + "/store/-x", err(message2), "admin URL, invalid name"},
        ShopCase{"https://" + A + "/orders", err(message2), "admin URL without /store/"},
        ShopCase{"https://" + A + "/stores/x", err(message2), "admin URL with /stores/"},
        ShopCase{"https://" + A + "?store/x", err(message2), "admin host then a query"},
        ShopCase{"a.b" + S, err(message3("a.b" + S)), "dot in the name"},
        ShopCase{"https://My_Shop" + S + "/x", err(message3("my_shop" + S)), "quotes the lower-cased host"},
        ShopCase{"evil.com@shop" + S, err(message3("evil.com@shop" + S)), "user info before the host"},
        ShopCase{"myshop" + S + ":443", err(message4("myshop" + S + ":443")), "port after the domain"},
        ShopCase{"ftp://myshop", err(message4("ftp://myshop")), "other scheme"},
        ShopCase{"my shop", err(message4("my shop")), "inner space"},
        ShopCase{"  My Shop ", err(message4("My Shop")), "quotes the trimmed text as typed"},
        ShopCase{"myshop?x", err(message4("myshop?x")), "bare name with a query"},
        ShopCase{"M\u00dcnchen", err(message4("M\u00dcnchen")), "non-ASCII letter is not folded"},
        ShopCase{"\uff2d\uff39\uff33\uff28\uff2f\uff30", err(message4("\uff2d\uff39\uff33\uff28\uff2f\uff30")),
                 "full-width letters are not folded"},
        ShopCase{"shop\u212a", err(message4("shop\u212a")), "Kelvin sign is not an ASCII k"},
        ShopCase{"https://https://myshop", err(message4("https://https://myshop")), "only one scheme is removed"},
        ShopCase{"caf\xE9", err(message4("caf\xEF\xBF\xBD")), "invalid UTF-8 is quoted as valid text"}));

}  // namespace
