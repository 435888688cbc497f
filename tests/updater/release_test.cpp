// One update check from the feed to the install, against an HTTPS store that
// serves the feed and releases signed by the real minisign tool: which feed
// answers lead to an update, which signatures are trusted, which archives are
// refused, and when the update loop runs a check.

#include <gtest/gtest.h>

#include "app/updater/feed.hpp"
#include "app/updater/install.hpp"
#include "app/updater/minisign.hpp"
#include "core/json_read.hpp"
#include "tests/updater/updater_harness.hpp"

namespace updater_test {
namespace {

const std::string feed_suffix(test_support::feed_path);

// ---------------------------------------------------------------------------
// Signatures and a good install

TEST(UpdateCheck, SignedReleaseIsDownloadedInstalledAndRestarted) {
  Harness h;
  const fs::path release = h.make_release_dir();
  h.publish("1.2.0", test_support::tar_gz_of_directory(release));

  h.check(false);

  EXPECT_EQ(h.shell.updates(),
            (std::vector<nlohmann::json>{status("checking"), status("downloading", "1.2.0"),
                                         status("installing", "1.2.0")}));
  EXPECT_EQ(h.shell.restarts(), 1);
  EXPECT_EQ(test_support::tree_listing(h.install_dir), test_support::tree_listing(release));
  EXPECT_TRUE(log_has("info: update available: v1.2.0 (running v1.1.1)"));
  EXPECT_TRUE(log_has("info: workers stopped; installing v1.2.0"));
  EXPECT_TRUE(log_has("info: update installed; restarting"));
  // Nothing is left beside the install directory.
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(h.install_dir.parent_path())) {
    if (e.path().filename().string().starts_with(".app.")) beside.push_back(e.path().filename());
  }
  EXPECT_EQ(beside, std::vector<std::string>{});
  // Workers stay suspended until the restart.
  EXPECT_TRUE(h.suspended());
}

TEST(UpdateCheck, LegacySignatureIsAcceptedToo) {
  Harness h;
  const fs::path release = h.make_release_dir();
  h.publish("1.2.0", test_support::tar_gz_of_directory(release), UpdaterEnv::release_keys,
            test_support::SignStyle::legacy);
  h.check(false);
  EXPECT_EQ(h.shell.restarts(), 1);
  EXPECT_EQ(test_support::tree_listing(h.install_dir), test_support::tree_listing(release));
}

// Replaces the trusted comment line of a Base64 .minisig text.
std::string with_trusted_comment(const std::string& signature_base64, const std::string& comment) {
  std::string file = test_support::base64_decode(signature_base64);
  // Past the untrusted comment, whose label ends the same way.
  const auto start = file.find("\ntrusted comment: ") + 1;
  const auto end = file.find('\n', start);
  file.replace(start, end - start, "trusted comment: " + comment);
  return test_support::base64_encode(file);
}

TEST(UpdateCheck, ArchivesThatDoNotMatchTheReleaseSignatureAreNeverInstalled) {
  struct Case {
    const char* name;
    std::function<void(Harness&, const std::string& archive)> offer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"one byte of the archive changed",
       [](Harness& h, const std::string& archive) {
         const std::string signature = h.publish("1.2.0", archive);
         std::string tampered = archive;
         tampered[tampered.size() / 2] ^= 0x01;
         h.offer("1.2.0", "/releases/tampered.tar.gz", tampered, signature);
       },
       "download failed: signature verification failed"},
      {"signed with another key",
       [](Harness& h, const std::string& archive) { h.publish("1.2.0", archive, UpdaterEnv::other_keys); },
       "download failed: signature key id does not match the release key"},
      {"trusted comment edited",
       [](Harness& h, const std::string& archive) {
         const std::string signature = h.publish("1.2.0", archive);
         h.offer("1.2.0", "/releases/edited.tar.gz", archive, with_trusted_comment(signature, "crateblossom-print 9.9.9"));
       },
       "download failed: trusted comment signature verification failed"},
      {"signature text is not Base64",
       [](Harness& h, const std::string& archive) { h.offer("1.2.0", "/releases/x.tar.gz", archive, "not base64!"); },
       "download failed: the release signature is malformed: not Base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.start_workers();
    ASSERT_TRUE(h.store.wait_for_polls(1, 20s));
    const auto worker = h.worker_task(first_store.device_id);
    ASSERT_TRUE(worker);
    const auto before = test_support::tree_listing(h.install_dir);
    c.offer(h, test_support::tar_gz_of_directory(h.make_release_dir()));

    h.check(true);

    EXPECT_EQ(h.update_now(), status("error", std::nullopt, c.error));
    EXPECT_EQ(h.shell.updates().at(h.shell.updates().size() - 2), status("downloading", "1.2.0"));
    EXPECT_TRUE(log_has("warning: update check failed: " + c.error));
    EXPECT_EQ(h.shell.restarts(), 0);
    EXPECT_EQ(test_support::tree_listing(h.install_dir), before);
    // The worker was never touched.
    EXPECT_FALSE(h.suspended());
    const auto after = h.worker_task(first_store.device_id);
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->finished());
  }
}

