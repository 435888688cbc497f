// Runs against a real gnome-keyring Secret Service on a private bus
// (tests/support/with-keyring).

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "build_info.hpp"
#include "core/credentials.hpp"

using namespace agent_core;

namespace {

// Each test uses its own service name so the tests cannot see each other's items.
std::string test_service() {
  // gtest reports a current test only while one is being set up or run, so this must not be called
  // from a static initializer. The suite name is left out, so test names must stay distinct across
  // suites sharing a keyring.
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  return std::string(build::app_id) + ".test." + info->name();
}

// What another Secret Service client (secret-tool) sees for the entry, so the
// test checks the keyring itself and not something cached in this process.
std::string secret_tool(const std::string& args) {
  // The arguments go through the shell, so callers quote whatever might be split. Only standard
  // output is returned: a lookup that finds nothing gives an empty string.
  const std::string cmd = "secret-tool " + args + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  // A text no test expects, so a failed popen cannot pass for the empty string that stands for a
  // deleted entry.
  if (p == nullptr) return "<popen failed>";
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The device id comes second here but last in TokenKey, so that tests can leave the server and
// shop at their defaults and vary one at a time.
TokenKey key(const std::string& service, std::string device_id, std::string api_base = "https://a.test",
             std::string shop = "s.myshopify.com") {
  return TokenKey{service, std::move(api_base), std::move(shop), std::move(device_id)};
}

// The store's answer as one comparable text.
std::string lookup(CredentialStore& store, const TokenKey& k) {
  const auto got = store.get(k);
  // The outer result says whether the store could answer, the inner optional whether an entry
  // exists. Tagging both cases keeps an error from comparing equal to a missing entry.
  if (!got) return "<error: " + got.error() + ">";
  return *got ? **got : "<no entry>";
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The item schema this agent has always used.
const std::string schema = std::string(build::app_id) + ".DeviceToken";

// Runs a D-Bus method of the keyring daemon through dbus-send.
int dbus(const std::string& args) {
  // With --print-reply dbus-send waits for the answer, so 0 means the daemon has carried out the
  // call and later steps can rely on it.
  return std::system(
      ("dbus-send --session --print-reply --dest=org.freedesktop.secrets " + args + " >/dev/null 2>&1").c_str());
}

class SecretService : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test touches a keyring
    // without a session bus address.
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run this test under tests/support/with-keyring";
  }
  SecretServiceStore store;
  const std::string service = test_service();
};

TEST_F(SecretService, StoresReadsBackReplacesAndDeletes) {
  ASSERT_EQ(lookup(store, key(service, "dev-1")), "<no entry>") << "starts empty";

  const auto stored = store_token(store, key(service, "dev-1"), "cbd_first");
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(lookup(store, key(service, "dev-1")), "cbd_first");
  // Secret Service lookups match on a subset of attributes, so service and account alone find an
  // item that also carries a server and shop.
  EXPECT_EQ(secret_tool("lookup service '" + service + "' account dev-1"), "cbd_first");

  ASSERT_TRUE(store_token(store, key(service, "dev-1"), "cbd_second"));
  EXPECT_EQ(lookup(store, key(service, "dev-1")), "cbd_second");
  // --all lists every match instead of the first, so an item left beside the new one would show up
  // here.
  const std::string items = secret_tool("search --all service '" + service + "' account dev-1");
  EXPECT_EQ(items.find("secret = cbd_first"), std::string::npos) << "replaced, not added beside:\n" << items;
  EXPECT_NE(items.find("label = Crateblossom Print device token (s.myshopify.com, dev-1)"), std::string::npos) << items;
  EXPECT_EQ(secret_tool("lookup service '" + service + "' account dev-1 api_base https://a.test shop s.myshopify.com"),
            "cbd_second")
      << "the entry names its server and shop";

  delete_token(store, key(service, "dev-1"));
  EXPECT_EQ(lookup(store, key(service, "dev-1")), "<no entry>");
  EXPECT_EQ(secret_tool("lookup service '" + service + "' account dev-1"), "");
}

TEST_F(SecretService, MissingEntryIsNoEntryNotAnError) {
  const auto got = store.get(key(service, "never-stored"));
  // Success with an empty optional is the contract for a missing entry; the value may be read only
  // after this check.
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, std::nullopt);
  EXPECT_TRUE(store.remove(key(service, "never-stored"))) << "deleting nothing is fine";
}

