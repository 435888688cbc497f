// The command line end to end, with the real program: a headless agent
// against the store simulator, a private spooler and a private keyring, and
// the subcommands run as a print-server admin runs them, through pipes.
// What the test reads back is what the admin sees (output, exit status) and
// what the store and the spooler received.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "build_info.hpp"
#include "core/config.hpp"
#include "tests/support/combined_store.hpp"
#include "tests/support/cups_spooler.hpp"
#include "tests/support/job_store.hpp"
#include "tests/support/pairing_store.hpp"
#include "tests/support/release_feed.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = Clock::now() + timeout;
  while (!ready()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A started process with its output on pipes; killed and reaped when dropped.
class Process {
 public:
  Process(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int out[2], errp[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(errp, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errp[1], 2);
    std::vector<std::string> argv_storage{CB_PROGRAM};
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_storage = env;
    std::vector<char*> envp;
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = ::posix_spawn(&m_pid, CB_PROGRAM, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(errp[1]);
    m_out = out[0];
    m_err = errp[0];
    if (rc != 0) throw std::runtime_error("cannot start the program");
  }
  ~Process() {
    if (!m_status) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    ::close(m_out);
    ::close(m_err);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return m_pid; }

  // Reads what is there (waiting up to `ms`).
  void pump(int ms) {
    pollfd p[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
    if (::poll(p, 2, ms) <= 0) return;
    char buffer[8192];
    for (int i = 0; i < 2; ++i) {
      if ((p[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      const ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
      if (n > 0) (i == 0 ? m_stdout : m_stderr).append(buffer, static_cast<std::size_t>(n));
    }
  }

  bool wait_for_output(const std::function<bool(const std::string&)>& ready, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = Clock::now() + timeout;
    while (!ready(m_stdout)) {
      if (Clock::now() >= deadline) return false;
      pump(100);
    }
    return true;
  }

  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 60s) {
    const auto deadline = Clock::now() + timeout;
    while (!m_status) {
      int status = 0;
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      pump(20);
    }
    // Everything written before the end.
    for (int i = 0; i < 50; ++i) pump(0);
    return m_status;
  }

  const std::string& out() const { return m_stdout; }
  const std::string& err() const { return m_stderr; }

  // The reader of the program's output goes away (a "| head" that ended).
  void stop_reading_output() {
    ::close(m_out);
    m_out = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }

 private:
  pid_t m_pid = -1;
  int m_out = -1;
  int m_err = -1;
  std::string m_stdout;
  std::string m_stderr;
  std::optional<int> m_status;
};

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// One machine's user: configuration, state and runtime directories of its own.
class World {
 public:
  World() {
    for (const char* d : {"config", "state", "run"}) fs::create_directories(m_dir.path() / d);
    ::chmod((m_dir.path() / "run").c_str(), 0700);
    agent_core::Config config;
    config.poll_wait = 5;  // the shortest long poll: a new store turns online within seconds
    save(config);
  }

  fs::path config_file() const {
    return m_dir.path() / "config" / std::string(agent_core::build::app_id) / "config.json";
  }
  void save(const agent_core::Config& config) const {
    if (auto saved = config.save(config_file()); !saved) throw std::runtime_error(saved.error());
  }
  const fs::path& root() const { return m_dir.path(); }

  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    std::map<std::string, std::string> vars;
    auto put = [&](const std::string& kv) {
      const auto eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    };
    for (char** e = environ; *e != nullptr; ++e) put(*e);
    vars.erase("NOTIFY_SOCKET");
    vars.erase("NO_COLOR");
    put("XDG_CONFIG_HOME=" + (root() / "config").string());
    put("XDG_STATE_HOME=" + (root() / "state").string());
    put("XDG_RUNTIME_DIR=" + (root() / "run").string());
    // The headless agent may try to open the approval page: a stand-in
    // opener that only records, never a real browser.
    put("PATH=" + std::string(CB_FAKE_OPENER_DIR) + ":" + vars["PATH"]);
    put("CB_OPENER_LOG=" + (root() / "opener.log").string());
    // "NAME=value" sets a variable; a bare "NAME" removes it.
    for (const auto& e : extra) {
      if (e.find('=') == std::string::npos) {
        vars.erase(e);
      } else {
        put(e);
      }
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
  }

  std::unique_ptr<Process> start(const std::vector<std::string>& args,
                                 const std::vector<std::string>& extra = {}) const {
    return std::make_unique<Process>(args, env(extra));
  }

  Result run(const std::vector<std::string>& args, const std::vector<std::string>& extra = {}) const {
    Process p(args, env(extra));
    auto status = p.wait_exit(120s);
    return Result{status.value_or(-1), p.out(), p.err()};
  }

  Json state() const {
    Result r = run({"status", "--json"});
    if (r.status != 0) return Json();
    return Json::parse(r.out, nullptr, false);
  }

 private:
  test_support::TempDir m_dir;
};

// A running headless agent of a world, stopped with SIGTERM at the end.
class HeadlessAgent {
 public:
  explicit HeadlessAgent(const World& world, const std::vector<std::string>& extra = {})
      : m_process(world.start({"--headless"}, extra)) {
    // Up once the command line reaches it.
    if (!wait_until([&] { return world.run({"status", "--json"}, extra).status == 0; }, 60s)) {
      m_process->wait_exit(1s);
      throw std::runtime_error("the agent did not come up: " + m_process->err());
    }
  }
  ~HeadlessAgent() {
    ::kill(m_process->pid(), SIGTERM);
    m_process->wait_exit(20s);
  }
  Process& process() { return *m_process; }

 private:
  std::unique_ptr<Process> m_process;
};

using test_support::CombinedStore;

std::string conn_of(const Json& state, std::size_t i = 0) {
  if (!state.is_object() || state["shops"].size() <= i) return {};
  const Json& conn = state["shops"][i]["conn"];
  return conn.is_object() ? conn.value("state", "") : std::string();
}

// ---------------------------------------------------------------------------

TEST(CliE2E, PairByCodeStatusTestPageWatchSecondAgentAndUnpair) {
  test_support::CupsSpooler spooler;  // the agent reaches it through CUPS_SERVER
  spooler.add_raw_queue("Label");
  spooler.set_default("Label");
  CombinedStore store;
  store.pairing.accept_code("246810", "desk.myshopify.com", "dev-desk");
  store.pairing.refuse_code("999999", 404, "That code is not valid.");

  World world;
  HeadlessAgent agent(world);

  // Nothing paired yet.
  Json before = world.state();
  ASSERT_TRUE(before.is_object());
  EXPECT_EQ(before["shops"], Json::array());
  EXPECT_EQ(before["version"], std::string(agent_core::build::version));

  // A refused code: the store's text, status 1, nothing paired.
  Result refused = world.run({"pair", "--code", "999999", "--server", store.base_url()});
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_NE(refused.err.find("That code is not valid."), std::string::npos) << refused.err;

  Result paired = world.run({"pair", "--code", "246810", "--server", store.base_url()});
  ASSERT_EQ(paired.status, 0) << paired.err;
  EXPECT_EQ(paired.out, "Paired with desk.myshopify.com (device dev-desk).\n");

  Json online;
  ASSERT_TRUE(wait_until([&] { return conn_of(online = world.state()) == "online"; }, 60s)) << online.dump();
  EXPECT_EQ(online["shops"][0]["shop"], "desk.myshopify.com");
  EXPECT_EQ(online["shops"][0]["api_base"], store.base_url());
  const std::string token = store.pairing.devices().at(0).token;

  // The human form, through a pipe: plain text, no colour codes.
  Result status = world.run({"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("desk.myshopify.com  online"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("default printer: Label"), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find('\x1b'), std::string::npos) << "colour codes in a pipe";

  // A label queued at the store shows up in watch --json as its rows change.
  auto watch = world.start({"watch", "--json"});
  ASSERT_TRUE(watch->wait_for_output([](const std::string& o) { return o.find('\n') != std::string::npos; }))
      << watch->err();
  auto human_watch = world.start({"watch"});
  ASSERT_TRUE(human_watch->wait_for_output([](const std::string& o) {
    return o.find("desk.myshopify.com: online") != std::string::npos;
  })) << human_watch->out()
      << human_watch->err();
  store.jobs.enqueue(token, {.id = "j1", .format = "zpl", .order_name = "#1001", .document = "^XA^FDhello^XZ"});
  ASSERT_TRUE(store.jobs.wait_for_acks(1, 60s));
  std::vector<std::string> statuses;
  ASSERT_TRUE(watch->wait_for_output([&](const std::string& o) {
    statuses.clear();
    std::istringstream lines(o);
    std::string line;
    while (std::getline(lines, line)) {
      Json s = Json::parse(line, nullptr, false);
      if (!s.is_object()) continue;
      for (const auto& job : s["log"]) {
        if (job["id"] == "j1" && (statuses.empty() || statuses.back() != job["status"]))
          statuses.push_back(job["status"]);
      }
    }
    return !statuses.empty() && statuses.back() == "printed";
  })) << watch->out();
  EXPECT_EQ(statuses.front(), "printing");
  EXPECT_EQ(spooler.wait_for_jobs("Label", 1).at(0).data, "^XA^FDhello^XZ");
  ::kill(watch->pid(), SIGINT);
  EXPECT_EQ(watch->wait_exit(10s), 0) << "Ctrl-C is the normal end of watch";
  // The human form: one line per change, the job as it prints and when done.
  EXPECT_TRUE(human_watch->wait_for_output([](const std::string& o) {
    return o.find("printing") != std::string::npos && o.find("printed") != std::string::npos;
  })) << human_watch->out();
  EXPECT_NE(human_watch->out().find("(desk.myshopify.com)"), std::string::npos) << human_watch->out();
  EXPECT_EQ(human_watch->out().find('\x1b'), std::string::npos) << "colour codes in a pipe";
  // One time per line: the stamp of the change, not the job's own as well.
  {
    std::istringstream lines(human_watch->out());
    std::string line;
    int job_lines = 0;
    while (std::getline(lines, line)) {
      if (line.find(" job ") == std::string::npos) continue;
      ++job_lines;
      EXPECT_EQ(std::count(line.begin(), line.end(), ':'), 2) << "more than one time on: " << line;
    }
    EXPECT_GE(job_lines, 2) << human_watch->out();
  }
  // The reader of its output goes away while nothing happens: it ends by
  // itself, quietly.
  human_watch->stop_reading_output();
  EXPECT_EQ(human_watch->wait_exit(15s), 0) << "watch kept running after its reader went";
  EXPECT_EQ(human_watch->err(), "");

  // An order name made to take over a terminal is shown escaped, in the
  // human form and in JSON.
  const std::string evil = "\x1b[2K\x1b]0;owned\x07\x1b[31mRED\xc2\x9b\x7f";
  store.jobs.enqueue(token, {.id = "j2", .format = "zpl", .order_name = evil, .document = "^XA^FDevil^XZ"});
  ASSERT_TRUE(store.jobs.wait_for_acks(2, 60s));
  ASSERT_TRUE(wait_until([&] { return world.run({"status"}).out.find("RED") != std::string::npos; }));
  const std::vector<std::vector<std::string>> shown_by{{"status"}, {"status", "--json"}};
  for (const auto& words : shown_by) {
    Result shown = world.run(words);
    EXPECT_EQ(shown.status, 0) << shown.err;
    for (const std::string raw : {"\x1b", "\x07", "\xc2\x9b", "\x7f"}) {
      EXPECT_EQ(shown.out.find(raw), std::string::npos) << words.back() << " printed a raw control character";
    }
  }
  EXPECT_NE(world.run({"status"}).out.find("\\x1b[2K\\x1b]0;owned\\x07\\x1b[31mRED\\xc2\\x9b\\x7f"), std::string::npos);
  EXPECT_EQ(Json::parse(world.run({"status", "--json"}).out)["log"][0]["label"], evil)
      << "the escaped JSON no longer says the same";

  // The local test page lands in the private queue.
  Result test_page = world.run({"test-page", "--printer", "Label"});
  EXPECT_EQ(test_page.status, 0) << test_page.err;
  EXPECT_EQ(test_page.out, "Test page sent to Label.\n");
  // Two labels and this page.
  EXPECT_EQ(spooler.wait_for_jobs("Label", 3).size(), 3u);
  // Without a printer named it says which one the page went to.
  Result default_page = world.run({"test-page"});
  EXPECT_EQ(default_page.status, 0) << default_page.err;
  EXPECT_EQ(default_page.out, "Test page sent to Label.\n");
  EXPECT_EQ(spooler.wait_for_jobs("Label", 4).size(), 4u);
  Result no_printer = world.run({"test-page", "--printer", "Nowhere"});
  EXPECT_EQ(no_printer.status, 1);
  EXPECT_NE(no_printer.err.find("Nowhere"), std::string::npos) << no_printer.err;

  Result printers = world.run({"printers"});
  EXPECT_EQ(printers.status, 0);
  // Name, default mark and the printer's state (idle, or printing while the
  // last page leaves), one line.
  EXPECT_TRUE(printers.out.starts_with("Label\t(default)\t")) << printers.out;
  EXPECT_EQ(std::count(printers.out.begin(), printers.out.end(), '\n'), 1) << printers.out;

  // A second agent ends at once, says why, and never polls the store: the
  // store sees no two polls of the token open at the same time.
  Result second = world.run({"--headless"});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("already running for this user (process " + std::to_string(agent.process().pid()) + ")"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(second.err.find("running headless"), std::string::npos) << "the second agent got as far as starting";
  auto polls = store.jobs.polls();
  std::sort(polls.begin(), polls.end(), [](const auto& a, const auto& b) { return a.received < b.received; });
  for (std::size_t i = 1; i < polls.size(); ++i) {
    if (polls[i].token == token && polls[i - 1].token == token) {
      EXPECT_GE(polls[i].received, polls[i - 1].answered) << "two polls with one token were open at once";
    }
  }

  // Unpairing by the shop's short name removes it and revokes once.
  Result unpaired = world.run({"unpair", "desk"});
  ASSERT_EQ(unpaired.status, 0) << unpaired.err;
  EXPECT_EQ(unpaired.out, "Unpaired desk.myshopify.com.\n");
  EXPECT_EQ(world.state()["shops"], Json::array());
  ASSERT_TRUE(store.pairing.wait_for_revocations(1, 30s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(store.pairing.revoked_tokens(), std::vector<std::string>{token});
  EXPECT_TRUE(agent_core::Config::load(world.config_file()).pairings.empty());

  Result again = world.run({"unpair", "desk"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("no connected store matches \"desk\""), std::string::npos) << again.err;
}

// A world with one store already paired (its token in the configuration)
// whose labels go to the spooler's default queue "Label".
class PairedCliE2E : public ::testing::Test {
 protected:
  PairedCliE2E() {
    spooler.add_raw_queue("Label");
    spooler.set_default("Label");
    store.add_device(token, "dev-paired", "Label");
    agent_core::Config config;
    config.poll_wait = 5;
    config.pairings.push_back(
        agent_core::Pairing{store.sim().base_url(), "dev-paired", "paired.myshopify.com", "Packing desk", token});
    world.save(config);
  }

  test_support::CupsSpooler spooler;
  test_support::JobStore store;
  const std::string token = "cbd_" + std::string(32, 'p');
  World world;
};

// cron, su and ssh without a login session have no XDG_RUNTIME_DIR: the one
// agent of the user is found from there as from the desktop, both ways.
TEST(CliE2E, OneAgentPerUserWithOrWithoutXdgRuntimeDir) {
  World world;
  for (const bool first_has_session : {true, false}) {
    SCOPED_TRACE(first_has_session ? "agent with XDG_RUNTIME_DIR" : "agent without XDG_RUNTIME_DIR");
    const std::vector<std::string> no_session{"XDG_RUNTIME_DIR"};
    const std::vector<std::string> first_env = first_has_session ? std::vector<std::string>{} : no_session;
    const std::vector<std::string> other_env = first_has_session ? no_session : std::vector<std::string>{};
    auto agent = std::make_unique<HeadlessAgent>(world, first_env);

    Result second = world.run({"--headless"}, other_env);
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_NE(second.err.find("already running for this user (process " + std::to_string(agent->process().pid()) + ")"),
              std::string::npos)
        << second.err;
    EXPECT_EQ(second.err.find("running headless"), std::string::npos) << "the second agent got as far as starting";

    Result status = world.run({"status", "--json"}, other_env);
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_TRUE(Json::parse(status.out, nullptr, false).is_object()) << status.out;
    agent.reset();
    // Stopped: both environments hear that none runs.
    EXPECT_EQ(world.run({"status"}, other_env).status, 3);
    EXPECT_EQ(world.run({"status"}, first_env).status, 3);
  }
}

// A session runtime directory too deep for a socket address, and one where
// no socket can be made at all: the agent runs and prints either way.
TEST_F(PairedCliE2E, TheControlSocketNeverStopsTheAgentFromRunning) {
  fs::path deep = world.root() / "session";
  while (deep.native().size() < 160) deep /= "a-folder-with-a-long-name";
  fs::create_directories(deep);
  ::chmod(deep.c_str(), 0700);
  {
    HeadlessAgent agent(world, {"XDG_RUNTIME_DIR=" + deep.string()});
    EXPECT_TRUE(fs::is_socket(deep / std::string(agent_core::build::app_id) / "control.socket"));
    store.enqueue(token, {.id = "d1", .format = "zpl", .document = "^XA^FDdeep^XZ"});
    EXPECT_EQ(spooler.wait_for_jobs("Label", 1).size(), 1u);
    // A shell without the session's directory finds it all the same.
    EXPECT_EQ(world.run({"status"}, {"XDG_RUNTIME_DIR"}).status, 0);
  }

  // No place at all: the session's folder is a planted link and the
  // fallback's name is taken.
  const fs::path state = world.root() / "state" / std::string(agent_core::build::app_id);
  fs::create_directories(state);
  std::ofstream(state / "run") << "in the way";
  fs::create_directory(world.root() / "elsewhere");
  const fs::path session = world.root() / "run";
  fs::create_directory_symlink(world.root() / "elsewhere", session / std::string(agent_core::build::app_id));
  auto agent = world.start({"--headless"});
  ASSERT_TRUE(agent->wait_for_output([&](const std::string&) {
    agent->pump(0);
    return agent->err().find("without its command line") != std::string::npos;
  })) << agent->err();
  store.enqueue(token, {.id = "d2", .format = "zpl", .document = "^XA^FDnosocket^XZ"});
  EXPECT_EQ(spooler.wait_for_jobs("Label", 2).size(), 2u) << agent->err();
  Result status = world.run({"status"});
  EXPECT_EQ(status.status, 1);
  EXPECT_NE(status.err.find("without its command line"), std::string::npos) << status.err;
  Result second = world.run({"--headless"});
  EXPECT_EQ(second.status, 1) << "a second agent started beside one without a socket";
  EXPECT_NE(second.err.find("already running"), std::string::npos) << second.err;
  ::kill(agent->pid(), SIGTERM);
  EXPECT_EQ(agent->wait_exit(20s), 0) << agent->err();
}

// More clients than the agent serves, under a low descriptor limit: the ones
// over the cap are told and closed, printing goes on, and once the idle ones
// are closed a new command works.
TEST_F(PairedCliE2E, IdleClientsPastTheCapNeverStopPrinting) {
  // The agent inherits a low limit: room for itself and the clients it
  // serves, none for the clients past the cap.
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  rlimit low = old_limit;
  low.rlim_cur = 160;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::unique_ptr<HeadlessAgent> agent;
  try {
    agent = std::make_unique<HeadlessAgent>(world, std::vector<std::string>{"CRATEBLOSSOM_CONTROL_IDLE_MS=3000"});
  } catch (...) {
    ::setrlimit(RLIMIT_NOFILE, &old_limit);
    throw;
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old_limit), 0);

  const fs::path socket_path = world.root() / "run" / std::string(agent_core::build::app_id) / "control.socket";
  std::vector<int> clients;
  int refused = 0;
  for (int i = 0; i < 200; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << i;
    const std::string request = "{\"id\":1,\"command\":\"get_state\"}\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    clients.push_back(fd);
  }
  // Each client hears either its answer or that there are too many.
  for (int fd : clients) {
    std::string got;
    char buffer[65536];
    while (got.find('\n') == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    if (got.find("too many connections") != std::string::npos) ++refused;
  }
  EXPECT_GE(refused, 200 - 64) << "more clients were served at once than the cap";

  store.enqueue(token, {.id = "b1", .format = "zpl", .document = "^XA^FDbusy^XZ"});
  EXPECT_EQ(spooler.wait_for_jobs("Label", 1).size(), 1u) << "printing stopped behind the control clients";
  EXPECT_TRUE(store.wait_for_acks(1, 60s));

  // The idle ones are closed after a while; then a command works again.
  EXPECT_TRUE(wait_until([&] { return world.run({"status"}).status == 0; }, 30s));
  for (int fd : clients) ::close(fd);
  EXPECT_EQ(world.run({"test-page"}).out, "Test page sent to Label.\n");
}

TEST(CliE2E, PairByShopPrintsTheLinkAndCodeAndCompletesOrIsCancelledWithCtrlC) {
  CombinedStore store;
  store.pairing.set_request_timing(600, 1);
  World world;
  HeadlessAgent agent(world);

  auto pairing = world.start({"pair", "--shop", "desk", "--server", store.base_url()});
  auto request = store.pairing.wait_for_request(1, 30s);
  ASSERT_TRUE(request) << pairing->err();
  ASSERT_TRUE(pairing->wait_for_output([](const std::string& o) {
    return o.find("Waiting for approval") != std::string::npos;
  })) << pairing->out()
      << pairing->err();
  EXPECT_NE(pairing->out().find(request->browser_url), std::string::npos) << pairing->out();
  EXPECT_NE(pairing->out().find(request->user_code), std::string::npos) << pairing->out();
  ASSERT_TRUE(store.pairing.wait_for_polls(request->request_id, 1, 30s));
  store.pairing.approve(request->request_id, "dev-browser");
  EXPECT_EQ(pairing->wait_exit(60s), 0) << pairing->err();
  EXPECT_NE(pairing->out().find("Paired with desk.myshopify.com (device dev-browser)."), std::string::npos)
      << pairing->out();
  EXPECT_EQ(world.state()["shops"][0]["device_id"], "dev-browser");

  // Ctrl-C withdraws the request at the store and ends with status 1.
  auto cancelled = world.start({"pair", "--shop", "other", "--server", store.base_url()});
  auto second = store.pairing.wait_for_request(2, 30s);
  ASSERT_TRUE(second);
  ASSERT_TRUE(cancelled->wait_for_output(
      [](const std::string& o) { return o.find("Waiting for approval") != std::string::npos; }));
  ::kill(cancelled->pid(), SIGINT);
  EXPECT_EQ(cancelled->wait_exit(30s), 1);
  EXPECT_NE(cancelled->err().find("Pairing cancelled."), std::string::npos) << cancelled->err();
  EXPECT_TRUE(store.pairing.wait_for_cancel(second->request_id, 30s));
  EXPECT_EQ(world.state()["pairing"]["state"], "idle");
}

TEST(CliE2E, ExitStatusesAndUsage) {
  World world;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string in_output;  // in stdout or stderr
    const char* why;
  };
  const Case without_agent[] = {
      {{"--version"}, 0, "crateblossom-print " + std::string(agent_core::build::version), "version"},
      {{"--help"}, 0, "pair --code CODE", "help"},
      {{"pair", "--help"}, 0, "--shop SHOP", "help of a command"},
      {{"help", "unpair"}, 0, "Usage: crateblossom-print unpair SHOP", "help command"},
      {{"status"}, 3, "crateblossom-print --headless", "no agent: a hint how to start one"},
      {{"unpair", "x"}, 3, "is not running", "no agent"},
      {{"staus"}, 2, "unknown command staus", "a misspelt command never starts an agent"},
      {{"status", "--jsn"}, 2, "unknown option --jsn", "unknown option"},
      {{"pair"}, 2, "give either --code CODE or --shop SHOP", "pair with neither"},
      {{"pair", "--code", "1", "--shop", "x"}, 2, "give either", "pair with both"},
      {{"pair", "--code"}, 2, "option --code needs a value", "missing value"},
      {{"unpair"}, 2, "name one store", "unpair without a store"},
      {{"autostart", "maybe"}, 2, "expected on or off", "autostart with a bad word"},
      {{"test-page", "extra"}, 2, "unexpected argument extra", "stray argument"},
      {{"--headless", "--help"}, 0, "pair --code CODE", "help after --headless never starts an agent"},
      {{"--hidden", "-h"}, 0, "pair --code CODE", "help after --hidden"},
      {{"--headless", "--version"}, 0, std::string(agent_core::build::version), "version after --headless"},
      {{"--help", "unpair"}, 0, "Usage: crateblossom-print unpair SHOP", "--help before a command"},
      {{"--help", "staus"}, 2, "unknown command staus", "--help before an unknown command"},
      {{"pair", "--code", "abc"}, 2, "6 digits", "a code that is not one is caught here, not at the agent"},
      {{"pair", "--code", "1234567"}, 2, "6 digits", "a code too long"},
      {{"pair", "--code", "123456", "--server", "ftp://x"}, 2, "https://", "a server that is not a web address"},
      {{"pair", "--shop", "desk", "--server", "x"}, 2, "https://", "the same for a browser pairing"},
  };
  for (const auto& c : without_agent) {
    Result r = world.run(c.args);
    EXPECT_EQ(r.status, c.status) << c.why << "\n" << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.in_output), std::string::npos) << c.why << "\n" << r.out << r.err;
  }

  HeadlessAgent agent(world);
  const Case with_agent[] = {
      {{"status"}, 0, "Stores", "status"},
      {{"pair", "--code", "123456", "--server", "http://127.0.0.1:1"}, 1, "", "the store cannot be reached"},
      {{"unpair", "nobody.myshopify.com"}, 1, "no connected store matches", "unknown store"},
      {{"autostart"}, 0, "off", "autostart state"},
      {{"autostart", "on"}, 0, "Crateblossom Print starts at sign-in.", "autostart on"},
      {{"autostart"}, 0, "on", "autostart state after turning it on"},
      {{"autostart", "off"}, 0, "no longer starts at sign-in", "autostart off"},
  };
  for (const auto& c : with_agent) {
    Result r = world.run(c.args);
    EXPECT_EQ(r.status, c.status) << c.why << "\n" << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.in_output), std::string::npos) << c.why << "\n" << r.out << r.err;
    if (c.args == std::vector<std::string>{"autostart", "on"}) {
      EXPECT_TRUE(
          fs::exists(world.root() / "config" / "autostart" / (std::string(agent_core::build::app_id) + ".desktop")));
    }
  }
  EXPECT_FALSE(
      fs::exists(world.root() / "config" / "autostart" / (std::string(agent_core::build::app_id) + ".desktop")));
}

TEST(CliE2E, UpdateChecksAtOnceAndSaysWhatHappens) {
  // The updater speaks https only: the store's own throwaway certificate.
  test_support::JobStore store(test_support::SimOptions::https());
  test_support::ReleaseFeed feed(store.sim());
  const std::string token = "cbd_" + std::string(32, 'a');
  store.add_device(token, "dev-up", "Label");
  World world;
  agent_core::Config config;
  config.poll_wait = 5;
  // The token sits in the record itself: the private keyring starts empty.
  config.pairings.push_back(
      agent_core::Pairing{store.sim().base_url(), "dev-up", "desk.myshopify.com", "Packing desk", token});
  world.save(config);
  HeadlessAgent agent(world, {"CURL_CA_BUNDLE=" + store.sim().ca_file()});

  feed.serve_feed(test_support::feed_json(std::string(agent_core::build::version),
                                          feed.url_of("/releases/agent.tar.gz"), "unused"));
  Result current = world.run({"update"});
  EXPECT_EQ(current.status, 0) << current.err;
  EXPECT_EQ(current.out, "Crateblossom Print " + std::string(agent_core::build::version) + " is up to date.\n");
  EXPECT_GE(feed.feed_requests(), 1u) << "the check did not reach the feed";

  feed.serve_feed_status(503, "{}");
  Result broken = world.run({"update"});
  EXPECT_EQ(broken.status, 1) << broken.out;
  EXPECT_TRUE(broken.err.starts_with("crateblossom-print: ")) << broken.err;
  EXPECT_GT(broken.err.size(), std::string("crateblossom-print: \n").size()) << "no reason given";
}

// A datagram socket standing in for the service manager's notify socket.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : m_path(path) {
    m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot bind the notify socket");
    }
  }
  ~NotifySocket() { ::close(m_fd); }

  // Every message until one contains `text`; empty on time-out.
  std::string wait_for(const std::string& text, std::chrono::milliseconds timeout = 60s) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      m_seen += std::string(buffer, static_cast<std::size_t>(n)) + "\n";
      if (m_seen.find(text) != std::string::npos) return m_seen;
    }
    return {};
  }
  const std::string& seen() const { return m_seen; }

 private:
  fs::path m_path;
  int m_fd = -1;
  std::string m_seen;
};

TEST(ServiceUnit, TheSubstitutedUnitPassesSystemdAnalyzeVerify) {
  test_support::TempDir dir;
  std::ifstream in(CB_UNIT_TEMPLATE);
  std::stringstream text;
  text << in.rdbuf();
  std::string unit = text.str();
  ASSERT_NE(unit.find("ExecStart=@CB_EXEC@ --headless"), std::string::npos);
  ASSERT_NE(unit.find("Type=notify"), std::string::npos);
  ASSERT_NE(unit.find("\nKillMode=mixed\n"), std::string::npos);
  unit.replace(unit.find("@CB_EXEC@"), 9, CB_PROGRAM);
  const fs::path path = dir.path() / "crateblossom-print.service";
  std::ofstream(path) << unit;
  const std::string command = "systemd-analyze verify '" + path.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  const int status = ::pclose(pipe);
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  EXPECT_EQ(output, "") << "systemd-analyze has remarks on the unit";
}

TEST(ServiceUnit, TheHeadlessAgentAnnouncesReadinessStatusAndStopping) {
  CombinedStore store;
  store.pairing.accept_code("135790", "desk.myshopify.com", "dev-desk");
  World world;
  NotifySocket notify(world.root() / "notify.socket");
  auto process = world.start({"--headless"}, {"NOTIFY_SOCKET=" + (world.root() / "notify.socket").string()});
  EXPECT_NE(notify.wait_for("READY=1").find("STATUS=no store paired"), std::string::npos) << notify.seen();

  ASSERT_EQ(world.run({"pair", "--code", "135790", "--server", store.base_url()}).status, 0);
  EXPECT_NE(notify.wait_for("STATUS=1 of 1 store online"), "") << notify.seen();

  ::kill(process->pid(), SIGTERM);
  EXPECT_NE(notify.wait_for("STOPPING=1"), "") << notify.seen();
  EXPECT_EQ(process->wait_exit(20s), 0) << process->err();
  // Nothing is left that would stop the next start.
  EXPECT_FALSE(fs::exists(world.root() / "run" / std::string(agent_core::build::app_id) / "control.socket"));
}

}  // namespace
