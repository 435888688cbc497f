// The credential store of a session that has a bus, against real parts: a
// real gnome-keyring that works, that is locked or that has no login
// collection, and a bus with no Secret Service at all (tests/support/
// with-keyring, its --later mode and KeyringDaemon). Where the Secret Service
// cannot keep a token, the token goes to the token files and is read back
// from there; where it is merely locked, nothing is written beside it.
//
// One program, run by CTest in several sessions; each suite needs its own:
//   WithKeyring.*        with-keyring (an unlocked login keyring)
//   NoLoginCollection.*  with-keyring, whose login collection the test deletes
//   NoSecretService.*    with-keyring --later (a bus on which nothing provides
//                        or can start a Secret Service until the test does)

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "build_info.hpp"
#include "core/credentials.hpp"
#include "tests/support/keyring_daemon.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

using namespace agent_core;

namespace {

std::string test_service() {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  return std::string(build::app_id) + ".test." + info->test_suite_name() + "." + info->name();
}

// What another Secret Service client sees for the identity ("" for nothing).
std::string keyring_entry(const TokenKey& k) {
  const std::string cmd = "secret-tool lookup service '" + k.service + "' account '" + k.device_id + "' api_base '" +
                          k.api_base + "' shop '" + k.shop + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "<popen failed>";
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

int dbus(const std::string& args) {
  return std::system(
      ("dbus-send --session --print-reply --dest=org.freedesktop.secrets " + args + " >/dev/null 2>&1").c_str());
}

// The store's answer as one comparable text.
std::string lookup(CredentialStore& store, const TokenKey& k) {
  const auto got = store.get(k);
  if (!got) return "<error: " + got.error() + ">";
  return *got ? **got : "<no entry>";
}

const char* fallback_note = "the Secret Service cannot keep device tokens here";

class Session : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run this test under tests/support/with-keyring";
  }
  TokenKey key(std::string device_id) {
    return TokenKey{service, "https://a.test", "s.myshopify.com", std::move(device_id)};
  }

  test_support::TempDir tmp;
  const std::filesystem::path tokens = tmp.path() / "state" / "tokens";
  const std::string service = test_service();
  test_support::AppLogCapture log;
};

// --- an unlocked keyring -------------------------------------------------------

class WithKeyring : public Session {};

TEST_F(WithKeyring, TokensGoToTheKeyringAndNoFileIsWritten) {
  auto store = make_system_credential_store(tmp.path() / "state");
  ASSERT_TRUE(store_token(*store, key("dev-1"), "cbd_one"));
  EXPECT_EQ(keyring_entry(key("dev-1")), "cbd_one");
  EXPECT_FALSE(std::filesystem::exists(tokens)) << "nothing beside the keyring";
  EXPECT_EQ(lookup(*store, key("dev-1")), "cbd_one");
  EXPECT_EQ(store->location(), "the Secret Service");
  delete_token(*store, key("dev-1"));
  EXPECT_EQ(keyring_entry(key("dev-1")), "");
  EXPECT_EQ(log.count(fallback_note), 0u) << log.text();
}

TEST_F(WithKeyring, ATokenLeftInAFileIsReadAndGoesOnceTheKeyringTakesTheToken) {
  // Stored while the keyring could not be used (an ssh session without one).
  TokenFileStore earlier(tokens);
  ASSERT_TRUE(store_token(earlier, key("dev-2"), "cbd_from_file"));
  SessionCredentialStore store(tokens);
  const Pairing p{.api_base = "https://a.test", .device_id = "dev-2", .shop = "s.myshopify.com"};
  auto loaded = load_token(store, service, p);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : loaded.error());
  EXPECT_EQ((*loaded)->token, "cbd_from_file");

  // Paired again with the keyring running: the keyring's token is the one,
  // and the older file would otherwise be read first.
  ASSERT_TRUE(store_token(store, key("dev-2"), "cbd_new"));
  EXPECT_EQ(keyring_entry(key("dev-2")), "cbd_new");
  EXPECT_FALSE(std::filesystem::exists(earlier.file_of(key("dev-2"))));
  EXPECT_EQ(lookup(store, key("dev-2")), "cbd_new");
}

