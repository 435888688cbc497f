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
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  return std::string(build::app_id) + ".test." + info->name();
}

// What another Secret Service client (secret-tool) sees for the entry, so the
// test checks the keyring itself and not something cached in this process.
std::string secret_tool(const std::string& args) {
  const std::string cmd = "secret-tool " + args + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "<popen failed>";
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The store's answer as one comparable text.
std::string lookup(CredentialStore& store, const std::string& service, std::string_view account) {
  const auto got = store.get(service, account);
  if (!got) return "<error: " + got.error() + ">";
  return *got ? **got : "<no entry>";
}

class SecretService : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run this test under tests/support/with-keyring";
  }
  SecretServiceStore store;
  const std::string service = test_service();
};

TEST_F(SecretService, StoresReadsBackReplacesAndDeletes) {
  ASSERT_EQ(lookup(store, service, "dev-1"), "<no entry>") << "starts empty";

  const auto stored = store_token(store, service, "dev-1", "cbd_first");
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(lookup(store, service, "dev-1"), "cbd_first");
  EXPECT_EQ(secret_tool("lookup service '" + service + "' account dev-1"), "cbd_first");

  ASSERT_TRUE(store_token(store, service, "dev-1", "cbd_second"));
  EXPECT_EQ(lookup(store, service, "dev-1"), "cbd_second");
  const std::string items = secret_tool("search --all service '" + service + "' account dev-1");
  EXPECT_EQ(items.find("secret = cbd_first"), std::string::npos) << "replaced, not added beside:\n" << items;
  EXPECT_NE(items.find("label = Crateblossom Print device token (dev-1)"), std::string::npos) << items;

  delete_token(store, service, "dev-1");
  EXPECT_EQ(lookup(store, service, "dev-1"), "<no entry>");
  EXPECT_EQ(secret_tool("lookup service '" + service + "' account dev-1"), "");
}

TEST_F(SecretService, MissingEntryIsNoEntryNotAnError) {
  const auto got = store.get(service, "never-stored");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, std::nullopt);
  EXPECT_TRUE(store.remove(service, "never-stored")) << "deleting nothing is fine";
}

TEST_F(SecretService, LoadTokenPrefersTheKeyringAndFallsBackToTheRecord) {
  Pairing p{.api_base = "https://a", .device_id = "dev-2", .shop = "s", .device_name = "n", .token = "cbd_file"};
  EXPECT_EQ(load_token(store, service, p), "cbd_file") << "no entry: the record's token";
  p.token.reset();
  EXPECT_EQ(load_token(store, service, p), std::nullopt) << "no entry and no record token";

  ASSERT_TRUE(store_token(store, service, "dev-2", "cbd_keyring"));
  EXPECT_EQ(load_token(store, service, p), "cbd_keyring");
  p.token = "cbd_file";
  EXPECT_EQ(load_token(store, service, p), "cbd_keyring") << "the keyring wins over the record";
}

TEST_F(SecretService, ServicesAndAccountsAreSeparate) {
  const std::string other = service + ".other";
  ASSERT_TRUE(store_token(store, service, "dev-3", "cbd_mine"));
  EXPECT_EQ(lookup(store, other, "dev-3"), "<no entry>");
  EXPECT_EQ(lookup(store, service, "dev-4"), "<no entry>");

  ASSERT_TRUE(store_token(store, other, "dev-3", "cbd_theirs"));
  EXPECT_EQ(lookup(store, service, "dev-3"), "cbd_mine");
  EXPECT_EQ(lookup(store, other, "dev-3"), "cbd_theirs");

  delete_token(store, other, "dev-3");
  EXPECT_EQ(lookup(store, service, "dev-3"), "cbd_mine") << "deleting one left the other";
}

TEST_F(SecretService, NonAsciiTokenAndAccountRoundTrip) {
  const std::string account = "g\xC3\xA9r\xC3\xA4t-\xE2\x9C\x93";
  const std::string token = "cbd_\xF0\x9F\x94\x91 with spaces";
  ASSERT_TRUE(store_token(store, service, account, token));
  EXPECT_EQ(lookup(store, service, account), token);
}

TEST_F(SecretService, TextTheBusCannotCarryIsAnErrorNotACrash) {
  for (std::string_view bad : {std::string_view("caf\xE9"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(store.set(service, bad, "t"));
    EXPECT_FALSE(store.get(service, bad));
    EXPECT_FALSE(store.set(service, "dev-5", bad));
  }
  // A cut-short account name must not have reached the keyring under "a".
  EXPECT_EQ(lookup(store, service, "a"), "<no entry>");
}

TEST_F(SecretService, SystemStoreIsTheSecretService) {
  auto system = make_system_credential_store();
  ASSERT_TRUE(store_token(*system, service, "dev-6", "cbd_sys"));
  EXPECT_EQ(lookup(store, service, "dev-6"), "cbd_sys");
}

}  // namespace
