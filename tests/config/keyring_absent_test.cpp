// The Secret Service is not reachable at all: token operations must report
// or fall back, never hang or crash.

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/credentials.hpp"

using namespace agent_core;

namespace {

class NoSecretService : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A bus address that leads nowhere, set before libsecret first connects,
    // so GDBus neither finds a bus nor starts one of its own.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/cb-no-bus", 1);
  }
  SecretServiceStore store;
};

const TokenKey key{"com.crateblossom.printagent", "https://a", "s.myshopify.com", "dev-1"};

TEST_F(NoSecretService, StoreTokenReturnsTheErrorText) {
  const auto stored = store_token(store, key, "cbd_x");
  ASSERT_FALSE(stored);
  EXPECT_FALSE(stored.error().empty());
  EXPECT_EQ(stored.error().find("cbd_x"), std::string::npos) << "the token never appears in an error";
}

TEST_F(NoSecretService, GetIsAnErrorAndLoadTokenFallsBackOrReportsIt) {
  EXPECT_FALSE(store.get(key));
  const Pairing p{.api_base = "https://a", .device_id = "dev-1", .shop = "s.myshopify.com", .token = "cbd_file"};
  const auto from_file = load_token(store, "com.crateblossom.printagent", p);
  ASSERT_TRUE(from_file && *from_file);
  EXPECT_EQ((*from_file)->token, "cbd_file");
  const auto none = load_token(store, "com.crateblossom.printagent", Pairing{.device_id = "dev-1"});
  ASSERT_FALSE(none) << "an unreachable store is not a missing token";
  EXPECT_FALSE(none.error().empty());
}

TEST_F(NoSecretService, DeleteTokenSwallowsTheError) {
  EXPECT_FALSE(store.remove(key));
  delete_token(store, key);
}

}  // namespace