TEST_F(SecretService, TwoStoresWithTheSameDeviceIdKeepTheirOwnTokens) {
  const auto a = key(service, "dev-same", "https://a.test", "a.myshopify.com");
  const auto b = key(service, "dev-same", "https://b.test", "b.myshopify.com");
  // B is stored first so that A's write would overwrite it if the server and shop were not part of
  // the identity; B would then read back as cbd_a.
  ASSERT_TRUE(store_token(store, b, "cbd_b"));
  ASSERT_TRUE(store_token(store, a, "cbd_a"));
  EXPECT_EQ(lookup(store, b), "cbd_b") << "storing A's token left B's alone";
  EXPECT_EQ(lookup(store, a), "cbd_a");
  delete_token(store, b);
  EXPECT_EQ(lookup(store, b), "<no entry>");
  EXPECT_EQ(lookup(store, a), "cbd_a") << "deleting B's entry left A's alone";
}

TEST_F(SecretService, AnOlderVersionsEntryIsFoundAndMovedOver) {
  // Stored the way an older version did: service and account only.
  ASSERT_EQ(std::system(("printf %s cbd_old | secret-tool store --label=old xdg:schema " + schema + " service " +
                         quoted(service) + " account dev-old")
                            .c_str()),
            0);
  const Pairing p{.api_base = "https://a.test", .device_id = "dev-old", .shop = "s.myshopify.com"};
  // Without a fourth argument load_token also considers the older entry. The move happens inside
  // this call, as the test itself never stores the token under the full identity.
  auto loaded = load_token(store, service, p);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : loaded.error());
  EXPECT_EQ((*loaded)->token, "cbd_old");
  EXPECT_EQ((*loaded)->source, TokenSource::legacy_entry);
  EXPECT_EQ(lookup(store, token_key(service, p)), "cbd_old") << "now under the full identity";
  EXPECT_EQ(store.get_legacy(service, "dev-old").value(), std::nullopt) << "the older entry went";
  const std::string items = secret_tool("search --all service '" + service + "' account dev-old");
  EXPECT_EQ(items.find("label = old"), std::string::npos) << items;

  // Another store with the same id must not be handed an older entry.
  ASSERT_EQ(std::system(("printf %s cbd_old2 | secret-tool store --label=old xdg:schema " + schema + " service " +
                         quoted(service) + " account dev-old2")
                            .c_str()),
            0);
  const Pairing q{.api_base = "https://a.test", .device_id = "dev-old2", .shop = "s.myshopify.com"};
  auto ignored = load_token(store, service, q, LegacyEntry::ignore);
  // Ignoring an older entry is still a successful load that found nothing, not an error.
  ASSERT_TRUE(ignored);
  EXPECT_EQ(*ignored, std::nullopt);
  EXPECT_EQ(store.get_legacy(service, "dev-old2").value(), "cbd_old2") << "left where it was";
}