TEST(UpdateCheck, ReleaseKeyMustBeAMinisignPublicKey) {
  const auto good = agent_app::updater::parse_public_key(UpdaterEnv::release_keys.public_base64());
  ASSERT_TRUE(good) << good.error();
  // The key line alone, as `minisign -P` takes it, names the same key.
  const std::string pub = test_support::read_file(UpdaterEnv::release_keys.public_file);
  const std::string key_line = pub.substr(pub.find('\n') + 1, 56);
  const auto bare = agent_app::updater::parse_public_key(key_line);
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->key, good->key);
  EXPECT_EQ(bare->key_id, good->key_id);

  struct Case {
    std::string text;
    std::string error;
  };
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
  h.settings.public_key = "";
  h.publish("1.2.0", test_support::tar_gz_of_directory(h.make_release_dir()));
  h.check(true);
  EXPECT_EQ(h.shell.last(),
            status("error", std::nullopt, "the release public key is not valid: none was configured in this build"));
  EXPECT_EQ(h.feed.feed_requests(), 0u);
}

// ---------------------------------------------------------------------------
// Archives

struct HostileCase {
  const char* name;
  std::vector<test_support::TarEntry> extra;
  std::string error;
};

std::vector<test_support::TarEntry> good_entries() {
  using K = test_support::TarEntry::Kind;
  return {{"crateblossom-print", K::file, new_version_script, 0755}, {"share/", K::directory, "", 0755},
          {"share/readme.txt", K::file, "version 1.2.0\n", 0644}};
}

TEST(UpdateInstall, HostileArchivesAreRefusedAndLeaveTheInstallUntouched) {
  using K = test_support::TarEntry::Kind;
  const std::vector<HostileCase> cases = {
      {"parent directory entry", {{"../x", K::file, "escaped", 0644}},
       "the update archive entry \"../x\" leaves the install directory"},
      {"dot-dot in the middle", {{"share/../../x", K::file, "escaped", 0644}},
       "the update archive entry \"share/../../x\" leaves the install directory"},
      {"absolute path", {{"/tmp/cb-update-absolute", K::file, "escaped", 0644}},
       "the update archive entry \"/tmp/cb-update-absolute\" has an absolute path"},
      {"symlink to an absolute path", {{"share/etc", K::symlink, "/etc", 0777}},
       "the update archive entry \"share/etc\" is a symbolic link pointing outside the install directory"},
      {"symlink climbing out", {{"share/up", K::symlink, "../../..", 0777}},
       "the update archive entry \"share/up\" is a symbolic link pointing outside the install directory"},
      {"hard link to an outside file", {{"passwd", K::hardlink, "/etc/passwd", 0644}},
       "the update archive entry \"passwd\" is a hard link pointing outside the install directory"},
      {"hard link climbing out", {{"up", K::hardlink, "../outside", 0644}},
       "the update archive entry \"up\" is a hard link pointing outside the install directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto entries = good_entries();
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    const auto before = test_support::tree_listing(h.install_dir);
    const auto beside_before = test_support::tree_listing(h.dir.path());

    h.publish("1.2.0", test_support::make_tar_gz(entries));
    h.check(false);

    EXPECT_EQ(h.shell.last(), status("error", "1.2.0", "install failed: " + c.error));
    EXPECT_TRUE(log_has("error: update install failed: " + c.error));
    EXPECT_EQ(h.shell.restarts(), 0);
    EXPECT_EQ(test_support::tree_listing(h.install_dir), before);
    EXPECT_FALSE(fs::exists("/tmp/cb-update-absolute"));
    EXPECT_FALSE(fs::exists(h.dir.path() / "x"));
    // No staging directory is left behind either (only the published files were added).
    for (const auto& e : fs::directory_iterator(h.dir.path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".app.")) << e.path();
    }
    (void)beside_before;
  }
}

