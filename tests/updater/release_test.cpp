// One update check from the feed to the install, against an HTTPS store that
// serves the feed and releases signed by the real minisign tool: which feed
// answers lead to an update, which signatures are trusted, which archives are
// refused, and when the update loop runs a check.

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "app/updater/feed.hpp"
#include "app/updater/install.hpp"
#include "app/updater/minisign.hpp"
#include "core/json_read.hpp"
#include "tests/updater/updater_harness.hpp"

namespace updater_test {
namespace {

// Runs most tests through a Harness: a test publishes or offers a release, calls check() or starts
// the loop, then compares the shell's status updates, the log, the restart count and the listing
// of the install tree. Other tests call the parts directly, such as check_release_comment,
// install_release, read_manifest and feed_url, where a whole update would hide which rule
// answered. The order inside a test matters: listings are taken before the check, and a later
// offer or serve_feed replaces the feed answer that publish set up. Tables of cases build a fresh
// Harness or TempDir for each case, so one case cannot affect the next.
const std::string feed_suffix(test_support::feed_path);

// ---------------------------------------------------------------------------
// Signatures and a good install

TEST(UpdateCheck, SignedReleaseIsDownloadedInstalledAndRestarted) {
  Harness h;
  const fs::path release = h.make_release_dir();
  // The release folder is kept on disk beside the archive made from it, so the installed tree can
  // later be compared with the source entry by entry.
  h.publish("1.2.0", test_support::release_archive(release, "1.2.0"));

  // The argument tells a manual check (true) from an automatic one (false). The two differ when
  // there is nothing to install: a manual check shows "uptodate" before idle, an automatic one
  // goes straight to idle.
  h.check(false);

  // The whole list is compared, so an extra or reordered status fails the test. "checking" carries
  // no version because the feed has not been read yet, and no "idle" follows "installing" because
  // a good install ends in a restart.
  EXPECT_EQ(h.shell.updates(), (std::vector<nlohmann::json>{status("checking"), status("downloading", "1.2.0"),
                                                            status("installing", "1.2.0")}));
  EXPECT_EQ(h.shell.restarts(), 1);
  // The program folder is the release's, MANIFEST included; the rest of the
  // archive (launcher link, install script) is not taken.
  EXPECT_EQ(test_support::tree_listing(h.program_dir), test_support::tree_listing(release));
  EXPECT_TRUE(log_has("info: update available: v1.2.0 (running v1.1.1)"));
  EXPECT_TRUE(log_has("info: workers stopped; installing v1.2.0"));
  EXPECT_TRUE(log_has("info: update installed; restarting"));
  // Nothing is left beside the program folder.
  EXPECT_EQ(h.leftovers(), std::vector<std::string>{});
  // The parent's listing holds everything in the program folder plus the entry for the folder
  // itself, hence the + 1. With 5 entries inside, the parent must list 6; a staging or backup
  // folder left there would make it more.
  EXPECT_EQ(test_support::tree_listing(h.program_dir.parent_path()).size(),
            test_support::tree_listing(h.program_dir).size() + 1);
  // Workers stay suspended until the restart.
  EXPECT_TRUE(h.suspended());
}

// Replaces the trusted comment line of a Base64 .minisig text.
std::string with_trusted_comment(const std::string& signature_base64, const std::string& comment) {
  std::string file = test_support::base64_decode(signature_base64);
  // Past the untrusted comment, whose label ends the same way.
  const auto start = file.find("\ntrusted comment: ") + 1;
  // The end is the line break after the comment, which stays outside the replaced range, so the
  // signature line that follows keeps its place and its bytes.
  const auto end = file.find('\n', start);
  // Only the comment text changes. The signature over the comment still belongs to the old text,
  // while the signature over the archive still matches, so a check that looked at the archive
  // alone would accept the result.
  file.replace(start, end - start, "trusted comment: " + comment);
  return test_support::base64_encode(file);
}

// Each case serves an offer that differs from a good release in one respect and names the exact
// error. The cases with a wrong comment are correctly signed with the release key, so they fail on
// what the comment says. The others fail on the algorithm, the key, the signed bytes or the
// encoding.
TEST(UpdateCheck, ArchivesThatDoNotMatchTheReleaseSignatureAreNeverInstalled) {
  struct Case {
    const char* name;
    std::function<void(Harness&, const std::string& archive)> offer;
    std::string error;
  };
  const std::string platform = test_support::this_platform_key();
  // Builds an offer that signs the given comment with the release key. The inner lambda must hold
  // its own copy of the comment: it runs in the loop below, long after the temporary string passed
  // in here is gone.
  const auto signed_for = [](const std::string& comment) {
    return [comment](Harness& h, const std::string& archive) {
      h.publish("1.2.0", archive, UpdaterEnv::release_keys, test_support::SignStyle::prehashed, comment);
    };
  };
  const std::vector<Case> cases = {
      {"legacy signature algorithm",
       [](Harness& h, const std::string& archive) {
         // Same key and same archive as a good release, only the signing style differs, so the
         // refusal can come from nothing but the algorithm.
         h.publish("1.2.0", archive, UpdaterEnv::release_keys, test_support::SignStyle::legacy);
       },
       "download failed: the release signature uses the legacy algorithm; only prehashed signatures are accepted"},
      {"a genuine older release offered as newer", signed_for("crateblossom-print 1.0.0 " + platform),
       "download failed: the release signature is for \"crateblossom-print 1.0.0 " + platform +
           "\", not for the offered version 1.2.0"},
      {"the same version with other build metadata", signed_for("crateblossom-print 1.2.0+other " + platform),
       "download failed: the release signature is for \"crateblossom-print 1.2.0+other " + platform +
           "\", not for the offered version 1.2.0"},
      {"a release for another platform", signed_for("crateblossom-print 1.2.0 darwin-aarch64"),
       "download failed: the release signature is for \"crateblossom-print 1.2.0 darwin-aarch64\", not for this "
       "platform (" +
           platform + ")"},
      {"no platform named", signed_for("crateblossom-print 1.2.0"),
       "download failed: the release signature is for \"crateblossom-print 1.2.0\", not \"crateblossom-print "
       "<version> <platform>\""},
      {"another program", signed_for("other-agent 1.2.0 " + platform),
       "download failed: the release signature is for \"other-agent 1.2.0 " + platform +
           "\", not \"crateblossom-print <version> <platform>\""},
      {"a word too many", signed_for("crateblossom-print 1.2.0 " + platform + " beta"),
       "download failed: the release signature is for \"crateblossom-print 1.2.0 " + platform +
           " beta\", not \"crateblossom-print <version> <platform>\""},
      {"one byte of the archive changed",
       [](Harness& h, const std::string& archive) {
         // publish returns the signature it made for the untouched archive. The offer below pairs
         // that genuine signature with changed bytes and takes over the feed answer.
         const std::string signature = h.publish("1.2.0", archive);
         std::string tampered = archive;
         // Flips the lowest bit of the middle byte. The length stays the same, so a comparison of
         // sizes would not notice the change.
         tampered[tampered.size() / 2] ^= 0x01;
         h.offer("1.2.0", "/releases/tampered.tar.gz", tampered, signature);
       },
       "download failed: signature verification failed"},
      {"signed with another key",
       [](Harness& h, const std::string& archive) { h.publish("1.2.0", archive, UpdaterEnv::other_keys); },
       "download failed: signature key id does not match the release key"},
      {"trusted comment edited",
       [](Harness& h, const std::string& archive) {
         // Here the archive and its own signature stay genuine and only the comment is swapped, so
         // the expected error is the one for the comment's signature and not the one for the
         // archive.
         const std::string signature = h.publish("1.2.0", archive);
         h.offer("1.2.0", "/releases/edited.tar.gz", archive,
                 with_trusted_comment(signature, "crateblossom-print 9.9.9"));
       },
       "download failed: trusted comment signature verification failed"},
      {"signature text is not Base64",
       [](Harness& h, const std::string& archive) { h.offer("1.2.0", "/releases/x.tar.gz", archive, "not base64!"); },
       "download failed: the release signature is malformed: not Base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // A live worker is needed to show that a refused download does not disturb it. Waiting for the
    // first poll makes sure it is really running before the check begins.
    h.start_workers();
    ASSERT_TRUE(h.store.wait_for_polls(1, 20s));
    const auto worker = h.worker_task(first_store.device_id);
    ASSERT_TRUE(worker);
    const auto before = test_support::tree_listing(h.program_dir);
    // The offer comes after the listing and the worker lookup, so both describe the state before
    // the update had anything to act on.
    c.offer(h, h.release_archive());

    h.check(true);

    // Failures up to and including the signature check report no version, while failures of the
    // install step report "1.2.0". The status therefore also shows which stage refused the
    // release.
    EXPECT_EQ(h.update_now(), status("error", std::nullopt, c.error));
    // The status just before the error is "downloading", which shows that "installing" was not
    // reached. With fewer than two updates the index wraps to a huge number and at() throws, so
    // that case fails the test too.
    EXPECT_EQ(h.shell.updates().at(h.shell.updates().size() - 2), status("downloading", "1.2.0"));
    EXPECT_TRUE(log_has("warning: update check failed: " + c.error));
    EXPECT_EQ(h.shell.restarts(), 0);
    EXPECT_EQ(test_support::tree_listing(h.program_dir), before);
    // The worker was never touched.
    EXPECT_FALSE(h.suspended());
    // Looked up again rather than reusing the earlier handle, so a worker that was removed in the
    // meantime fails the ASSERT, and one that was stopped fails the finished() check.
    const auto after = h.worker_task(first_store.device_id);
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->finished());
  }
}

// Calls the comment check without any signature, with the running version and platform chosen by
// the test. The comment must have exactly three parts split by single spaces, name the offered
// version and this platform, and be newer than the running one. Version order follows pre-release
// rules: 1.2.0-rc.1 is newer than 1.1.1, but 1.1.1-rc.1 is older than 1.1.1.
TEST(ReleaseComment, MustNameTheOfferedNewerVersionForThisPlatform) {
  struct Case {
    std::string comment;
    std::string offered;
    std::string running;
    std::string error;  // empty: accepted
  };
  // A fixed platform key in place of the machine's own lets the expected texts be written out in
  // full and hold wherever the test runs.
  const std::vector<std::string> keys{"linux-x86_64"};
  const Case cases[] = {
      {"crateblossom-print 1.2.0 linux-x86_64", "1.2.0", "1.1.1", ""},
      {"crateblossom-print 1.2.0-rc.1 linux-x86_64", "1.2.0-rc.1", "1.1.1", ""},
      {"crateblossom-print 1.1.1 linux-x86_64", "1.1.1", "1.1.1",
       "the release signature is for \"crateblossom-print 1.1.1 linux-x86_64\", not newer than the running version "
       "1.1.1"},
      {"crateblossom-print 1.1.0 linux-x86_64", "1.1.0", "1.1.1",
       "the release signature is for \"crateblossom-print 1.1.0 linux-x86_64\", not newer than the running version "
       "1.1.1"},
      {"crateblossom-print 1.1.1-rc.1 linux-x86_64", "1.1.1-rc.1", "1.1.1",
       "the release signature is for \"crateblossom-print 1.1.1-rc.1 linux-x86_64\", not newer than the running "
       "version 1.1.1"},
      {"crateblossom-print 1.2.0 linux-aarch64", "1.2.0", "1.1.1",
       "the release signature is for \"crateblossom-print 1.2.0 linux-aarch64\", not for this platform "
       "(linux-x86_64)"},
      {"crateblossom-print  1.2.0 linux-x86_64", "1.2.0", "1.1.1",
       "the release signature is for \"crateblossom-print  1.2.0 linux-x86_64\", not \"crateblossom-print <version> "
       "<platform>\""},
      {"crateblossom-print 1.2.0 linux-x86_64 ", "1.2.0", "1.1.1",
       "the release signature is for \"crateblossom-print 1.2.0 linux-x86_64 \", not \"crateblossom-print <version> "
       "<platform>\""},
      {"", "1.2.0", "1.1.1", "the release signature is for \"\", not \"crateblossom-print <version> <platform>\""},
      {"crateblossom-print 1.3.0 linux-x86_64", "1.2.0", "1.1.1",
       "the release signature is for \"crateblossom-print 1.3.0 linux-x86_64\", not for the offered version 1.2.0"},
  };
  // The comment serves as the trace label, which also shows the cases that differ only in a
  // doubled or trailing space.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    auto r = agent_app::updater::check_release_comment(c.comment, c.offered, c.running, keys);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// A key is accepted either as the Base64 of the whole public key file or as the bare key line, and
// both forms must give the same key and key id. Anything else is refused with a text that says
// which step of reading it failed.
TEST(UpdateCheck, ReleaseKeyMustBeAMinisignPublicKey) {
  const auto good = agent_app::updater::parse_public_key(UpdaterEnv::release_keys.public_base64());
  ASSERT_TRUE(good) << good.error();
  // The key line alone, as `minisign -P` takes it, names the same key.
  const std::string pub = test_support::read_file(UpdaterEnv::release_keys.public_file);
  // Skips the comment line and takes the key itself. A minisign public key is 42 bytes: 2 for the
  // algorithm, 8 for the key id and 32 for the key. Base64 turns each 3 bytes into 4 characters,
  // so 42 / 3 * 4 = 56, with no padding and without the line break.
  const std::string key_line = pub.substr(pub.find('\n') + 1, 56);
  const auto bare = agent_app::updater::parse_public_key(key_line);
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->key, good->key);
  EXPECT_EQ(bare->key_id, good->key_id);

  struct Case {
    std::string text;
    std::string error;
  };
  // The cases go one step further each time: no text at all, text that does not decode, decoded
  // text without the two lines, and two proper lines whose key is too short. The four characters
  // of the last one, one of them padding, hold 2 bytes where 42 are needed.
  const Case cases[] = {
      {"", "the release public key is not valid: none was configured in this build"},
      {"@@@@", "the release public key is not valid: not Base64"},
      {test_support::base64_encode("hello"),
       "the release public key is not valid: expected a minisign public key file (comment line and key line)"},
      {test_support::base64_encode("untrusted comment: x\nRWQ=\n"),
       "the release public key is not valid: the key has the wrong length"},
  };
  for (const auto& c : cases) {
    auto k = agent_app::updater::parse_public_key(c.text);
    ASSERT_FALSE(k) << c.text;
    EXPECT_EQ(k.error(), c.error);
  }
}

TEST(UpdateCheck, BuildWithoutAReleaseKeyRefusesEveryCheck) {
  Harness h;
  // Stands for a build that was given no release key. A perfectly good release is published all
  // the same, so the missing key is the only thing that can stop the check.
  h.settings.public_key = "";
  h.publish("1.2.0", h.release_archive());
  h.check(true);
  EXPECT_EQ(h.shell.last(),
            status("error", std::nullopt, "the release public key is not valid: none was configured in this build"));
  // The key is looked at before the network: without one no release could be verified, so the feed
  // is not even asked.
  EXPECT_EQ(h.feed.feed_requests(), 0u);
}

// ---------------------------------------------------------------------------
// Archives

struct HostileCase {
  const char* name;
  std::vector<test_support::TarEntry> extra;
  std::string error;
};

// The program folder of a good release 1.2.0, as hand-made entries.
std::vector<test_support::TarEntry> good_entries() {
  using K = test_support::TarEntry::Kind;
  // Paths are relative to the program folder; release_entries puts them under the release's own
  // folders. Used without it, as in the flat layout case further down, the same entries lie
  // outside the release folder and are refused.
  return {{"crateblossom-print", K::file, new_version_script, 0755},
          {"share/", K::directory, "", 0755},
          {"share/readme.txt", K::file, "version 1.2.0\n", 0644}};
}

// Every archive here is properly signed through publish, so the refusal comes from the checks on
// the entries and not from the signature. Each case must end with the error naming the entry as
// the archive wrote it, and with the whole prefix unchanged.
TEST(UpdateInstall, HostileArchivesAreRefusedAndLeaveTheInstallUntouched) {
  using K = test_support::TarEntry::Kind;
  // The program folder lies three levels deep, as in
  // crateblossom-print-1.2.0/lib/crateblossom-print/. That is why the "dot-dot in the middle" case
  // needs four steps up: three reach the top of the archive, the fourth leaves it.
  const std::string folder = test_support::program_folder_in_release("1.2.0");
  // A link target is resolved from the folder holding the link. From share/, "../share/../../x"
  // goes to the program folder, into share, back, and then up into lib, so it is outside. Links in
  // the program folder must stay within it, even if the target is elsewhere in the release; links
  // beside it must stay within the release. The entry "up" breaks two rules and is reported for
  // its link target, not for its place.
  const std::vector<HostileCase> cases = {
      {"parent directory entry",
       {{"../x", K::file, "escaped", 0644}},
       "the update archive entry \"../x\" leaves the install directory"},
      {"dot-dot in the middle",
       {{folder + "../../../../x", K::file, "escaped", 0644}},
       "the update archive entry \"" + folder + "../../../../x\" leaves the install directory"},
      {"absolute path",
       {{"/tmp/cb-update-absolute", K::file, "escaped", 0644}},
       "the update archive entry \"/tmp/cb-update-absolute\" has an absolute path"},
      {"symlink to an absolute path",
       {{folder + "share/etc", K::symlink, "/etc", 0777}},
       "the update archive entry \"" + folder +
           "share/etc\" is a symbolic link pointing outside the install directory"},
      {"symlink climbing out",
       {{folder + "share/up", K::symlink, "../../..", 0777}},
       "the update archive entry \"" + folder + "share/up\" is a symbolic link pointing outside the install directory"},
      {"symlink from the program folder into the rest of the prefix",
       {{folder + "launcher", K::symlink, "../../bin/crateblossom-print", 0777}},
       "the update archive entry \"" + folder + "launcher\" is a symbolic link pointing outside the install directory"},
      {"symlink climbing again after descending",
       {{folder + "share/x", K::symlink, "../share/../../x", 0777}},
       "the update archive entry \"" + folder + "share/x\" is a symbolic link pointing outside the install directory"},
      {"symlink beside the program folder climbing out of the release",
       {{"crateblossom-print-1.2.0/bin/up", K::symlink, "../../outside", 0777}},
       "the update archive entry \"crateblossom-print-1.2.0/bin/up\" is a symbolic link pointing outside the install "
       "directory"},
      {"hard link to an outside file",
       {{folder + "passwd", K::hardlink, "/etc/passwd", 0644}},
       "the update archive entry \"" + folder + "passwd\" is a hard link pointing outside the install directory"},
      {"hard link climbing out",
       {{"up", K::hardlink, "../outside", 0644}},
       "the update archive entry \"up\" is a hard link pointing outside the install directory"},
      {"entry beside the release folder",
       {{"stray.txt", K::file, "stray", 0644}},
       "the update archive entry \"stray.txt\" lies outside the release folder crateblossom-print-1.2.0/"},
      {"another version's folder",
       {{"crateblossom-print-1.3.0/x", K::file, "x", 0644}},
       "the update archive entry \"crateblossom-print-1.3.0/x\" lies outside the release folder "
       "crateblossom-print-1.2.0/"},
  };
  // `before` covers the whole prefix and not just the program folder, because a staging directory
  // or an escaped file could turn up beside it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto entries = test_support::release_entries("1.2.0", good_entries());
    // The bad entries come last, after a complete good release. The refusal must hold even though
    // everything before them was acceptable.
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    const auto before = test_support::tree_listing(h.dir.path() / "prefix");

    h.publish("1.2.0", test_support::make_tar_gz(entries));
    h.check(false);

    // The version is set here, unlike in the download errors: the archive had passed its signature
    // check and the failure belongs to the install of 1.2.0.
    EXPECT_EQ(h.shell.last(), status("error", "1.2.0", "install failed: " + c.error));
    EXPECT_TRUE(log_has("error: update install failed: " + c.error));
    EXPECT_EQ(h.shell.restarts(), 0);
    // The program folder and everything beside it are as they were: no
    // staging directory is left behind either.
    EXPECT_EQ(test_support::tree_listing(h.dir.path() / "prefix"), before);
    // These two places lie outside the prefix, so the listing above cannot show a file written
    // there. They are where the absolute path and a path climbing out of the prefix could end up.
    EXPECT_FALSE(fs::exists("/tmp/cb-update-absolute"));
    EXPECT_FALSE(fs::exists(h.dir.path() / "x"));
  }
}

// A program folder holding the 1.1.1 executable and its MANIFEST, for calls
// of install_release without the whole update around them.
fs::path installed_program(const fs::path& prefix) {
  const fs::path program = prefix / "lib" / "crateblossom-print";
  // The prefix/lib/crateblossom-print layout gives the folder a parent inside the temporary
  // directory, so tests can watch what happens beside the program folder as well as in it.
  test_support::write_file(program / "crateblossom-print", installed_version_script, 0755);
  // Written after the program's files, because the MANIFEST has to list what is in the folder. A
  // file added after this call counts as foreign, which later tests use on purpose.
  test_support::write_manifest(program, "1.1.1");
  return program;
}

// These archives contain nothing that points outside, but the program folder in them is absent,
// incomplete or at odds with its MANIFEST. install_release is called directly, so the errors come
// without the "install failed: " prefix.
TEST(UpdateInstall, ArchivesWithoutAGoodProgramFolderAreRefused) {
  using K = test_support::TarEntry::Kind;
  const std::string folder = test_support::program_folder_in_release("1.2.0");
  const std::string label = "the update archive's " + folder;
  // Builds a release whose MANIFEST is the given text. Passing false keeps release_entries from
  // adding a matching one, which would otherwise leave the archive with two.
  auto with_manifest = [](std::vector<test_support::TarEntry> program, const std::string& manifest) {
    auto entries = test_support::release_entries("1.2.0", program, false);
    entries.push_back({test_support::program_folder_in_release("1.2.0") + "MANIFEST", K::file, manifest, 0644});
    return entries;
  };
  const std::string header = "# crateblossom-print 1.2.0 " + test_support::this_platform_key() + "\n";
  struct Case {
    const char* name;
    std::vector<test_support::TarEntry> entries;
    std::string error;
  };
  // Links are not followed when looking for the program folder or the executable. A link to a real
  // folder counts as no program folder, and a link to a real executable counts as no executable,
  // even though both targets are in the archive. The last three cases use a matching MANIFEST, so
  // the missing or unfit executable is what gets reported.
  const std::vector<Case> cases = {
      {"the old flat layout", good_entries(),
       "the update archive entry \"crateblossom-print\" lies outside the release folder crateblossom-print-1.2.0/"},
      {"no program folder",
       {{"crateblossom-print-1.2.0/", K::directory, "", 0755},
        {"crateblossom-print-1.2.0/crateblossom-print", K::file, new_version_script, 0755}},
       "the update archive has no program folder " + folder},
      {"program folder is a link",
       {{"crateblossom-print-1.2.0/real/crateblossom-print", K::file, new_version_script, 0755},
        {"crateblossom-print-1.2.0/lib/", K::directory, "", 0755},
        {"crateblossom-print-1.2.0/lib/crateblossom-print", K::symlink, "../real", 0777}},
       "the update archive has no program folder " + folder},
      {"no MANIFEST", test_support::release_entries("1.2.0", good_entries(), false),
       label + " has no MANIFEST listing the agent's files"},
      {"a file the MANIFEST does not list",
       with_manifest(good_entries(), header + "MANIFEST\ncrateblossom-print\nshare/\n"),
       label + " does not match its MANIFEST (unlisted share/readme.txt)"},
      {"a file the MANIFEST lists is missing",
       with_manifest(good_entries(), header + "MANIFEST\ncrateblossom-print\nlibwindow.so\nshare/\nshare/readme.txt\n"),
       label + " does not match its MANIFEST (missing libwindow.so)"},
      {"a MANIFEST line climbing out", with_manifest(good_entries(), header + "MANIFEST\n../crateblossom-print\n"),
       "the MANIFEST in " + label + " is not valid (line 3)"},
      {"no executable", test_support::release_entries("1.2.0", {{"share/readme.txt", K::file, "x", 0644}}),
       "the update archive does not contain the executable crateblossom-print"},
      {"executable bit missing",
       test_support::release_entries("1.2.0", {{"crateblossom-print", K::file, new_version_script, 0644}}),
       "the update archive's crateblossom-print is not executable"},
      {"executable is a link",
       test_support::release_entries("1.2.0", {{"bin/real", K::file, new_version_script, 0755},
                                               {"crateblossom-print", K::symlink, "bin/real", 0777}}),
       "the update archive does not contain the executable crateblossom-print"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    // An installed 1.1.1 is set up for each case, so that there is something an install could
    // damage and the listing comparison has a meaning.
    const fs::path program = installed_program(dir / "prefix");
    const auto before = test_support::tree_listing(dir / "prefix");
    auto r = agent_app::updater::install_release(test_support::make_tar_gz(c.entries), program, "1.2.0",
                                                 "crateblossom-print");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(test_support::tree_listing(dir / "prefix"), before);
  }
}

TEST(UpdateInstall, DamagedArchiveIsRefused) {
  test_support::TempDir dir;
  const fs::path program = installed_program(dir / "prefix");
  const auto before = test_support::tree_listing(dir / "prefix");
  std::string archive = test_support::make_tar_gz(test_support::release_entries("1.2.0", good_entries()));
  // Keeping only the first half leaves a gzip stream that breaks off in the middle, as after an
  // interrupted transfer. The signature check, which would catch this in a real update, is not
  // part of install_release.
  archive.resize(archive.size() / 2);
  auto r = agent_app::updater::install_release(archive, program, "1.2.0", "crateblossom-print");
  ASSERT_FALSE(r);
  // Only the fixed start of the message is compared. The detail after the colon may depend on
  // where the reader stops.
  EXPECT_TRUE(r.error().starts_with("the update archive is damaged: ")) << r.error();
  EXPECT_EQ(test_support::tree_listing(dir / "prefix"), before);
}

TEST(UpdateInstall, ReplacesTheProgramFolderKeepingModesAndInnerLinks) {
  test_support::TempDir dir;
  const fs::path program = dir / "prefix" / "lib" / "crateblossom-print";
  test_support::write_file(program / "crateblossom-print", installed_version_script, 0755);
  // Part of 1.1.1 (its MANIFEST lists it), gone from 1.2.0.
  test_support::write_file(program / "obsolete.txt", "from 1.1.1");
  test_support::write_manifest(program, "1.1.1");
  // An unusual mode is given to the installed folder so that the check further down can tell
  // whether the new folder took over the old one's permissions.
  fs::permissions(program, fs::perms(0750));
  // Another program's files beside the program folder stay.
  test_support::write_file(dir / "prefix" / "lib" / "other-tool" / "tool", "other", 0755);
  test_support::write_file(dir / "prefix" / "lib" / "notes.txt", "mine");
  const fs::path rel = dir / "rel";
  test_support::write_file(rel / "crateblossom-print", new_version_script, 0755);
  test_support::write_file(rel / "lib" / "libx.so.1", "x", 0600);
  // Both links stay inside the program folder: the first points to a file next to it, the second
  // goes from lib/ one level up to the executable. They must be installed as links, unlike the
  // ones that climb out in the hostile cases.
  fs::create_symlink("libx.so.1", rel / "lib" / "libx.so");
  fs::create_symlink("../crateblossom-print", rel / "lib" / "program");
  // Comes after the files and links, so that the MANIFEST of 1.2.0 covers them all; an unlisted
  // entry would make the install refuse the release.
  test_support::write_manifest(rel, "1.2.0");

  auto r = agent_app::updater::install_release(test_support::release_archive(rel, "1.2.0"), program, "1.2.0",
                                               "crateblossom-print");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(test_support::tree_listing(program), test_support::tree_listing(rel));
  EXPECT_FALSE(fs::exists(program / "obsolete.txt"));
  // The mode comes from the folder that was there before, not from the archive, so an access rule
  // set on the installation survives an update.
  EXPECT_EQ(fs::status(program).permissions(), fs::perms(0750));
  EXPECT_EQ(test_support::read_file(dir / "prefix" / "lib" / "other-tool" / "tool"), "other");
  EXPECT_EQ(test_support::read_file(dir / "prefix" / "lib" / "notes.txt"), "mine");
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(dir / "prefix" / "lib")) beside.push_back(e.path().filename());
  // A directory iterator gives entries in no fixed order, so the names are sorted before they are
  // compared. The exact list also shows that no staging or backup folder remains in lib/.
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{"crateblossom-print", "notes.txt", "other-tool"}));
}