TEST_F(SecretService, ServicesAccountsServersAndShopsAreSeparate) {
  const std::string other = service + ".other";
  ASSERT_TRUE(store_token(store, key(service, "dev-3"), "cbd_mine"));
  // Each of these four lookups differs from the stored key in exactly one field, so a field
  // dropped from the match would return cbd_mine.
  EXPECT_EQ(lookup(store, key(other, "dev-3")), "<no entry>");
  EXPECT_EQ(lookup(store, key(service, "dev-4")), "<no entry>");
  EXPECT_EQ(lookup(store, key(service, "dev-3", "https://b.test")), "<no entry>");
  EXPECT_EQ(lookup(store, key(service, "dev-3", "https://a.test", "t.myshopify.com")), "<no entry>");

  ASSERT_TRUE(store_token(store, key(other, "dev-3"), "cbd_theirs"));
  EXPECT_EQ(lookup(store, key(service, "dev-3")), "cbd_mine");
  EXPECT_EQ(lookup(store, key(other, "dev-3")), "cbd_theirs");

  delete_token(store, key(other, "dev-3"));
  EXPECT_EQ(lookup(store, key(service, "dev-3")), "cbd_mine") << "deleting one left the other";
}

TEST_F(SecretService, NonAsciiTokenAndAccountRoundTrip) {
  // A hex escape runs on for as long as hex digits follow. Here each is followed by a letter
  // outside a-f, a dash, a backslash or the end; putting a digit or a-f there would need a split
  // literal.
  const std::string account = "g\xC3\xA9r\xC3\xA4t-\xE2\x9C\x93";
  const std::string token = "cbd_\xF0\x9F\x94\x91 with spaces";
  ASSERT_TRUE(store_token(store, key(service, account), token));
  EXPECT_EQ(lookup(store, key(service, account)), token);
}

TEST_F(SecretService, TextTheBusCannotCarryIsAnErrorNotACrash) {
  // D-Bus strings must be valid UTF-8 without NUL. The first sample ends in a lone lead byte; the
  // second needs its explicit length of 3, as construction from a plain pointer would stop at "a".
  for (std::string_view bad : {std::string_view("caf\xE9"), std::string_view("a\0b", 3)}) {
    // The bad text is tried as account, then as server, then as the token itself, since each
    // reaches the bus by its own argument.
    EXPECT_FALSE(store.set(key(service, std::string(bad)), "t"));
    EXPECT_FALSE(store.get(key(service, std::string(bad))));
    EXPECT_FALSE(store.set(key(service, "dev-5", std::string(bad)), "t"));
    EXPECT_FALSE(store.set(key(service, "dev-5"), bad));
  }
  // A cut-short account name must not have reached the keyring under "a".
  EXPECT_EQ(lookup(store, key(service, "a")), "<no entry>");
}

TEST_F(SecretService, SystemStoreIsTheSecretService) {
  auto system = make_system_credential_store();
  EXPECT_EQ(system->location(), "the Secret Service");
  // Written through the system store and read through the fixture's own SecretServiceStore, which
  // shows that both use the same entries.
  ASSERT_TRUE(store_token(*system, key(service, "dev-6"), "cbd_sys"));
  EXPECT_EQ(lookup(store, key(service, "dev-6")), "cbd_sys");
}

// Runs last in this file (gtest keeps file order): it locks the collection.
TEST_F(SecretService, ZzALockedKeyringIsAnErrorNotAMissingEntry) {
  // Stored before the lock, because the test needs an item that exists but cannot be read.
  ASSERT_TRUE(store_token(store, key(service, "dev-locked"), "cbd_locked"));
  ASSERT_EQ(dbus("/org/freedesktop/secrets org.freedesktop.Secret.Service.Lock "
                 "array:objpath:/org/freedesktop/secrets/collection/login"),
            0);
  const auto got = store.get(key(service, "dev-locked"));
  ASSERT_FALSE(got) << "a locked entry must not read as no entry";
  const Pairing p{.api_base = "https://a.test", .device_id = "dev-locked", .shop = "s.myshopify.com"};
  EXPECT_FALSE(load_token(store, service, p)) << "load_token reports it too";
  // Attributes can be searched while the collection is locked, so the store can still tell that
  // nothing matches this identity.
  const auto again = store.get(key(service, "never-there"));
  EXPECT_TRUE(again) << "an identity without any item is still simply missing: " << (again ? "" : again.error());
}

}  // namespace