// Locks the login collection: runs last in this suite.
TEST_F(WithKeyring, ZzALockedKeyringIsWaitedForAndNeverBypassed) {
  SessionCredentialStore store(tokens);
  ASSERT_TRUE(store_token(store, key("dev-locked"), "cbd_locked"));
  ASSERT_EQ(dbus("/org/freedesktop/secrets org.freedesktop.Secret.Service.Lock "
                 "array:objpath:/org/freedesktop/secrets/collection/login"),
            0);
  const auto stored = store_token(store, key("dev-new"), "cbd_new");
  ASSERT_FALSE(stored) << "a locked keyring is not a missing one";
  EXPECT_NE(stored.error().find("locked"), std::string::npos) << stored.error();
  EXPECT_FALSE(std::filesystem::exists(tokens)) << "no token went to a file beside a locked keyring";

  const Pairing p{.api_base = "https://a.test", .device_id = "dev-locked", .shop = "s.myshopify.com"};
  const auto loaded = load_token(store, service, p);
  ASSERT_FALSE(loaded) << "the token is there, locked: callers wait for the keyring";
  EXPECT_EQ(log.count(fallback_note), 0u) << log.text();
}

// --- a keyring without a login collection ----------------------------------------

class NoLoginCollection : public Session {};

TEST_F(NoLoginCollection, TokensGoToFilesAndTheLogSaysSoOnce) {
  ASSERT_EQ(dbus("/org/freedesktop/secrets/collection/login org.freedesktop.Secret.Collection.Delete"), 0);
  auto store = make_system_credential_store(tmp.path() / "state");
  const auto stored = store_token(*store, key("dev-1"), "cbd_one");
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_TRUE(store_token(*store, key("dev-2"), "cbd_two"));
  TokenFileStore files(tokens);
  EXPECT_EQ(lookup(files, key("dev-1")), "cbd_one");
  EXPECT_EQ(lookup(*store, key("dev-1")), "cbd_one");
  EXPECT_EQ(lookup(*store, key("dev-2")), "cbd_two");
  EXPECT_EQ(log.count(fallback_note), 1u) << log.text();
  EXPECT_NE(log.text().find(tokens.string()), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("cbd_"), std::string::npos) << "no token in the log: " << log.text();
  EXPECT_EQ(store->location(), "token files in " + tokens.string() + " (the Secret Service cannot be used)");

  delete_token(*store, key("dev-1"));
  EXPECT_FALSE(std::filesystem::exists(files.file_of(key("dev-1")))) << "unpairing removes the file";
  EXPECT_EQ(lookup(*store, key("dev-1")), "<no entry>");
  EXPECT_EQ(lookup(*store, key("dev-2")), "cbd_two");
}

// --- a bus on which nothing provides a Secret Service ------------------------------

class NoSecretService : public Session {};

TEST_F(NoSecretService, TokensGoToFilesUntilAKeyringRunsAndAreFoundInBothPlaces) {
  ASSERT_FALSE(test_support::KeyringDaemon::has_owner()) << "run this test under with-keyring --later";
  auto store = make_system_credential_store(tmp.path() / "state");
  const auto stored = store_token(*store, key("dev-1"), "cbd_server");
  ASSERT_TRUE(stored) << stored.error();
  TokenFileStore files(tokens);
  EXPECT_EQ(lookup(files, key("dev-1")), "cbd_server");
  EXPECT_EQ(lookup(*store, key("dev-1")), "cbd_server");
  EXPECT_EQ(log.count(fallback_note), 1u) << log.text();

  // A token that is in neither place, while no keyring answers, may yet be
  // in a keyring that has not started: that is an error to retry, not "no
  // token".
  const auto missing = store->get(key("dev-elsewhere"));
  EXPECT_FALSE(missing) << (missing && *missing ? **missing : "<no entry>");

  // A keyring without a login collection (the daemon started on demand in a
  // home that never had a desktop session) cannot keep one either.
  test_support::KeyringDaemon bare;
  ASSERT_TRUE(bare.start(test_support::KeyringDaemon::Login::none));
  ASSERT_TRUE(store_token(*store, key("dev-2"), "cbd_bare"));
  EXPECT_EQ(lookup(files, key("dev-2")), "cbd_bare");
  bare.stop();

  // Once a keyring with a login collection runs, new tokens go there, and
  // the ones in files are still read.
  test_support::KeyringDaemon keyring;
  ASSERT_TRUE(keyring.start());
  ASSERT_TRUE(store_token(*store, key("dev-3"), "cbd_desktop"));
  EXPECT_EQ(keyring_entry(key("dev-3")), "cbd_desktop");
  EXPECT_FALSE(std::filesystem::exists(files.file_of(key("dev-3"))));
  EXPECT_EQ(lookup(*store, key("dev-1")), "cbd_server");
  EXPECT_EQ(lookup(*store, key("dev-3")), "cbd_desktop");

  // Unpairing removes a token wherever it is.
  delete_token(*store, key("dev-1"));
  delete_token(*store, key("dev-3"));
  EXPECT_FALSE(std::filesystem::exists(files.file_of(key("dev-1"))));
  EXPECT_EQ(keyring_entry(key("dev-3")), "");
  EXPECT_EQ(log.count(fallback_note), 1u) << "said once: " << log.text();
}

}  // namespace