TEST(UpdateInstall, ArchiveWithoutARunnableExecutableIsRefused) {
  using K = test_support::TarEntry::Kind;
  struct Case {
    const char* name;
    std::vector<test_support::TarEntry> entries;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no executable", {{"share/readme.txt", K::file, "x", 0644}},
       "the update archive does not contain the executable crateblossom-print"},
      {"executable bit missing", {{"crateblossom-print", K::file, new_version_script, 0644}},
       "the update archive's crateblossom-print is not executable"},
      {"executable is a link", {{"bin/real", K::file, new_version_script, 0755}, {"crateblossom-print", K::symlink, "bin/real", 0777}},
       "the update archive does not contain the executable crateblossom-print"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    test_support::write_file(dir / "app" / "crateblossom-print", installed_version_script, 0755);
    const auto before = test_support::tree_listing(dir / "app");
    auto r = agent_app::updater::install_archive(test_support::make_tar_gz(c.entries), dir / "app", "crateblossom-print");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(test_support::tree_listing(dir / "app"), before);
  }
}

TEST(UpdateInstall, DamagedArchiveIsRefused) {
  test_support::TempDir dir;
  test_support::write_file(dir / "app" / "crateblossom-print", installed_version_script, 0755);
  const auto before = test_support::tree_listing(dir / "app");
  std::string archive = test_support::make_tar_gz(good_entries());
  archive.resize(archive.size() / 2);
  auto r = agent_app::updater::install_archive(archive, dir / "app", "crateblossom-print");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("the update archive is damaged: ")) << r.error();
  EXPECT_EQ(test_support::tree_listing(dir / "app"), before);
}

TEST(UpdateInstall, ReplacesTheWholeDirectoryKeepingModesAndInnerLinks) {
  test_support::TempDir dir;
  test_support::write_file(dir / "app" / "crateblossom-print", installed_version_script, 0755);
  test_support::write_file(dir / "app" / "obsolete.txt", "from 1.1.1");
  fs::permissions(dir / "app", fs::perms(0750));
  test_support::write_file(dir / "rel" / "crateblossom-print", new_version_script, 0755);
  test_support::write_file(dir / "rel" / "lib" / "libx.so.1", "x", 0600);
  fs::create_symlink("libx.so.1", dir / "rel" / "lib" / "libx.so");

  auto r = agent_app::updater::install_archive(test_support::tar_gz_of_directory(dir / "rel"), dir / "app",
                                               "crateblossom-print");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(test_support::tree_listing(dir / "app"), test_support::tree_listing(dir / "rel"));
  EXPECT_FALSE(fs::exists(dir / "app" / "obsolete.txt"));
  EXPECT_EQ(fs::status(dir / "app").permissions(), fs::perms(0750));
}

// ---------------------------------------------------------------------------
// Feed answers

TEST(UpdateCheck, SameVersionIsIdleAfterAnAutomaticCheck) {
  Harness h;
  h.offer("1.1.1", "/releases/same.tar.gz", "unused", "unused");
  h.check(false);
  EXPECT_EQ(h.shell.updates(), (std::vector<nlohmann::json>{status("checking"), status("idle")}));
  EXPECT_EQ(h.feed.archive_requests("/releases/same.tar.gz"), 0u);
}

TEST(UpdateCheck, SameVersionShowsUpToDateAfterAManualCheckThenIdle) {
  Harness h;
  h.offer("1.1.1+other.build", "/releases/same.tar.gz", "unused", "unused");
  const auto start = std::chrono::steady_clock::now();
  h.check(true);
  EXPECT_GE(std::chrono::steady_clock::now() - start, h.app->timings.updater.uptodate_display);
  EXPECT_EQ(h.shell.updates(), (std::vector<nlohmann::json>{status("checking"), status("uptodate", "1.1.1"),
                                                            status("idle")}));
}