// Installed modes equal the archive's mode with the write bits for group and others and the
// set-user-id bit removed, which for these cases is mode & 0755. So 0777 becomes 0755, 0666
// becomes 0644 and 04755 becomes 0755, while 0700 and 0600 stay as they are because nothing is
// ever added.
TEST(UpdateInstall, NothingFromTheArchiveIsWritableByGroupOrOthers) {
  using K = test_support::TarEntry::Kind;
  struct Case {
    test_support::TarEntry entry;
    unsigned installed;
  };
  const Case cases[] = {
      {{"open/", K::directory, "", 0777}, 0755},    {{"group/", K::directory, "", 0775}, 0755},
      {{"private/", K::directory, "", 0700}, 0700}, {{"open/file", K::file, "x", 0666}, 0644},
      {{"group/tool", K::file, "x", 0775}, 0755},   {{"private/key", K::file, "x", 0600}, 0600},
      {{"setuid", K::file, "x", 04755}, 0755},
  };
  // The executable is needed for the release to be accepted at all; the cases are then added to
  // the same archive, so a single install covers them.
  std::vector<test_support::TarEntry> program = {{"crateblossom-print", K::file, new_version_script, 0755}};
  for (const auto& c : cases) program.push_back(c.entry);
  test_support::TempDir dir;
  const fs::path installed = installed_program(dir / "prefix");
  auto r =
      agent_app::updater::install_release(test_support::make_tar_gz(test_support::release_entries("1.2.0", program)),
                                          installed, "1.2.0", "crateblossom-print");
  ASSERT_TRUE(r) << r.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.path);
    // symlink_status reports the special bits together with the ordinary ones, so a set-user-id
    // bit that survived would show up as 04755 and not pass as 0755.
    EXPECT_EQ(static_cast<unsigned>(fs::symlink_status(installed / c.entry.path).permissions()), c.installed);
  }
}

