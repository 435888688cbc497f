#include "core/credentials.hpp"

#include <gtest/gtest.h>

using namespace agent_core;

namespace {

constexpr std::string_view service = "com.crateblossom.printagent";

Pairing record(std::string device_id, std::optional<std::string> token) {
  return Pairing{.api_base = "https://a", .device_id = std::move(device_id), .shop = "s", .device_name = "n",
                 .token = std::move(token)};
}

struct LoadTokenCase {
  const char* why;
  std::optional<std::string> entry;       // the store's entry for "d1", if any
  std::optional<std::string> get_error;   // the store's get fails with this
  std::optional<std::string> file_token;  // the token kept in the pairing record
  std::optional<std::string> expected;
};

void PrintTo(const LoadTokenCase& k, std::ostream* os) { *os << k.why; }

class LoadToken : public testing::TestWithParam<LoadTokenCase> {};

TEST_P(LoadToken, PrefersTheStoreThenTheRecordsToken) {
  const LoadTokenCase& k = GetParam();
  MemoryCredentialStore store;
  if (k.entry) {
    ASSERT_TRUE(store.set(service, "d1", *k.entry));
  }
  // An entry for another device and one under another service must never leak in.
  ASSERT_TRUE(store.set(service, "d2", "cbd_other_device"));
  ASSERT_TRUE(store.set("other.service", "d1", "cbd_other_service"));
  store.fail_get(k.get_error);
  EXPECT_EQ(load_token(store, service, record("d1", k.file_token)), k.expected) << k.why;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoadToken,
    testing::Values(
        LoadTokenCase{"entry present, no record token", "cbd_store", {}, {}, "cbd_store"},
        LoadTokenCase{"entry present wins over the record token", "cbd_store", {}, "cbd_file", "cbd_store"},
        LoadTokenCase{"no entry falls back to the record token", {}, {}, "cbd_file", "cbd_file"},
        LoadTokenCase{"no entry and no record token gives nothing", {}, {}, {}, std::nullopt},
        LoadTokenCase{"a failing store falls back to the record token", "cbd_store",
                      "Cannot create an item in a locked collection", "cbd_file", "cbd_file"},
        LoadTokenCase{"a failing store and no record token gives nothing", "cbd_store", "access denied", {},
                      std::nullopt},
        LoadTokenCase{"an empty secret is still the store's answer", "", {}, "cbd_file", ""}));

TEST(StoreToken, CreatesThenReplacesTheEntry) {
  MemoryCredentialStore store;
  ASSERT_TRUE(store_token(store, service, "d1", "cbd_first"));
  EXPECT_EQ(store.peek(service, "d1"), "cbd_first");
  ASSERT_TRUE(store_token(store, service, "d1", "cbd_second"));
  EXPECT_EQ(store.peek(service, "d1"), "cbd_second");
  EXPECT_EQ(store.size(), 1u);
}

TEST(StoreToken, ReturnsTheStoresTextWhenItRefuses) {
  MemoryCredentialStore store;
  ASSERT_TRUE(store_token(store, service, "d1", "cbd_old"));
  store.fail_set("Cannot create an item in a locked collection");
  const auto stored = store_token(store, service, "d1", "cbd_new");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "Cannot create an item in a locked collection");
  EXPECT_EQ(store.peek(service, "d1"), "cbd_old");
}

TEST(DeleteToken, RemovesOnlyThatEntry) {
  MemoryCredentialStore store;
  ASSERT_TRUE(store.set(service, "d1", "a"));
  ASSERT_TRUE(store.set(service, "d2", "b"));
  ASSERT_TRUE(store.set("other.service", "d1", "c"));
  delete_token(store, service, "d1");
  EXPECT_EQ(store.peek(service, "d1"), std::nullopt);
  EXPECT_EQ(store.peek(service, "d2"), "b");
  EXPECT_EQ(store.peek("other.service", "d1"), "c");
}

TEST(DeleteToken, IgnoresAMissingEntryAndStoreErrors) {
  MemoryCredentialStore store;
  delete_token(store, service, "never-stored");
  ASSERT_TRUE(store.set(service, "d1", "a"));
  store.fail_remove("the keyring is locked");
  delete_token(store, service, "d1");
  EXPECT_EQ(store.peek(service, "d1"), "a") << "the refused delete left the entry";
}

}  // namespace