TEST(UpdateCheck, FeedAnswersEndTheCheckAsTheySay) {
  struct Case {
    const char* name;
    std::function<void(test_support::ReleaseFeed&)> serve;
    nlohmann::json last;
  };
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
       status("error", std::nullopt, "the update feed is not valid: " + agent_core::json::parse_strict("<html>").error())},
      {"no version", [](auto& f) { f.serve_feed(R"({"platforms":{}})"); },
       status("error", std::nullopt, "the update feed is not valid: missing field \"version\"")},
      {"invalid version", [](auto& f) { f.serve_feed(R"({"version":"1.2","url":"https://x/a","signature":"s"})"); },
       status("error", std::nullopt, "the update feed is not valid: invalid version \"1.2\": expected MAJOR.MINOR.PATCH")},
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
    EXPECT_EQ(h.feed.feed_requests(), 1u);
  }
}

TEST(UpdateCheck, TopLevelEntryServesPlatformsWithoutTheirOwn) {
  Harness h;
  const fs::path release = h.make_release_dir();
  const std::string archive = test_support::tar_gz_of_directory(release);
  h.publish("1.2.0", archive);  // signs and serves; the feed is replaced below
  const fs::path file = h.dir / "top.tar.gz";
  test_support::write_file(file, archive);
  const std::string signature = test_support::minisign_sign(UpdaterEnv::release_keys, file, "top");
  h.feed.serve_archive("/releases/top.tar.gz", archive);
  nlohmann::ordered_json feed = {{"version", "1.2.0"},
                                 {"url", h.feed.url_of("/releases/top.tar.gz")},
                                 {"signature", signature},
                                 {"platforms", {{"darwin-aarch64", {{"url", "https://x/mac"}, {"signature", "s"}}}}}};
  h.feed.serve_feed(feed.dump());
  h.check(false);
  EXPECT_EQ(h.shell.restarts(), 1);
  EXPECT_EQ(h.feed.archive_requests("/releases/top.tar.gz"), 1u);
}

TEST(UpdateCheck, PlainHttpEndpointIsRefusedBeforeAnyRequest) {
  Harness h({.paired = {}});
  h.app->state.with_config([&](agent_core::Config& c) {
    c.pairings.push_back(agent_core::Pairing{"http://127.0.0.1:9/", "dev-x", "x.myshopify.com", "desk", std::nullopt});
  });
  h.check(true);
  const std::string text =
      "the update endpoint must use https: http://127.0.0.1:9/downloads/print-agent/latest.json";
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
  EXPECT_TRUE(last["error"].get<std::string>().starts_with(
      "bad update endpoint https://exa mple.com/downloads/print-agent/latest.json: "))
      << last;
}

TEST(UpdateCheck, DownloadFailuresEndAsDownloadFailed) {
  Harness h;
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
  EXPECT_EQ(h.shell.last(),
            status("error", std::nullopt, "download failed: the release download answered HTTP 404"));

  h.feed.serve_feed(test_support::feed_json("1.2.0", "http://127.0.0.1:9/a.tar.gz", "s"));
  h.check(false);
  EXPECT_EQ(h.shell.last(),
            status("error", std::nullopt, "download failed: the release URL must use https: http://127.0.0.1:9/a.tar.gz"));
}

TEST(UpdateCheck, DownloadLimitBoundsTheWholeDownload) {
  Harness h;
  h.app->timings.updater.download_limit = 1s;
  h.feed.serve_feed(test_support::feed_json("1.2.0", h.feed.url_of("/releases/slow.tar.gz"), "s"));
  h.feed.serve_archive("/releases/slow.tar.gz", "x", 8s);
  h.check(false);
  EXPECT_EQ(h.shell.last(), status("error", std::nullopt, "download timed out after 1s"));
  EXPECT_TRUE(log_has("warning: update check failed: download timed out after 1s"));
}

// ---------------------------------------------------------------------------
// Feed URL