// ---------------------------------------------------------------------------
// The program folder: only a folder of the agent's own is ever replaced

TEST(UpdateInstall, FolderThatDoesNotHoldExactlyItsManifestIsNeverReplaced) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& program)> change;
    std::string error;  // after "the program folder <path> "
  };
  // Shared ending of the errors that advise a folder of its own. The case of a missing file has a
  // different ending, since there a reinstall is what helps.
  const std::string own_folder = "; nothing was changed. Install the agent into a folder of its own to get updates.";
  const std::vector<Case> cases = {
      {"one foreign file", [](const fs::path& p) { test_support::write_file(p / "invoice.pdf", "%PDF"); },
       "holds files that are not part of the agent (invoice.pdf)" + own_folder},
      {"a foreign file in a folder of the agent",
       [](const fs::path& p) { test_support::write_file(p / "share" / "notes.txt", "mine"); },
       "holds files that are not part of the agent (share/notes.txt)" + own_folder},
      {"foreign folders and files, as in a downloads folder",
       [](const fs::path& p) {
         // Leaves four foreign entries: etc-link, photos/, photos/a.jpg and taxes.ods. The error
         // names the first three in that order and counts the rest, hence "and 1 more". The link
         // is listed as one entry; what is in the folder it points to is not.
         test_support::write_file(p / "photos" / "a.jpg", "jpg");
         test_support::write_file(p / "taxes.ods", "ods");
         fs::create_symlink("/etc", p / "etc-link");
       },
       "holds files that are not part of the agent (etc-link, photos/, photos/a.jpg and 1 more)" + own_folder},
      {"an entry of the agent missing", [](const fs::path& p) { fs::remove(p / "share" / "readme.txt"); },
       "lacks files of the agent that its MANIFEST lists (share/readme.txt); nothing was changed. Reinstall the "
       "agent to get updates."},
      {"no MANIFEST", [](const fs::path& p) { fs::remove(p / "MANIFEST"); },
       "has no MANIFEST listing the agent's files" + own_folder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.start_workers();
    ASSERT_TRUE(h.store.wait_for_polls(1, 20s));
    // The folder is changed after the harness has set it up and before the listing, so `before`
    // already contains the foreign file and the comparison proves that it is still there
    // afterwards.
    c.change(h.program_dir);
    const auto before = test_support::tree_listing(h.dir.path() / "prefix");
    h.publish("1.2.0", h.release_archive());

    h.check(false);

    const std::string text = "the program folder " + h.program_dir.string() + " " + c.error;
    // The error carries the version although nothing was downloaded: the feed had already named
    // 1.2.0 when the folder was checked.
    EXPECT_EQ(h.update_now(), status("error", "1.2.0", "install failed: " + text));
    EXPECT_TRUE(log_has("error: update install failed: " + text));
    EXPECT_EQ(h.shell.restarts(), 0);
    EXPECT_EQ(test_support::tree_listing(h.dir.path() / "prefix"), before);
    // Known before the download: the release is not fetched and the workers
    // are never stopped for it.
    EXPECT_EQ(h.store.sim().requests().back().path, test_support::feed_path);
    EXPECT_FALSE(h.suspended());
    const auto worker = h.worker_task(first_store.device_id);
    ASSERT_TRUE(worker);
    EXPECT_FALSE(worker->finished());
  }
}

