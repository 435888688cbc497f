// The product binary updating itself: `crateblossom-print --headless` runs
// through its launcher link from a program folder laid out as `cmake
// --install` does (with its MANIFEST), finds a newer release on the feed of
// its paired store (HTTPS, the throwaway CA trusted through CURL_CA_BUNDLE),
// downloads it, checks its signature against the key compiled into the
// binary, replaces its program folder and restarts.
//
// The new release's `crateblossom-print` is a small script that records its
// version and arguments: the agent restarts by executing the file at its own
// path with its own arguments, so a line "1.2.0 --headless" can only come
// from the replaced program started by that restart.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "build_info.hpp"
#include "core/config.hpp"
#include "tests/support/job_store.hpp"
#include "tests/support/release_feed.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* token = "cbd_update_e2e";

int wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(10ms);
  }
}

TEST(SelfUpdate, HeadlessAgentInstallsASignedReleaseAndRestartsIntoIt) {
  test_support::TempDir home;
  test_support::JobStore store(test_support::SimOptions::https());
  store.add_device(token, "dev-e2e");
  test_support::ReleaseFeed feed(store.sim());

  // The installed agent: copies of the real binary and of the window module
  // beside it (in desktop builds) in a program folder of their own, with the
  // MANIFEST that lists them and the launcher link in bin/.
  const fs::path prefix = home / "opt";
  const fs::path program_dir = prefix / "lib" / "crateblossom-print";
  fs::create_directories(program_dir);
  const fs::path built(CB_AGENT_BINARY);
  fs::copy_file(built, program_dir / "crateblossom-print");
  fs::permissions(program_dir / "crateblossom-print", fs::perms(0755));
  if (const fs::path module = built.parent_path() / "libcrateblossom-window.so"; fs::exists(module)) {
    fs::copy_file(module, program_dir / module.filename());
  }
  test_support::write_manifest(program_dir, std::string(agent_core::build::version));
  fs::create_directories(prefix / "bin");
  fs::create_symlink("../lib/crateblossom-print/crateblossom-print", prefix / "bin" / "crateblossom-print");

  // Release 1.2.0 in the published layout, signed with the key this build of
  // the agent trusts.
  const fs::path release = home / "release";
  test_support::write_file(release / "crateblossom-print",
                           "#!/bin/sh\nprintf '%s\\n' \"1.2.0 $*\" >> \"$CB_E2E_RECORD\"\n", 0755);
  test_support::write_file(release / "share" / "notes.txt", "1.2.0\n");
  test_support::write_manifest(release, "1.2.0");
  const std::string archive = test_support::release_archive(release, "1.2.0");
  test_support::write_file(home / "release.tar.gz", archive);
  const test_support::MinisignKeyPair keys{CB_E2E_RELEASE_PUB, CB_E2E_RELEASE_KEY};
  const std::string signature =
      test_support::minisign_sign(keys, home / "release.tar.gz", test_support::release_comment("1.2.0"));
  feed.serve_archive("/releases/crateblossom-print-1.2.0.tar.gz", archive);
  feed.serve_feed(
      test_support::feed_json("1.2.0", feed.url_of("/releases/crateblossom-print-1.2.0.tar.gz"), signature));

  agent_core::Config config;
  config.pairings.push_back(
      agent_core::Pairing{store.sim().base_url() + "/", "dev-e2e", "e2e.myshopify.com", "Print server", token});
  ASSERT_TRUE(config.save(home / "config" / std::string(agent_core::build::app_id) / "config.json"));

  const fs::path record = home / "record.txt";
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view kv(*e);
    // The agent's runtime and state directories follow the private HOME.
    if (kv.starts_with("XDG_CONFIG_HOME=") || kv.starts_with("XDG_RUNTIME_DIR=") || kv.starts_with("XDG_STATE_HOME=") ||
        kv.starts_with("HOME=") || kv.starts_with("DBUS_SESSION_BUS_ADDRESS=") || kv.starts_with("CURL_CA_BUNDLE=") ||
        kv.starts_with("CUPS_SERVER=") || kv.starts_with("CB_")) {
      continue;
    }
    env_strings.emplace_back(kv);
  }
  env_strings.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  env_strings.push_back("HOME=" + home.path().string());
  env_strings.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
  env_strings.push_back("CUPS_SERVER=" + (home / "no-cups.sock").string());
  env_strings.push_back("CURL_CA_BUNDLE=" + store.sim().ca_file());
  env_strings.push_back("CB_UPDATE_FIRST_CHECK_MS=200");
  env_strings.push_back("CB_E2E_RECORD=" + record.string());
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string binary = (prefix / "bin" / "crateblossom-print").string();
  std::string flag = "--headless";
  std::vector<char*> argv{binary.data(), flag.data(), nullptr};

  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  struct Reaper {
    pid_t pid;
    bool reaped = false;
    ~Reaper() {
      if (reaped) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{pid};

  // The restarted program is the release's script, which records and exits.
  const int code = wait_exit(pid, 30s);
  reaper.reaped = code != -1;
  ASSERT_EQ(code, 0) << "the agent did not restart into the new release";
  EXPECT_EQ(test_support::read_file(record), "1.2.0 --headless\n");
  EXPECT_EQ(test_support::tree_listing(program_dir), test_support::tree_listing(release));
  // The launcher link still leads to the program, and nothing else is left.
  EXPECT_EQ(fs::read_symlink(prefix / "bin" / "crateblossom-print"), "../lib/crateblossom-print/crateblossom-print");
  std::vector<std::string> in_lib;
  for (const auto& e : fs::directory_iterator(prefix / "lib")) in_lib.push_back(e.path().filename());
  EXPECT_EQ(in_lib, std::vector<std::string>{"crateblossom-print"});

  // The feed came from the first store's server with the agent's user agent.
  const auto feeds = store.sim().requests_to("GET", test_support::feed_path);
  ASSERT_EQ(feeds.size(), 1u);
  EXPECT_EQ(feeds[0].header("User-Agent").value_or(""), agent_core::build::user_agent);
  EXPECT_EQ(feed.archive_requests("/releases/crateblossom-print-1.2.0.tar.gz"), 1u);
}

}  // namespace
