// The Secret Service is not reachable at all: token operations must report
// or fall back, never hang or crash, and the system store keeps tokens in
// files.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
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

// What went wrong with one address, or nothing: run in a process of its own.
std::string tokens_go_to_files(const Address& address, const std::filesystem::path& dir) {
  test_support::AppLogCapture log;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.make(dir).c_str(), 1);
  if (!session_bus_reachable()) return "the address is set, yet the bus was not tried";
  auto system = make_system_credential_store(dir / "state");
  if (auto stored = store_token(*system, key, "cbd_server"); !stored) return "not stored: " + stored.error();
  TokenFileStore files(dir / "state" / "tokens");
  if (files.get(key) != std::optional<std::string>("cbd_server")) return "the token is not in its file";

  const Pairing p{.api_base = "https://a", .device_id = "dev-1", .shop = "s.myshopify.com"};
  const auto loaded = load_token(*system, "com.crateblossom.printagent", p);
  if (!loaded || !*loaded || (*loaded)->token != "cbd_server" || (*loaded)->source != TokenSource::store)
    return "not read back: " + (loaded ? std::string("none or another token") : loaded.error());

  delete_token(*system, key);
  if (std::filesystem::exists(files.file_of(key))) return "unpairing left the file";
  if (log.count("the Secret Service cannot keep device tokens here") != 1) return "not said once: " + log.text();
  if (log.text().find(address.reason) == std::string::npos) return "another reason in the log: " + log.text();
  return {};
}

class UnusableBusAddress : public testing::TestWithParam<Address> {
 protected:
  test_support::TempDir tmp;
};

// GDBus keeps a failed session-bus connection for as long as anything still
// holds it, so a second address in the same process may meet the first one's
// error. Each address is tried in a fresh process ("threadsafe" death tests
// run the test binary again for this test alone).
TEST_P(UnusableBusAddress, TokensGoToFilesAndAreFoundAndRemovedThere) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string problem = tokens_go_to_files(GetParam(), tmp.path());
        if (!problem.empty()) std::fprintf(stderr, "%s\n", problem.c_str());
        std::_Exit(problem.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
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
