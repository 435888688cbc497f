/*
 * Tests how device tokens are stored, looked up, moved and deleted, first against an in-memory
 * store and then against one that keeps tokens in files. The helpers build pairings and their keys
 * from the same defaults, so a token seeded under a key is found again through the matching
 * record. Lookup results are flattened to one line of text, which lets a table compare errors,
 * absence and source alike. The in-memory tests seed entries first and switch on a failure
 * afterwards. The file tests write a real token below a temporary directory, then check
 * permissions, or alter the files and expect a refusal.
 */
#include "core/credentials.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

using namespace agent_core;

namespace {

constexpr std::string_view service = "com.crateblossom.printagent";

Pairing record(std::string device_id, std::optional<std::string> token, std::string api_base = "https://a",
               std::string shop = "s.myshopify.com") {
  return Pairing{.api_base = std::move(api_base),
                 .device_id = std::move(device_id),
                 .shop = std::move(shop),
                 .device_name = "n",
                 .token = std::move(token)};
}

// Goes through record so that key("d1") and record("d1", ...) cannot drift apart in their
// defaults. The token is left out because it is no part of the identity: the table below finds the
// same entry with and without a record token.
TokenKey key(std::string device_id, std::string api_base = "https://a", std::string shop = "s.myshopify.com") {
  return token_key(service, record(std::move(device_id), std::nullopt, std::move(api_base), std::move(shop)));
}

// The token load_token found, or a text saying what else came back.
std::string outcome(const std::expected<std::optional<LoadedToken>, std::string>& r) {
  // The outer level is tested first: an error means the store gave no answer, while an empty
  // optional inside a success means there is no token. An empty token still prints its source, as
  // " from store".
  if (!r) return "<error: " + r.error() + ">";
  if (!*r) return "<none>";
  const char* from = (*r)->source == TokenSource::store          ? "store"
                     : (*r)->source == TokenSource::legacy_entry ? "legacy"
                                                                 : "file";
  return (*r)->token + " from " + from;
}

// The table rows fill this by position, so a change in field order must be carried through every
// row.
struct LoadTokenCase {
  const char* why;
  std::optional<std::string> entry;       // the store's entry for the pairing's identity
  std::optional<std::string> legacy;      // an older version's entry for its device id
  std::optional<std::string> get_error;   // the store cannot answer, with this text
  std::optional<std::string> file_token;  // the token kept in the pairing record
  // Says whether an entry filed under the bare device id may be used for this pairing.
  LegacyEntry rule;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing case would be shown as raw bytes.
void PrintTo(const LoadTokenCase& k, std::ostream* os) { *os << k.why; }

// Carries only the parameter. The parameterized tests run as the suite Table/LoadToken, so the
// plain LoadToken tests further down form a separate suite.
class LoadToken : public testing::TestWithParam<LoadTokenCase> {};

TEST_P(LoadToken, StoreThenOlderEntryThenFileAndTellsMissingFromUnavailable) {
  const LoadTokenCase& k = GetParam();
  MemoryCredentialStore store;
  // Tests for presence, not content: a row with an empty string still writes an entry, while {}
  // writes none.
  if (k.entry) {
    ASSERT_TRUE(store.set(key("d1"), *k.entry));
  }
  if (k.legacy) {
    ASSERT_TRUE(store.set(service, "d1", *k.legacy));
  }
  // Entries of another identity with the same device id, another device and
  // another service must never leak in.
  ASSERT_TRUE(store.set(key("d1", "https://b"), "cbd_other_server"));
  ASSERT_TRUE(store.set(key("d1", "https://a", "t.myshopify.com"), "cbd_other_shop"));
  ASSERT_TRUE(store.set(key("d2"), "cbd_other_device"));
  ASSERT_TRUE(store.set(service, "d2", "cbd_other_legacy"));
  ASSERT_TRUE(store.set("other.service", "d1", "cbd_other_service"));
  // Set after the seeding, with the entries already in place. A row without an error text passes
  // nullopt, which leaves lookups working.
  store.fail_get(k.get_error);
  EXPECT_EQ(outcome(load_token(store, service, record("d1", k.file_token), k.rule)), k.expected) << k.why;
}

constexpr auto adopt = LegacyEntry::adopt;
constexpr auto ignore = LegacyEntry::ignore;

// In the optional columns {} means absent. In the locked rows the entry does exist, so the
// expected error or record token shows that a failed lookup is not mistaken for a missing entry.
INSTANTIATE_TEST_SUITE_P(
    Table, LoadToken,
    testing::Values(
        LoadTokenCase{"entry present", "cbd_store", {}, {}, {}, adopt, "cbd_store from store"},
        LoadTokenCase{
            "entry wins over the record token", "cbd_store", {}, {}, "cbd_file", adopt, "cbd_store from store"},
        LoadTokenCase{"entry wins over an older entry", "cbd_store", "cbd_old", {}, {}, adopt, "cbd_store from store"},
        LoadTokenCase{"an older entry is taken over", {}, "cbd_old", {}, "cbd_file", adopt, "cbd_old from legacy"},
        LoadTokenCase{"an older entry another store may own is not taken", {}, "cbd_old", {}, {}, ignore, "<none>"},
        LoadTokenCase{"no entry falls back to the record token", {}, {}, {}, "cbd_file", adopt, "cbd_file from file"},
        LoadTokenCase{"no entry anywhere is none, not an error", {}, {}, {}, {}, adopt, "<none>"},
        LoadTokenCase{"a store that cannot answer is an error",
                      "cbd_store",
                      {},
                      "the keyring is locked",
                      {},
                      adopt,
                      "<error: the keyring is locked>"},
        LoadTokenCase{"a store that cannot answer falls back to the record token",
                      "cbd_store",
                      {},
                      "the keyring is locked",
                      "cbd_file",
                      adopt,
                      "cbd_file from file"},
        LoadTokenCase{"an empty secret is still the store's answer", "", {}, {}, "cbd_file", adopt, " from store"}));

TEST(LoadToken, AnOlderEntryMovesUnderTheFullIdentity) {
  MemoryCredentialStore store;
  ASSERT_TRUE(store.set(service, "d1", "cbd_old"));
  // No rule is passed, and the result shows that the default adopts the older entry. This first
  // call also does the move, so the checks below depend on it having run.
  EXPECT_EQ(outcome(load_token(store, service, record("d1", std::nullopt))), "cbd_old from legacy");
  EXPECT_EQ(store.peek(key("d1")), "cbd_old");
  EXPECT_EQ(store.peek_legacy(service, "d1"), std::nullopt) << "the older entry is gone once moved";
  EXPECT_EQ(outcome(load_token(store, service, record("d1", std::nullopt))), "cbd_old from store");
}

TEST(LoadToken, AnOlderEntryStaysWhenTheStoreRefusesTheMove) {
  MemoryCredentialStore store;
  ASSERT_TRUE(store.set(service, "d1", "cbd_old"));
  // Must follow the seeding, which is itself a set. The load still returns the token, and the
  // older entry may only go once the new one is written; otherwise a refused move would lose the
  // token.
  store.fail_set("read-only");
  EXPECT_EQ(outcome(load_token(store, service, record("d1", std::nullopt))), "cbd_old from legacy");
  EXPECT_EQ(store.peek_legacy(service, "d1"), "cbd_old");
}

// An older entry is filed under service and device id alone, so it cannot tell which of two
// pairings with the same id it belongs to. Adopting it is right only while the id is unique in the
// config.
TEST(LegacyEntryRule, IgnoresWhenAnotherStoreHasTheSameDeviceId) {
  Config c;
  c.pairings = {record("d1", std::nullopt), record("d2", std::nullopt, "https://b")};
  // The pairing asked about is itself in the list and must not count as its own rival; d2 on
  // another server does not matter either.
  EXPECT_EQ(legacy_entry_rule(c, record("d1", std::nullopt)), LegacyEntry::adopt) << "only itself";
  c.pairings.push_back(record("d1", std::nullopt, "https://b"));
  EXPECT_EQ(legacy_entry_rule(c, record("d1", std::nullopt)), LegacyEntry::ignore) << "same id, other server";
  // Overwrites the rival added above, so the shop is now the only difference between the two d1
  // pairings.
  c.pairings.back() = record("d1", std::nullopt, "https://a", "t.myshopify.com");
  EXPECT_EQ(legacy_entry_rule(c, record("d1", std::nullopt)), LegacyEntry::ignore) << "same id, other shop";
}

TEST(StoreToken, CreatesThenReplacesTheEntry) {
  MemoryCredentialStore store;
  ASSERT_TRUE(store_token(store, key("d1"), "cbd_first"));
  EXPECT_EQ(store.peek(key("d1")), "cbd_first");
  ASSERT_TRUE(store_token(store, key("d1"), "cbd_second"));
  EXPECT_EQ(store.peek(key("d1")), "cbd_second");
  // One entry after two writes shows that the second replaced the first.
  EXPECT_EQ(store.size(), 1u);
}

TEST(StoreToken, ReturnsTheStoresTextWhenItRefuses) {
  MemoryCredentialStore store;
  ASSERT_TRUE(store_token(store, key("d1"), "cbd_old"));
  store.fail_set("Cannot create an item in a locked collection");
  const auto stored = store_token(store, key("d1"), "cbd_new");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "Cannot create an item in a locked collection");
  // A refused replacement must leave the earlier token usable.
  EXPECT_EQ(store.peek(key("d1")), "cbd_old");
}

TEST(DeleteToken, RemovesOnlyThatIdentity) {
  MemoryCredentialStore store;
  ASSERT_TRUE(store.set(key("d1"), "a"));
  ASSERT_TRUE(store.set(key("d1", "https://b"), "b"));
  ASSERT_TRUE(store.set(key("d2"), "c"));
  delete_token(store, key("d1"));
  EXPECT_EQ(store.peek(key("d1")), std::nullopt);
  EXPECT_EQ(store.peek(key("d1", "https://b")), "b") << "another store's token under the same id stays";
  EXPECT_EQ(store.peek(key("d2")), "c");
}

// Nothing comes back from these calls to check; the test is that deleting a missing entry, or one
// the store refuses to remove, simply returns.
TEST(DeleteToken, IgnoresAMissingEntryAndStoreErrors) {
  MemoryCredentialStore store;
  delete_token(store, key("never-stored"));
  ASSERT_TRUE(store.set(key("d1"), "a"));
  store.fail_remove("the keyring is locked");
  delete_token(store, key("d1"));
  EXPECT_EQ(store.peek(key("d1")), "a") << "the refused delete left the entry";
}

// Uses lstat so that a link would report its own mode, not its target's. The mask drops the file
// type bits: 040700 becomes 0700. If the call fails, the zeroed struct yields 0 and the failure is
// recorded here.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(TokenFiles, OneFilePerIdentityOnlyTheUserMayRead) {
  test_support::TempDir tmp;
  TokenFileStore store(tmp.path() / "state" / "tokens");
  // Reading before the first write must count as no token, not as an error.
  EXPECT_EQ(outcome(load_token(store, service, record("d1", std::nullopt))), "<none>") << "no directory yet";

