// The product binary as a print server runs it: `crateblossom-print
// --headless` with its own configuration directory, a pairing whose token
// lives in the configuration file (the fallback when no keyring answers), the
// fake store over HTTP and a private spooler.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "build_info.hpp"
#include "core/config.hpp"
#include "tests/support/cups_spooler.hpp"
#include "tests/support/job_store.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr const char* token = "cbd_headless_e2e";

// The child's exit status, waiting at most `timeout`; -1 when it did not end.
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

TEST(HeadlessAgent, PrintsAQueuedLabelAcknowledgesItAndEndsCleanlyOnSigterm) {
  test_support::CupsSpooler spooler;  // sets CUPS_SERVER, which the child inherits
  spooler.add_raw_queue("Label");
  test_support::JobStore store;
  store.add_device(token, "dev-e2e", "Label");
  test_support::TempDir home;

  agent_core::Config config;
  config.pairings.push_back(
      agent_core::Pairing{store.sim().base_url(), "dev-e2e", "e2e.myshopify.com", "Print server", token});
  config.last_api_base = store.sim().base_url();
  ASSERT_TRUE(config.save(home / "config" / std::string(agent_core::build::app_id) / "config.json"));

  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view kv(*e);
    // The agent's runtime and state directories follow the private HOME.
    if (kv.starts_with("XDG_CONFIG_HOME=") || kv.starts_with("XDG_RUNTIME_DIR=") ||
        kv.starts_with("XDG_STATE_HOME=") || kv.starts_with("HOME=") || kv.starts_with("DBUS_SESSION_BUS_ADDRESS=")) {
      continue;
    }
    env_strings.emplace_back(kv);
  }
  env_strings.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  env_strings.push_back("HOME=" + home.path().string());
  // No keyring here: the token comes from the configuration file.
  env_strings.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string binary = CB_AGENT_BINARY;
  std::string flag = "--headless";
  std::vector<char*> argv{binary.data(), flag.data(), nullptr};

  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reaper{pid};

  ASSERT_TRUE(store.wait_for_polls(1, 20s));
  const std::string label = "^XA^FO50,50^A0N,40,40^FDOrder #1042^FS^XZ\n";
  store.enqueue(token, test_support::StoreJob{.id = "e2e-1", .format = "zpl", .order_name = "#1042", .document = label});
  ASSERT_TRUE(store.wait_for_acks(1, 30s));

  auto jobs = spooler.wait_for_jobs("Label", 1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].data, label);
  EXPECT_EQ(jobs[0].title, "Crateblossom #1042");
  const auto acks = store.acks();
  EXPECT_EQ(acks[0].job_id, "e2e-1");
  EXPECT_EQ(acks[0].body, R"({"error":null,"error_code":null,"status":"printed"})");
  // The report went first, with the token from the file.
  const auto requests = store.sim().requests();
  EXPECT_EQ(requests.at(0).path, "/companion/agent/printers.json");
  EXPECT_EQ(requests.at(0).header("Authorization"), std::string("Bearer ") + token);
  EXPECT_EQ(requests.at(0).header("User-Agent"), "crateblossom-print-agent/1.1.1");

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(pid, 10s), 0);
}

}  // namespace
