// The Secret Service is not reachable at all: token operations must report
// or fall back, never hang or crash, and the system store keeps tokens in
// files.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "core/credentials.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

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

// A session bus address that cannot be used (a variable left over in tmux or
// an ssh session): the system store keeps tokens in files instead of failing
// every pairing, reads them back and removes them on unpairing.
struct Address {
  const char* why;
  std::string (*make)(const std::filesystem::path& dir);
  const char* reason;  // what the log gives as the reason
};

void PrintTo(const Address& a, std::ostream* os) { *os << a.why; }

class UnusableBusAddress : public testing::TestWithParam<Address> {
 protected:
  void TearDown() override { ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/cb-no-bus", 1); }
  test_support::TempDir tmp;
};

TEST_P(UnusableBusAddress, TokensGoToFilesAndAreFoundAndRemovedThere) {
  test_support::AppLogCapture log;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", GetParam().make(tmp.path()).c_str(), 1);
  ASSERT_TRUE(session_bus_reachable()) << "the address is set, so it is tried";
  auto system = make_system_credential_store(tmp.path() / "state");
  const auto stored = store_token(*system, key, "cbd_server");
  ASSERT_TRUE(stored) << stored.error();
  TokenFileStore files(tmp.path() / "state" / "tokens");
  EXPECT_EQ(files.get(key).value(), "cbd_server");

  const Pairing p{.api_base = "https://a", .device_id = "dev-1", .shop = "s.myshopify.com"};
  const auto loaded = load_token(*system, "com.crateblossom.printagent", p);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : loaded.error());
  EXPECT_EQ((*loaded)->token, "cbd_server");
  EXPECT_EQ((*loaded)->source, TokenSource::store);

  delete_token(*system, key);
  EXPECT_FALSE(std::filesystem::exists(files.file_of(key)));
  EXPECT_EQ(log.count("the Secret Service cannot keep device tokens here"), 1u) << log.text();
  EXPECT_NE(log.text().find(GetParam().reason), std::string::npos) << log.text();
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, UnusableBusAddress,
    testing::Values(Address{"disabled", [](const std::filesystem::path&) { return std::string("disabled:"); },
                            "Unknown or unsupported transport"},
                    Address{"a socket path that does not exist",
                            [](const std::filesystem::path& dir) { return "unix:path=" + (dir / "gone").string(); },
                            "No such file or directory"},
                    Address{"a stale socket nobody listens on",
                            [](const std::filesystem::path& dir) {
                              const auto path = dir / "stale-bus";
                              const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                              sockaddr_un addr{};
                              addr.sun_family = AF_UNIX;
                              std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
                              (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
                              ::close(fd);
                              return "unix:path=" + path.string();
                            },
                            "Connection refused"}),
    [](const auto& info) { return std::to_string(info.index); });

}  // namespace