TEST(UpdateInstall, FolderCheckedAgainRightBeforeTheSwap) {
  // A file that appears after the check before the download still stops the
  // install: the folder is checked again where it is replaced.
  test_support::TempDir dir;
  const fs::path program = installed_program(dir / "prefix");
  // Shows that the folder passes as it stands, so the refusal further down can only come from
  // late.txt, which is written after this call.
  ASSERT_TRUE(agent_app::updater::check_program_folder(program));
  test_support::write_file(program / "late.txt", "late");
  const auto before = test_support::tree_listing(dir / "prefix");
  auto r = agent_app::updater::install_release(
      test_support::make_tar_gz(test_support::release_entries("1.2.0", good_entries())), program, "1.2.0",
      "crateblossom-print");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the program folder " + program.string() +
                           " holds files that are not part of the agent (late.txt); nothing was changed. Install "
                           "the agent into a folder of its own to get updates.");
  EXPECT_EQ(test_support::tree_listing(dir / "prefix"), before);
}

// Comment lines and empty lines are skipped, and a last line without a line break still counts.
// Paths that are absolute or contain an empty, "." or ".." part are refused with their line
// number, so an entry cannot name anything outside the folder.
TEST(UpdateInstall, ManifestLinesAreReadStrictly) {
  struct Case {
    std::string text;
    std::string error;  // empty: read
    std::vector<std::string> entries;
  };
  const std::vector<Case> cases = {
      {"# crateblossom-print 1.1.1 linux-x86_64\nMANIFEST\na/\na/b\n", "", {"MANIFEST", "a/", "a/b"}},
      {"MANIFEST\n# a comment between\n\nx", "", {"MANIFEST", "x"}},
      {"MANIFEST\n/etc/passwd\n", "line 2", {}},
      {"MANIFEST\na//b\n", "line 2", {}},
      {"MANIFEST\n./a\n", "line 2", {}},
      {"MANIFEST\na/../../b\n", "line 2", {}},
      {"MANIFEST\n..\n", "line 2", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test_support::TempDir dir;
    test_support::write_file(dir / "MANIFEST", c.text);
    auto r = agent_app::updater::read_manifest(dir.path());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      // On failure the result holds no entries at all, not the lines read up to the bad one; the
      // error cases therefore compare only the text.
      EXPECT_EQ(std::vector<std::string>(r->begin(), r->end()), c.entries);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(),
                "the MANIFEST in the program folder " + dir.path().string() + " is not valid (" + c.error + ")");
    }
  }
}