TEST(FeedUrl, FollowsTheFirstPairingsServer) {
  struct Case {
    std::vector<std::string> bases;
    std::string expected;
    const char* why;
  };
  const std::string fallback = std::string(agent_core::build::default_api_base) + feed_suffix;
  const Case cases[] = {
      {{}, fallback, "no store paired: the default API base"},
      {{"https://store.example"}, "https://store.example" + feed_suffix, "plain base"},
      {{"https://store.example/"}, "https://store.example" + feed_suffix, "one trailing slash"},
      {{"https://store.example//"}, "https://store.example" + feed_suffix, "two trailing slashes"},
      {{"https://store.example/api/"}, "https://store.example/api" + feed_suffix, "a path is kept"},
      {{""}, fallback, "empty base"},
      {{" \t\u00a0"}, fallback, "Unicode white space only"},
      {{" https://store.example"}, " https://store.example" + feed_suffix, "kept untrimmed otherwise"},
      {{"https://first.example", "https://second.example"}, "https://first.example" + feed_suffix,
       "the second store is never used"},
      {{"", "https://second.example"}, fallback, "a blank first store is not skipped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Harness h({.paired = {}});
    h.app->state.with_config([&](agent_core::Config& cfg) {
      int i = 0;
      for (const auto& b : c.bases) {
        cfg.pairings.push_back(agent_core::Pairing{b, "dev-" + std::to_string(++i), "s.myshopify.com", "d", std::nullopt});
      }
    });
    EXPECT_EQ(agent_app::updater::feed_url(*h.app), c.expected);
  }
}

TEST(UpdateCheck, SecondStoresServerIsNeverAsked) {
  test_support::StoreSim second(test_support::SimOptions::https());
  test_support::ReleaseFeed second_feed(second);
  Harness h({.paired = {}});
  h.app->state.with_config([&](agent_core::Config& c) {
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
  o.timings.updater.first_delay = 400ms;
  Harness h(o);
  h.app->state.with_config([&](agent_core::Config& c) { c.pairings.push_back(h.pairing(first_store)); });
  const auto start = test_support::SimClock::now();
  h.start_loop();
  ASSERT_TRUE(h.store.sim().wait_for_requests(1, 20s));
  const auto first = h.store.sim().requests_to("GET", test_support::feed_path).at(0).received;
  EXPECT_GE(first - start, 400ms);
  // Automatic: a 204 ends in idle, never "uptodate".
  ASSERT_TRUE(eventually([&] { return h.shell.updates().size() == 2; }));
  EXPECT_EQ(h.shell.updates(), (std::vector<nlohmann::json>{status("checking"), status("idle")}));
}

TEST(UpdateLoop, RequestDuringTheFirstWaitStartsAManualCheckAtOnce) {
  Harness h;  // first delay and interval are an hour
  h.start_loop();
  agent_app::request_update_check(*h.app);
  ASSERT_TRUE(eventually([&] { return h.feed.feed_requests() == 1; }, 10s));
  ASSERT_TRUE(eventually([&] { return h.shell.updates().size() >= 3; }));
  const auto seen = h.shell.updates();
  // Manual: "uptodate" with the running version comes before idle.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2], status("uptodate", "1.1.1"));
}

TEST(UpdateLoop, RequestsDuringACheckAddExactlyOneMoreCheck) {
  Harness h;
  h.store.sim().reply("GET", std::string(test_support::feed_path),
                      test_support::SimReply::text(204, "").after(600ms));
  h.start_loop();
  agent_app::request_update_check(*h.app);
  ASSERT_TRUE(h.store.sim().wait_for_requests(1, 10s));
  agent_app::request_update_check(*h.app);
  agent_app::request_update_check(*h.app);
  ASSERT_TRUE(eventually([&] { return h.feed.feed_requests() == 2; }, 10s));
  // Give a third check every chance to start: two answer delays plus the
  // up-to-date display time.
  ASSERT_TRUE(eventually([&] { return h.shell.updates().size() >= 6; }));
  EXPECT_EQ(h.shell.last(), status("idle"));
  std::this_thread::sleep_for(900ms);
  EXPECT_EQ(h.feed.feed_requests(), 2u);
}

}  // namespace
}  // namespace updater_test

testing::Environment* const updater_env = testing::AddGlobalTestEnvironment(new updater_test::UpdaterEnv);
