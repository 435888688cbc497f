// The product binary as a print server runs it: `crateblossom-print
// --headless` with its own configuration directory, a pairing whose token
// lives in the configuration file (the fallback when no keyring answers), the
// fake store over HTTP and a private spooler.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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

// The headless agent in a child process with a home of its own, ended by
// its PID (SIGKILL) if a test leaves it running.
class AgentProcess {
 public:
  AgentProcess(const std::filesystem::path& home, const std::vector<std::string>& extra_env = {}) {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view kv(*e);
      if (kv.starts_with("XDG_CONFIG_HOME=") || kv.starts_with("XDG_STATE_HOME=") || kv.starts_with("HOME=") ||
          kv.starts_with("DBUS_SESSION_BUS_ADDRESS=")) {
        continue;
      }
      // A variable given in extra_env replaces the inherited one.
      const auto overridden = std::any_of(extra_env.begin(), extra_env.end(), [&](const std::string& e) {
        return kv.substr(0, kv.find('=') + 1) == e.substr(0, e.find('=') + 1);
      });
      if (overridden) continue;
      m_env.emplace_back(kv);
    }
    m_env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    m_env.push_back("XDG_STATE_HOME=" + (home / "state").string());
    m_env.push_back("HOME=" + home.string());
    // No keyring here: the token comes from the configuration file.
    m_env.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
    for (const auto& e : extra_env) m_env.push_back(e);
    std::vector<char*> envp;
    for (auto& s : m_env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string binary = CB_AGENT_BINARY;
    std::string flag = "--headless";
    std::vector<char*> argv{binary.data(), flag.data(), nullptr};
    if (::posix_spawn(&m_pid, binary.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) m_pid = -1;
  }
  ~AgentProcess() {
    if (m_pid > 0 && ::waitpid(m_pid, nullptr, WNOHANG) == 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return m_pid; }
  bool running() const { return m_pid > 0; }
  void signal(int sig) const { ::kill(m_pid, sig); }
  // The exit status, or -1 when it did not end in time.
  int wait(std::chrono::milliseconds timeout) {
    const int status = wait_exit(m_pid, timeout);
    if (status >= 0) m_pid = -1;
    return status;
  }

 private:
  std::vector<std::string> m_env;
  pid_t m_pid = -1;
};

void write_config(const std::filesystem::path& home, const test_support::JobStore& store) {
  agent_core::Config config;
  config.pairings.push_back(
      agent_core::Pairing{store.sim().base_url(), "dev-e2e", "e2e.myshopify.com", "Print server", token});
  config.last_api_base = store.sim().base_url();
  ASSERT_TRUE(config.save(home / "config" / std::string(agent_core::build::app_id) / "config.json"));
}

std::vector<test_support::AckRecord> acks_of(const test_support::JobStore& store, const std::string& id) {
  std::vector<test_support::AckRecord> out;
  for (auto& a : store.acks()) {
    if (a.job_id == id) out.push_back(a);
  }
  return out;
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

constexpr std::string_view printed_ack = R"({"error":null,"error_code":null,"status":"printed"})";

TEST(HeadlessAgent, KilledBetweenLpAndTheAcknowledgementItPrintsNothingTwiceAndAcknowledgesAfterRestart) {
  test_support::CupsSpooler spooler;
  spooler.add_raw_queue("Label");
  test_support::JobStore store;
  store.add_device(token, "dev-e2e", "Label");
  test_support::TempDir home;
  write_config(home.path(), store);
  // The store holds the first acknowledgement without answering, so the
  // agent is surely killed after lp and before the store took the ack.
  store.inject(test_support::Endpoint::Ack, test_support::Fault::hold_forever(), 1);
  const std::string label = "^XA^FO50,50^A0N,40,40^FDOrder #2001^FS^XZ\n";
  store.enqueue(token,
                test_support::StoreJob{.id = "kill-1", .format = "zpl", .order_name = "#2001", .document = label});
  {
    AgentProcess agent(home.path());
    ASSERT_TRUE(agent.running());
    ASSERT_TRUE(eventually([&] { return !acks_of(store, "kill-1").empty(); }, 30s));
    ASSERT_EQ(spooler.wait_for_jobs("Label", 1).size(), 1u);
    agent.signal(SIGKILL);
    EXPECT_EQ(agent.wait(10s), 128 + SIGKILL);
  }
  ASSERT_EQ(store.queued(token), 1u);

  const auto before = store.sim().requests().size();
  AgentProcess again(home.path());
  ASSERT_TRUE(eventually([&] { return store.queued(token) == 0 && store.polls().size() >= 2; }, 30s));
  const auto acks = acks_of(store, "kill-1");
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_FALSE(acks[0].applied);
  EXPECT_TRUE(acks[1].applied);
  EXPECT_EQ(acks[0].body, printed_ack);
  EXPECT_EQ(acks[1].body, printed_ack);
  // The acknowledgement went out before the restarted agent's first poll,
  // so the store never handed the job out again.
  const auto requests = store.sim().requests();
  std::vector<std::string> paths;
  for (std::size_t i = before; i < requests.size(); ++i) {
    if (requests[i].path != "/companion/agent/printers.json") paths.push_back(requests[i].path);
  }
  ASSERT_GE(paths.size(), 2u);
  EXPECT_EQ(paths[0], "/companion/agent/jobs/kill-1/ack.json");
  EXPECT_EQ(paths[1], "/companion/agent/jobs.json");
  EXPECT_EQ(store.downloads().size(), 1u);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(spooler.captured("Label").size(), 1u);
  // The journal sits in the state directory, private to the user.
  const auto journal_dir = home / "state" / std::string(agent_core::build::app_id) / "journal";
  EXPECT_EQ(std::filesystem::status(journal_dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(10s), 0);
}

TEST(HeadlessAgent, SigtermDuringAHandOverFinishesThatJobAndLeavesTheRestForTheStore) {
  test_support::CupsSpooler spooler;
  spooler.add_raw_queue("Label");
  test_support::JobStore store;
  store.add_device(token, "dev-e2e", "Label");
  test_support::TempDir home;
  write_config(home.path(), store);
  store.enqueue(token, test_support::StoreJob{.id = "term-1", .format = "zpl", .document = "^XA^FDterm-1^FS^XZ"});
  store.enqueue(token, test_support::StoreJob{.id = "term-2", .format = "zpl", .document = "^XA^FDterm-2^FS^XZ"});

  // The scheduler freezes once the printer report is in, so the first
  // label's hand-over is certainly under way when SIGTERM comes; it thaws
  // a moment later.
  AgentProcess agent(home.path());
  ASSERT_TRUE(store.wait_for_reports(1, 30s));
  spooler.pause();
  ASSERT_TRUE(eventually([&] { return !store.downloads().empty(); }, 30s));
  std::this_thread::sleep_for(200ms);
  agent.signal(SIGTERM);
  std::this_thread::sleep_for(300ms);
  spooler.resume();
  EXPECT_EQ(agent.wait(10s), 0);

  // The job in hand was printed and acknowledged; the next was not started.
  const auto acks = acks_of(store, "term-1");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].body, printed_ack);
  EXPECT_TRUE(acks_of(store, "term-2").empty());
  EXPECT_EQ(store.queued(token), 1u);
  auto jobs = spooler.wait_for_jobs("Label", 1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].data, "^XA^FDterm-1^FS^XZ");
}

TEST(HeadlessAgent, SigtermWithNoJobInHandEndsAtOnce) {
  test_support::CupsSpooler spooler;
  spooler.add_raw_queue("Label");
  test_support::JobStore store;
  store.add_device(token, "dev-e2e", "Label");
  test_support::TempDir home;
  write_config(home.path(), store);
  AgentProcess agent(home.path());
  ASSERT_TRUE(store.wait_for_polls(1, 20s));
  const auto t0 = std::chrono::steady_clock::now();
  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait(10s), 0);
  // A worker waiting on its long poll ends at once; nothing waits for the
  // shutdown deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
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
    if (kv.starts_with("XDG_CONFIG_HOME=") || kv.starts_with("XDG_RUNTIME_DIR=") || kv.starts_with("XDG_STATE_HOME=") ||
        kv.starts_with("HOME=") || kv.starts_with("DBUS_SESSION_BUS_ADDRESS=")) {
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
  store.enqueue(token,
                test_support::StoreJob{.id = "e2e-1", .format = "zpl", .order_name = "#1042", .document = label});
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