  ASSERT_TRUE(store_token(store, key("d1"), "cbd_a"));
  ASSERT_TRUE(store_token(store, key("d1", "https://b"), "cbd_b"));
  // An identity full of path separators and dot segments must still become a plain file name
  // inside the directory.
  ASSERT_TRUE(store_token(store, key("../../x", "https://a/../b"), "cbd_c"));
  EXPECT_EQ(mode_of(store.dir()), 0700u);
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(store.dir())) {
    ++files;
    EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
    EXPECT_EQ(e.path().parent_path(), store.dir()) << "no name leaves the directory";
  }
  // Three identities were written, so a leftover temp file would raise the count, and a token
  // written elsewhere or over another would lower it.
  EXPECT_EQ(files, 3u) << "no temp file left behind";
  EXPECT_EQ(store.get(key("d1")).value(), "cbd_a");
  EXPECT_EQ(store.get(key("d1", "https://b")).value(), "cbd_b");

  ASSERT_TRUE(store_token(store, key("d1"), "cbd_a2"));
  EXPECT_EQ(store.get(key("d1")).value(), "cbd_a2");
  delete_token(store, key("d1"));
  EXPECT_FALSE(std::filesystem::exists(store.file_of(key("d1"))));
  EXPECT_EQ(store.get(key("d1", "https://b")).value(), "cbd_b");
}

