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

TEST_F(NoSecretService, StoreTokenReturnsTheErrorText) {
  const auto stored = store_token(store, "com.crateblossom.printagent", "dev-1", "cbd_x");
  ASSERT_FALSE(stored);
  EXPECT_FALSE(stored.error().empty());
  EXPECT_EQ(stored.error().find("cbd_x"), std::string::npos) << "the token never appears in an error";
}

TEST_F(NoSecretService, GetIsAnErrorAndLoadTokenFallsBack) {
  EXPECT_FALSE(store.get("com.crateblossom.printagent", "dev-1"));
  const Pairing p{.device_id = "dev-1", .token = "cbd_file"};
  EXPECT_EQ(load_token(store, "com.crateblossom.printagent", p), "cbd_file");
  EXPECT_EQ(load_token(store, "com.crateblossom.printagent", Pairing{.device_id = "dev-1"}), std::nullopt);
}

TEST_F(NoSecretService, DeleteTokenSwallowsTheError) {
  EXPECT_FALSE(store.remove("com.crateblossom.printagent", "dev-1"));
  delete_token(store, "com.crateblossom.printagent", "dev-1");
}

}  // namespace