// ---------------------------------------------------------------------------
// Installations the package manager updates

TEST(PackageManaged, BuildForAPackageManagerNeverAsksTheFeed) {
  Harness h;
  // Marks the build as one whose updates come from a package manager. A newer release is published
  // anyway, so that a check that did run would have something to install.
  h.settings.package_managed = true;
  h.publish("1.2.0", h.release_archive());
  const auto before = test_support::tree_listing(h.dir.path() / "prefix");
  // A check the user asks for gets the same answer as an automatic one. Both run on one harness,
  // so the request count after the loop covers the two together.
  for (const bool manual : {false, true}) {
    h.check(manual);
    // Said once in the log, and shown as what it is: no failure.
    EXPECT_EQ(h.shell.last(), status("package_managed"));
    EXPECT_TRUE(log_has("info: not checking for updates: " + std::string(agent_app::package_manager_text)));
  }
  EXPECT_EQ(h.feed.feed_requests(), 0u);
  EXPECT_EQ(test_support::tree_listing(h.dir.path() / "prefix"), before);
  EXPECT_EQ(h.shell.restarts(), 0);
}

// The answer depends on the path alone; none of these folders has to exist. /usr and what is below
// it belong to the package manager, except /usr/local. Whole path parts are compared, so /usr2
// does not match, and neither does the relative usr/lib.
TEST(PackageManaged, SystemLocationsBelongToThePackageManager) {
  struct Case {
    const char* dir;
    bool system;
  };
  const Case cases[] = {
      {"/usr/lib/crateblossom-print", true},
      {"/usr/libexec/crateblossom-print", true},
      {"/usr", true},
      {"/usr/local/lib/crateblossom-print", false},
      {"/usr/local", false},
      {"/usr2/lib/crateblossom-print", false},
      {"/opt/crateblossom-print/lib", false},
      {"/home/m/.local/lib/crateblossom-print", false},
      {"usr/lib/crateblossom-print", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(agent_app::updater::is_system_location(c.dir), c.system);
  }
}

// Runs `fn` on a thread of its own whose real user and group are `id`, the
// ones access() asks for; other threads keep running as root. The raw system
// calls change only the calling thread (glibc's wrappers would change all).
template <class Fn>
auto as_real_user(unsigned id, Fn fn) {
  // Holds the answer across the thread's end, so the return type of `fn` must be
  // default-constructible and assignable. No lock is needed, as the caller reads it only after
  // join().
  decltype(fn()) result{};
  std::string failure;
  std::thread t([&] {
    // The -1 arguments leave the effective and saved ids alone. The thread thus keeps root's
    // effective id, which lets it change the group, then the user, and switch back later. If
    // either call fails, for instance when the tests do not run as root, `fn` is not run.
    if (::syscall(SYS_setresgid, id, -1, -1) != 0 || ::syscall(SYS_setresuid, id, -1, -1) != 0) {
      failure = std::strerror(errno);
      return;
    }
    result = fn();
    if (::syscall(SYS_setresuid, 0, -1, -1) != 0 || ::syscall(SYS_setresgid, 0, -1, -1) != 0) {
      failure = std::strerror(errno);
    }
  });
  t.join();
  // Thrown here and not in the thread, because an exception that leaves a thread function ends the
  // whole program. For the same reason `fn` itself must not throw.
  if (!failure.empty()) throw std::runtime_error("cannot switch the thread's user: " + failure);
  return result;
}

// Checks the permission rule with one folder and three situations. What counts is whether the real
// user may write to the parent, since replacing the program folder means creating and renaming
// entries there.
TEST(PackageManaged, FolderWhoseParentTheUserCannotWriteIsLeftAlone) {
  constexpr unsigned nobody = 65534;
  test_support::TempDir dir;
  const fs::path program = installed_program(dir / "prefix");
  const fs::path parent = program.parent_path();
  // The path up to the parent must be searchable for the user (root may
  // still count as a member of the folders' group).
  for (fs::path p = parent; p != dir.path().parent_path(); p = p.parent_path()) {
    // mkdtemp creates its directory with mode 0700, so without the added search bits the other
    // user could not reach the parent at all and the answers would not depend on its write
    // permission. The loop covers lib, prefix and the temporary directory itself, and stops before
    // the directory above.
    fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  }
  fs::permissions(parent, fs::perms(0755));  // owned by root: not writable for nobody
  EXPECT_TRUE(as_real_user(nobody, [&] { return agent_app::updater::left_to_package_manager(program, false); }));
  // Writable for everyone (as the user's own folder is for the user).
  fs::permissions(parent, fs::perms(0777));
  EXPECT_FALSE(as_real_user(nobody, [&] { return agent_app::updater::left_to_package_manager(program, false); }));
  // Root may write anywhere; its own folders are its to update.
  fs::permissions(parent, fs::perms(0755));
  EXPECT_FALSE(agent_app::updater::left_to_package_manager(program, false));
  // With true as the second argument the answer is yes even for root and a folder it can write;
  // the permissions no longer matter.
  EXPECT_TRUE(agent_app::updater::left_to_package_manager(program, true));
}

// ---------------------------------------------------------------------------
// Feed answers

TEST(UpdateCheck, SameVersionIsIdleAfterAnAutomaticCheck) {
  Harness h;
  // The archive and signature are dummies: when the offered version equals the running one, the
  // check ends before either is used.
  h.offer("1.1.1", "/releases/same.tar.gz", "unused", "unused");
  h.check(false);
  EXPECT_EQ(h.shell.updates(), (std::vector<nlohmann::json>{status("checking"), status("idle")}));
  EXPECT_EQ(h.feed.archive_requests("/releases/same.tar.gz"), 0u);
}

TEST(UpdateCheck, SameVersionShowsUpToDateAfterAManualCheckThenIdle) {
  Harness h;
  // Build metadata after "+" does not count in version order, so 1.1.1+other.build is the same
  // version as 1.1.1. The status shown is the running version, without the offered suffix.
  h.offer("1.1.1+other.build", "/releases/same.tar.gz", "unused", "unused");
  const auto start = std::chrono::steady_clock::now();
  h.check(true);
  // check() returns only after "uptodate" has been shown for its display time and idle has
  // followed, so the elapsed time is at least that long.
  EXPECT_GE(std::chrono::steady_clock::now() - start, h.app->timings.updater.uptodate_display);
  EXPECT_EQ(h.shell.updates(),
            (std::vector<nlohmann::json>{status("checking"), status("uptodate", "1.1.1"), status("idle")}));
  EXPECT_TRUE(log_has("info: update check: v1.1.1 is up to date"));
}

// One feed answer per case and the last status it must lead to. No update, an older version or a
// pre-release of the running one end in idle; a feed that cannot be used ends in an error without
// a version. The release URLs are placeholders, as no case gets as far as a download.
TEST(UpdateCheck, FeedAnswersEndTheCheckAsTheySay) {
  struct Case {
    const char* name;
    std::function<void(test_support::ReleaseFeed&)> serve;
    nlohmann::json last;
  };
  // The expected text for the non-JSON answer is taken from the parser itself, so a change in the
  // parser's wording does not break this test. What is fixed here is only the part before it.
  const std::vector<Case> cases = {
      {"204 means no update", [](auto& f) { f.serve_feed_status(204); }, status("idle")},
      {"older version", [](auto& f) { f.serve_feed(test_support::feed_json("1.1.0", "https://x/a", "s")); },
       status("idle")},
      {"pre-release of the running version",
       [](auto& f) { f.serve_feed(test_support::feed_json("1.1.1-rc.1", "https://x/a", "s")); }, status("idle")},
      {"server error", [](auto& f) { f.serve_feed_status(503, "down"); },
       status("error", std::nullopt, "the update feed answered HTTP 503")},
      {"not found", [](auto& f) { f.serve_feed_status(404); },
       status("error", std::nullopt, "the update feed answered HTTP 404")},
      {"not JSON", [](auto& f) { f.serve_feed("<html>"); },
       status("error", std::nullopt,
              "the update feed is not valid: " + agent_core::json::parse_strict("<html>").error())},
      {"no version", [](auto& f) { f.serve_feed(R"({"platforms":{}})"); },
       status("error", std::nullopt, "the update feed is not valid: missing field \"version\"")},
      {"invalid version", [](auto& f) { f.serve_feed(R"({"version":"1.2","url":"https://x/a","signature":"s"})"); },
       status("error", std::nullopt,
              "the update feed is not valid: invalid version \"1.2\": expected MAJOR.MINOR.PATCH")},
      {"no entry for this platform",
       [](auto& f) { f.serve_feed(test_support::feed_json("1.2.0", "https://x/a", "s", "windows-x86_64")); },
       status("error", std::nullopt, "the update feed has no release for " + test_support::this_platform_key())},
      {"neither platforms nor top-level entry", [](auto& f) { f.serve_feed(R"({"version":"1.2.0"})"); },
       status("error", std::nullopt,
              "the update feed is not valid: it has neither \"platforms\" nor a top-level \"url\" and \"signature\"")},
      {"duplicate key", [](auto& f) { f.serve_feed(R"({"version":"1.2.0","version":"1.3.0"})"); },
       status("error", std::nullopt, "the update feed is not valid: duplicate key \"version\"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h({.paired = {first_store}});
    c.serve(h.feed);
    h.check(false);
    EXPECT_EQ(h.shell.last(), c.last);
    // Exactly one request: after a failure such as the 503 the check ends and does not ask again
    // on its own.
    EXPECT_EQ(h.feed.feed_requests(), 1u);
  }
}

TEST(UpdateCheck, TopLevelEntryServesPlatformsWithoutTheirOwn) {
  Harness h;
  const fs::path release = h.make_release_dir();
  const std::string archive = test_support::release_archive(release, "1.2.0");
  h.publish("1.2.0", archive);  // signs and serves; the feed is replaced below
  const fs::path file = h.dir / "top.tar.gz";
  // Signing works on a file, so the archive is written out first. The bytes served below are the
  // same ones, otherwise the signature would not match.
  test_support::write_file(file, archive);
  const std::string signature =
      test_support::minisign_sign(UpdaterEnv::release_keys, file, test_support::release_comment("1.2.0"));
  h.feed.serve_archive("/releases/top.tar.gz", archive);
  // "platforms" lists only another system, so this machine finds no entry there and must fall back
  // to the top-level url and signature. Compare the feed table above, where there is no top-level
  // entry and the same gap is an error.
  nlohmann::ordered_json feed = {{"version", "1.2.0"},
                                 {"url", h.feed.url_of("/releases/top.tar.gz")},
                                 {"signature", signature},
                                 {"platforms", {{"darwin-aarch64", {{"url", "https://x/mac"}, {"signature", "s"}}}}}};
  h.feed.serve_feed(feed.dump());
  h.check(false);
  EXPECT_EQ(h.shell.restarts(), 1);
  // The archive published first is still served under its own path; this request shows that the
  // install used the top-level URL and not that one.
  EXPECT_EQ(h.feed.archive_requests("/releases/top.tar.gz"), 1u);
}

TEST(UpdateCheck, PlainHttpEndpointIsRefusedBeforeAnyRequest) {
  Harness h({.paired = {}});
  h.app->state.with_config([&](agent_core::Config& c) {
    // The feed URL is built from the first pairing's base. The slash at the end is dropped before
    // the feed path is added, so the error below shows a single slash after the port.
    c.pairings.push_back(agent_core::Pairing{"http://127.0.0.1:9/", "dev-x", "x.myshopify.com", "desk", std::nullopt});
  });
  h.check(true);
  const std::string text = "the update endpoint must use https: http://127.0.0.1:9/downloads/print-agent/latest.json";
  EXPECT_EQ(h.shell.last(), status("error", std::nullopt, text));
  EXPECT_TRUE(log_has("warning: update check failed: " + text));
}

TEST(UpdateCheck, UnparsableEndpointFailsWithTheParserText) {
  Harness h({.paired = {}});
  h.app->state.with_config([&](agent_core::Config& c) {
    c.pairings.push_back(agent_core::Pairing{"https://exa mple.com", "dev-x", "x.myshopify.com", "desk", std::nullopt});
  });
  h.check(true);
  const auto last = h.shell.last();
  EXPECT_EQ(last["state"], "error");
  // The space makes the host invalid. Only the start of the text is compared, since the reason
  // after it comes from the URL parser.
  EXPECT_TRUE(last["error"].get<std::string>().starts_with(
      "bad update endpoint https://exa mple.com/downloads/print-agent/latest.json: "))
      << last;
}

// Three failures in a row on one harness: no answer in time, an HTTP error, and a release URL
// without https. None of them may leave a state that changes how the next check ends.
TEST(UpdateCheck, DownloadFailuresEndAsDownloadFailed) {
  Harness h;
  // Far shorter than the 5 s the archive takes to answer, so the request gives up first and the
  // test does not have to wait for the server.
  h.app->timings.updater.request_timeout = 300ms;
  h.feed.serve_feed(test_support::feed_json("1.2.0", h.feed.url_of("/releases/slow.tar.gz"), "s"));
  h.feed.serve_archive("/releases/slow.tar.gz", "x", 5s);
  h.check(false);
  const auto last = h.shell.last();
  EXPECT_EQ(last["state"], "error");
  EXPECT_EQ(last["version"], nullptr);
  EXPECT_TRUE(last["error"].get<std::string>().starts_with("download failed: ")) << last;

  h.feed.serve_feed(test_support::feed_json("1.2.0", h.feed.url_of("/releases/missing.tar.gz"), "s"));
  h.store.sim().reply("GET", "/releases/missing.tar.gz", test_support::SimReply::text(404, "no"));
  h.check(false);
  EXPECT_EQ(h.shell.last(), status("error", std::nullopt, "download failed: the release download answered HTTP 404"));

  // The feed itself came over https, yet the URL it names is checked again by the same rule. The
  // error comes from the scheme alone, before any connection to that address.
  h.feed.serve_feed(test_support::feed_json("1.2.0", "http://127.0.0.1:9/a.tar.gz", "s"));
  h.check(false);
  EXPECT_EQ(h.shell.last(), status("error", std::nullopt,
                                   "download failed: the release URL must use https: http://127.0.0.1:9/a.tar.gz"));
}

TEST(UpdateCheck, DownloadLimitBoundsTheWholeDownload) {
  Harness h;
  // One limit for the download as a whole, set well under the 8 s delay of the answer. Reaching it
  // gives a message of its own, without the "download failed: " prefix of the other download
  // errors.
  h.app->timings.updater.download_limit = 1s;
  h.feed.serve_feed(test_support::feed_json("1.2.0", h.feed.url_of("/releases/slow.tar.gz"), "s"));
  h.feed.serve_archive("/releases/slow.tar.gz", "x", 8s);
  h.check(false);
  EXPECT_EQ(h.shell.last(), status("error", std::nullopt, "download timed out after 1s"));
  EXPECT_TRUE(log_has("warning: update check failed: download timed out after 1s"));
}

TEST(UpdateCheck, RedirectsAreFollowedOnlyToHttps) {
  // A plain-HTTP server that would answer everything, and must hear nothing.
  test_support::StoreSim plain;
  test_support::ReleaseFeed plain_feed(plain);
  struct Case {
    const char* name;
    std::function<void(Harness&)> serve;
    std::string prefix;  // of the error text
  };
  const std::vector<Case> cases = {
      {"feed redirected to http",
       [&](Harness& h) {
         // Replaces the feed's normal answer with a redirect to the plain server, which has a feed
         // ready at the same path.
         h.store.sim().reply("GET", std::string(test_support::feed_path),
                             test_support::SimReply::redirect(302, plain.url(test_support::feed_path)));
       },
       "could not fetch the update feed: "},
      {"archive redirected to http",
       [&](Harness& h) {
         // The signature is genuine and the feed is fetched over https as usual, so the redirect
         // of the archive is the only thing wrong in this case.
         const std::string signature = h.publish("1.2.0", h.release_archive());
         h.store.sim().reply("GET", "/releases/moved.tar.gz",
                             test_support::SimReply::redirect(302, plain.url("/releases/moved.tar.gz")));
         h.feed.serve_feed(test_support::feed_json("1.2.0", h.feed.url_of("/releases/moved.tar.gz"), signature));
       },
       "download failed: "},
  };
  // The plain server has proper answers for both paths. That way a followed redirect would show up
  // as a request there and not be hidden behind a refused connection.
  plain_feed.serve_feed(test_support::feed_json("1.2.0", plain.url("/releases/moved.tar.gz"), "s"));
  plain_feed.serve_archive("/releases/moved.tar.gz", "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.serve(h);
    const auto before = test_support::tree_listing(h.program_dir);
    h.check(false);
    const auto last = h.shell.last();
    EXPECT_EQ(last["state"], "error");
    EXPECT_TRUE(last["error"].get<std::string>().starts_with(c.prefix)) << last;
    EXPECT_EQ(h.shell.restarts(), 0);
    EXPECT_EQ(test_support::tree_listing(h.program_dir), before);
    // The plain server is shared by both cases and its requests add up, so the count has to be
    // zero after each of them.
    EXPECT_EQ(plain.requests().size(), 0u);
  }
}

TEST(UpdateCheck, RedirectToHttpsIsFollowed) {
  Harness h;
  const fs::path release = h.make_release_dir();
  const std::string signature = h.publish("1.2.0", test_support::release_archive(release, "1.2.0"));
  // The path under which publish serves the first archive of version 1.2.0. It has to match that
  // naming, as both the redirect and the request count below depend on it.
  const std::string served = "/releases/agent-1.2.0-1.tar.gz";
  h.store.sim().reply("GET", "/releases/moved.tar.gz", test_support::SimReply::redirect(302, h.feed.url_of(served)));
  // The signature covers the archive's bytes and its comment, not its address, so it stays valid
  // when the feed names another URL that leads to the same file.
  h.feed.serve_feed(test_support::feed_json("1.2.0", h.feed.url_of("/releases/moved.tar.gz"), signature));
  h.check(false);
  EXPECT_EQ(h.shell.restarts(), 1);
  EXPECT_EQ(h.feed.archive_requests(served), 1u);
  EXPECT_EQ(test_support::tree_listing(h.program_dir), test_support::tree_listing(release));
}

// Error texts quote parts of the feed, such as the release URL or a duplicate key. A line break in
// them must not start a new line in the log that looks like a record of its own, so control
// characters have to appear as escapes.
TEST(UpdateCheck, FeedTextCannotForgeLogLines) {
  struct Case {
    const char* name;
    std::string feed;
  };
  // In the second case the doubled backslash puts a JSON escape into the feed, which the parser
  // turns into a real line break inside the key. The third adds an escape sequence for terminals
  // and U+0085, a line break that UTF-8 writes as the two bytes c2 85.
  const std::vector<Case> cases = {
      {"release URL with a line break",
       test_support::feed_json("1.2.0", "http://x/a\nerror: update installed; restarting", "s")},
      {"key with a line break", "{\"version\":\"1.2.0\",\"a\\nerror: forged\":1,\"a\\nerror: forged\":2}"},
      {"carriage return and escape sequence", test_support::feed_json("1.2.0",
                                                                      "http://x/a\r\x1b[2Kerror: forged\xc2\x85"
                                                                      "error: forged",
                                                                      "s")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.feed.serve_feed(c.feed);
    h.check(false);
    EXPECT_EQ(h.shell.last()["state"], "error");
    const auto records = updater_log();
    ASSERT_FALSE(records.empty());
    const std::string last = records.back();
    EXPECT_TRUE(last.starts_with("warning: update check failed: ")) << last;
    // One record, one line: every control character is written as an escape.
    const std::string body = last.substr(0, last.find_last_not_of("\r\n") + 1);
    // The cast is needed because char may be signed: a byte such as 0xc2 would then be negative
    // and count as less than 0x20, though it is an ordinary part of UTF-8 text.
    for (const char ch : body) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << last;
    // Both bytes of U+0085 are above 0x20, so the loop over single bytes cannot catch it and it is
    // searched for separately.
    EXPECT_EQ(body.find("\xc2\x85"), std::string::npos) << last;
    // Shows that the character was written out as an escape and not silently dropped, so the log
    // still tells what the feed contained.
    EXPECT_TRUE(body.find("\\x0a") != std::string::npos || body.find("\\x0d") != std::string::npos) << last;
  }
}

// ---------------------------------------------------------------------------
// Feed URL

TEST(FeedUrl, FollowsTheFirstPairingsServer) {
  // `bases` are the API bases of the paired stores in order, `expected` the resulting feed URL,
  // and `why` the label shown when a case fails.
  struct Case {
    std::vector<std::string> bases;
    std::string expected;
    const char* why;
  };
  const std::string fallback = std::string(agent_core::build::default_api_base) + feed_suffix;
  // Only the first store counts. If its base is empty or nothing but white space, the default base
  // is used, even when a second store has a good one. White space is looked at only to decide
  // whether the base is blank: a leading space before a real address stays in the URL. Slashes at
  // the end are removed, however many there are, but a path such as /api is kept.
  const Case cases[] = {
      {{}, fallback, "no store paired: the default API base"},
      {{"https://store.example"}, "https://store.example" + feed_suffix, "plain base"},
      {{"https://store.example/"}, "https://store.example" + feed_suffix, "one trailing slash"},
      {{"https://store.example//"}, "https://store.example" + feed_suffix, "two trailing slashes"},
      {{"https://store.example/api/"}, "https://store.example/api" + feed_suffix, "a path is kept"},
      {{""}, fallback, "empty base"},
      {{" \t\u00a0"}, fallback, "Unicode white space only"},
      {{" https://store.example"}, " https://store.example" + feed_suffix, "kept untrimmed otherwise"},
      {{"https://first.example", "https://second.example"},
       "https://first.example" + feed_suffix,
       "the second store is never used"},
      {{"", "https://second.example"}, fallback, "a blank first store is not skipped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Harness h({.paired = {}});
    h.app->state.with_config([&](agent_core::Config& cfg) {
      int i = 0;
      for (const auto& b : c.bases) {
        // Numbers the device ids from dev-1 upwards, so that two stores in one case are two
        // distinct pairings.
        cfg.pairings.push_back(
            agent_core::Pairing{b, "dev-" + std::to_string(++i), "s.myshopify.com", "d", std::nullopt});
      }
    });
    // Only puts the URL together and sends nothing, so the example hosts do not have to exist.
    EXPECT_EQ(agent_app::updater::feed_url(*h.app), c.expected);
  }
}

TEST(UpdateCheck, SecondStoresServerIsNeverAsked) {
  // A complete HTTPS server that could answer a feed request. Zero requests therefore mean that it
  // was not asked, not that it could not be reached.
  test_support::StoreSim second(test_support::SimOptions::https());
  test_support::ReleaseFeed second_feed(second);
  Harness h({.paired = {}});
  h.app->state.with_config([&](agent_core::Config& c) {
    // The order of these two lines is what the test is about: the store added first supplies the
    // feed.
    c.pairings.push_back(h.pairing(first_store));
    c.pairings.push_back(agent_core::Pairing{second.base_url(), "dev-2", "two.myshopify.com", "d", std::nullopt});
  });
  h.check(false);
  EXPECT_EQ(h.feed.feed_requests(), 1u);
  EXPECT_EQ(second.requests().size(), 0u);
}

// ---------------------------------------------------------------------------
// The loop

TEST(UpdateLoop, FirstAutomaticCheckComesAfterTheFirstDelay) {
  HarnessOptions o;
  o.paired = {};
  // Short enough to wait for, yet long enough to tell a delayed first check from one that starts
  // at once.
  o.timings.updater.first_delay = 400ms;
  Harness h(o);
  h.app->state.with_config([&](agent_core::Config& c) { c.pairings.push_back(h.pairing(first_store)); });
  // Taken before the loop starts, so the measured time includes the whole delay and can only be
  // longer than it. The clock is the one the server stamps its requests with, which makes the two
  // times comparable.
  const auto start = test_support::SimClock::now();
  h.start_loop();
  ASSERT_TRUE(h.store.sim().wait_for_requests(1, 20s));
  const auto first = h.store.sim().requests_to("GET", test_support::feed_path).at(0).received;
  EXPECT_GE(first - start, 400ms);
  // Automatic: a 204 ends in idle, never "uptodate".
  ASSERT_TRUE(eventually([&] { return h.shell.updates().size() == 2; }));
  EXPECT_EQ(h.shell.updates(), (std::vector<nlohmann::json>{status("checking"), status("idle")}));
}

// With the first automatic check an hour away, a feed request within 10 seconds can only come from
// the user's request, which must wake the waiting loop. The call may come before the loop has
// begun to wait, so the request must be remembered and not lost.
TEST(UpdateLoop, RequestDuringTheFirstWaitStartsAManualCheckAtOnce) {
  Harness h;  // first delay and interval are an hour
  h.start_loop();
  agent_app::request_update_check(*h.app);
  ASSERT_TRUE(eventually([&] { return h.feed.feed_requests() == 1; }, 10s));
  // A manual check without an update gives three statuses: checking, uptodate and idle. Waiting
  // for all three makes the second to last one the "uptodate" that is compared below.
  ASSERT_TRUE(eventually([&] { return h.shell.updates().size() >= 3; }));
  const auto seen = h.shell.updates();
  // Manual: "uptodate" with the running version comes before idle.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2], status("uptodate", "1.1.1"));
}

TEST(UpdateLoop, RequestsDuringACheckAddExactlyOneMoreCheck) {
  Harness h;
  // The delayed answer keeps the first check busy for 600 ms, which leaves time for the two
  // further requests to arrive while it runs.
  h.store.sim().reply("GET", std::string(test_support::feed_path), test_support::SimReply::text(204, "").after(600ms));
  h.start_loop();
  agent_app::request_update_check(*h.app);
  // The feed request proves that the first check is under way. Without this wait the later
  // requests could arrive before it starts and merge with the first one.
  ASSERT_TRUE(h.store.sim().wait_for_requests(1, 10s));
  // Two requests in a row during the check: they are remembered as one pending check and not
  // counted, so the total is two feed requests and not three.
  agent_app::request_update_check(*h.app);
  agent_app::request_update_check(*h.app);
  ASSERT_TRUE(eventually([&] { return h.feed.feed_requests() == 2; }, 10s));
  // Give a third check every chance to start: two answer delays plus the
  // up-to-date display time.
  ASSERT_TRUE(eventually([&] { return h.shell.updates().size() >= 6; }));
  EXPECT_EQ(h.shell.last(), status("idle"));
  // A missing third check cannot be waited for, only given time to appear. The pause starts when
  // both checks have ended, with six statuses of three each and idle as the last.
  std::this_thread::sleep_for(900ms);
  EXPECT_EQ(h.feed.feed_requests(), 2u);
}

}  // namespace
}  // namespace updater_test

// Runs during static initialization, so the environment is registered before the tests start, as
// GoogleTest requires. GoogleTest takes ownership of the object, which must not be deleted here;
// the variable exists only so that the call can be made at namespace scope. The keys of UpdaterEnv
// are used inside test bodies only, after its setup has run.
testing::Environment* const updater_env = testing::AddGlobalTestEnvironment(new updater_test::UpdaterEnv);