TEST(TokenFiles, ADirectoryOthersCanReadIsMadePrivate) {
  test_support::TempDir tmp;
  const auto dir = tmp.path() / "tokens";
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  // The directory already exists with mode 0755, so creating it privately is not enough: its mode
  // must be tightened by the time the write returns.
  TokenFileStore store(dir);
  ASSERT_TRUE(store_token(store, key("d1"), "cbd_a"));
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST(TokenFiles, EveryFolderMadeForATokenIsPrivateWhateverTheUmask) {
  test_support::TempDir tmp;
  // The state directory and the folders above it do not exist yet.
  const auto state = tmp.path() / "home" / ".local" / "state" / "com.crateblossom.printagent";
  TokenFileStore store(state / "tokens");
  // With no bits masked, the modes checked below are exactly what the store asked for. A usual
  // umask such as 077 would hide a folder requested with 0777.
  const mode_t old_umask = ::umask(0);
  // The result is kept and asserted only after the umask is restored. The umask belongs to the
  // whole process, and a failed ASSERT returns at once, which would leave it at 0 for later tests.
  const auto stored = store_token(store, key("d1"), "cbd_a");
  ::umask(old_umask);
  ASSERT_TRUE(stored) << stored.error();
  for (const auto& dir :
       {tmp.path() / "home", tmp.path() / "home" / ".local", state.parent_path(), state, state / "tokens"})
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  EXPECT_EQ(mode_of(store.file_of(key("d1"))), 0600u);
}

// Tokens are read only from a folder and files of this user that nobody else
// may change: otherwise another local user could hand the agent a token of
// their own (and with it their labels).
enum class Tamper { none, loose_dir, foreign_dir, dir_is_link, loose_file, foreign_file, file_is_link };

struct TamperCase {
  Tamper tamper;
  const char* why;
  const char* says;  // what the refusal names; empty: read as usual
};

void PrintTo(const TamperCase& k, std::ostream* os) { *os << k.why; }

class TokenFilesTampered : public testing::TestWithParam<TamperCase> {};

// Writes a good token, changes one thing about the folder or file, then reads through a second
// store object on the same path. Since the rest stays as the store made it, a refusal can be
// traced to that one change.
TEST_P(TokenFilesTampered, AreRefusedWithAClearMessage) {
  const TamperCase& k = GetParam();
  test_support::TempDir tmp;
  const auto dir = tmp.path() / "tokens";
  TokenFileStore written(dir);
  ASSERT_TRUE(store_token(written, key("d1"), "cbd_theirs"));
  const auto file = written.file_of(key("d1"));
  // Another user: any uid but ours (the tests may run as root, who can hand
  // files to anyone).
  const uid_t other = ::geteuid() == 0 ? 65534 : 0;
  // The group id of -1 leaves the group alone. GTEST_SKIP returns from this lambda only, so the
  // test body has to ask after the switch whether it was skipped.
  const auto give_away = [&](const std::filesystem::path& p) {
    if (::lchown(p.c_str(), other, static_cast<gid_t>(-1)) != 0)
      GTEST_SKIP() << "cannot hand a file to another user here";
  };
  TokenFileStore store(dir);
  switch (k.tamper) {
    case Tamper::none:
      break;
    case Tamper::loose_dir:
      ::chmod(dir.c_str(), 0777);
      break;
    case Tamper::foreign_dir:
      give_away(dir);
      break;
    // The real folder keeps its owner and mode and only moves aside, so the link in its place is
    // the sole reason to refuse.
    case Tamper::dir_is_link: {
      std::filesystem::rename(dir, tmp.path() / "real");
      std::filesystem::create_directory_symlink(tmp.path() / "real", dir);
      break;
    }
    // The folder stays at 0700 here, so the file's own mode has to be checked as well.
    case Tamper::loose_file:
      ::chmod(file.c_str(), 0666);
      break;
    case Tamper::foreign_file:
      give_away(file);
      break;
    case Tamper::file_is_link:
      std::filesystem::rename(file, tmp.path() / "elsewhere");
      std::filesystem::create_symlink(tmp.path() / "elsewhere", file);
      break;
  }
  if (testing::Test::IsSkipped()) return;
  const auto got = store.get(key("d1"));
  // The record carries no token, so there is nothing to fall back on and the refusal must surface
  // as an error, not as a missing token.
  const auto loaded = load_token(store, service, record("d1", std::nullopt));
  if (*k.says == '\0') {
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "cbd_theirs");
    return;
  }
  ASSERT_FALSE(got) << "read " << got->value_or("<none>");
  EXPECT_NE(got.error().find("refusing to read a device token from "), std::string::npos) << got.error();
  EXPECT_NE(got.error().find(k.says), std::string::npos) << got.error();
  EXPECT_EQ(got.error().find("cbd_theirs"), std::string::npos) << "the token itself is never shown";
  EXPECT_FALSE(loaded) << "the token is not used: " << outcome(loaded);
}

// The modes in the expected texts are those set with chmod, which the umask does not alter, so
// they can be matched exactly.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenFilesTampered,
    testing::Values(
        TamperCase{Tamper::none, "a private folder and file are read", ""},
        TamperCase{Tamper::loose_dir, "a folder others may write to", "other users may write to it (mode 0777)"},
        TamperCase{Tamper::foreign_dir, "a folder of another user", "belongs to another user"},
        TamperCase{Tamper::dir_is_link, "a folder that is a symbolic link", "symbolic link"},
        TamperCase{Tamper::loose_file, "a file others may write to", "other users may write to it (mode 0666)"},
        TamperCase{Tamper::foreign_file, "a file of another user", "belongs to another user"},
        TamperCase{Tamper::file_is_link, "a file that is a symbolic link", "symbolic link"}));

}  // namespace
