// The guided demo: everything a newcomer needs to watch a label travel from a
// store to a printer queue, on one machine, without a real store or printer.
//
//   crateblossom-demo --agent PATH [--headless]
//
// It starts
//   - a private CUPS spooler with one raw queue "Label" (its default), whose
//     jobs are copied byte for byte into a directory it names;
//   - a fake store on 127.0.0.1 that pairs by code (three codes, each pairs
//     once) or in the browser (the approval page has an "Approve" button),
//     and serves label jobs to every device it paired;
//   - the agent at PATH, with its window, in private configuration, state,
//     data, cache and runtime directories (your own agent, its settings,
//     tokens and journal are not touched).
// Then it says what to do in the window, and queues a label each time Enter
// is pressed here, reporting the acknowledgement and the file the queue
// received. "q" or Ctrl+D ends the demo and the agent.
//
// With --headless (or without a display) the agent runs without a window and
// the store is paired in advance through its configuration file.
//
// The agent's log is shown here as it is written, and kept in the demo's
// directory: if the agent ends on its own, the demo says so with its last
// lines instead of waiting for Enter. As root with a display, the demo's own
// agent runs its web engine without the sandbox (the engine refuses root
// otherwise), and says so first.
//
// The store's pairing and job routes and the spooler are the ones the tests
// use; the demo only wires them together and talks to the person.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/cups_spooler.hpp"
#include "tests/support/job_store.hpp"
#include "tests/support/pairing_store.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr const char* queue = "Label";
constexpr const char* shop = "demo-shop.myshopify.com";
constexpr const char* codes[] = {"123456", "234567", "345678"};

// The devices the store paired, newest last.
struct Paired {
  std::mutex mutex;
  std::vector<test_support::IssuedDevice> devices;
};

std::string label(int n) {
  return "^XA\n^FO50,50^A0N,50,50^FDCrateblossom demo^FS\n^FO50,120^A0N,40,40^FDOrder #" + std::to_string(1000 + n) +
         "^FS\n^FO50,180^BCN,80,Y,N,N^FD" + std::to_string(400000 + n) + "^FS\n^XZ\n";
}

// Every per-user folder the agent (and its web engine) writes to, under the
// demo's own: configuration, state (tokens, job journal), data, cache and
// runtime. The person's own folders are never touched.
pid_t start_agent(const std::string& program, bool headless, bool no_sandbox, const std::filesystem::path& root,
                  const std::filesystem::path& log_file) {
  const std::pair<const char*, const char*> folders[] = {{"XDG_CONFIG_HOME", "config"},
                                                         {"XDG_STATE_HOME", "state"},
                                                         {"XDG_DATA_HOME", "data"},
                                                         {"XDG_CACHE_HOME", "cache"},
                                                         {"XDG_RUNTIME_DIR", "run"}};
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const bool ours = std::any_of(std::begin(folders), std::end(folders),
                                  [&](const auto& f) { return entry.starts_with(std::string(f.first) + "="); });
    if (!ours) env_storage.push_back(entry);
  }
  for (const auto& [variable, folder] : folders)
    env_storage.push_back(std::string(variable) + "=" + (root / folder).string());
  if (no_sandbox) env_storage.emplace_back("QTWEBENGINE_DISABLE_SANDBOX=1");
  std::vector<char*> envp;
  envp.reserve(env_storage.size() + 1);
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> args{program};
  if (headless) args.emplace_back("--headless");
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// Copies what the agent writes to its log onto this terminal as it comes, so
// the person sees it as before, while the file keeps it for the end.
class LogEcho {
 public:
  explicit LogEcho(std::filesystem::path file) : m_file(std::move(file)), m_thread([this] { run(); }) {}
  ~LogEcho() {
    m_stop = true;
    m_thread.join();
  }
  LogEcho(const LogEcho&) = delete;
  LogEcho& operator=(const LogEcho&) = delete;

  // The last `count` lines of the log.
  std::vector<std::string> last_lines(std::size_t count) const {
    std::ifstream in(m_file);
    std::deque<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
      if (lines.size() > count) lines.pop_front();
    }
    return {lines.begin(), lines.end()};
  }

 private:
  void run() {
    int fd = -1;
    char buffer[4096];
    while (!m_stop) {
      if (fd < 0) fd = ::open(m_file.c_str(), O_RDONLY | O_CLOEXEC);
      const ssize_t n = fd >= 0 ? ::read(fd, buffer, sizeof buffer) : 0;
      if (n > 0) {
        (void)std::fwrite(buffer, 1, static_cast<std::size_t>(n), stdout);
        (void)std::fflush(stdout);
        continue;
      }
      std::this_thread::sleep_for(50ms);
    }
    if (fd >= 0) ::close(fd);
  }

  std::filesystem::path m_file;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

enum class Input { Line, End, AgentEnded };

// Waits for a line typed here, and meanwhile watches the agent: if it ends on
// its own, waiting for Enter would leave the person at a prompt that can do
// nothing.
Input read_line(std::string& line, std::string& pending, pid_t agent, int& agent_status) {
  for (;;) {
    if (auto at = pending.find('\n'); at != std::string::npos) {
      line = pending.substr(0, at);
      pending.erase(0, at + 1);
      return Input::Line;
    }
    if (::waitpid(agent, &agent_status, WNOHANG) == agent) return Input::AgentEnded;
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buffer[1024];
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n <= 0) {
      if (pending.empty()) return Input::End;
      line = std::exchange(pending, {});
      return Input::Line;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string describe_end(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    // sigdescr_np, unlike strsignal, shares no buffer between threads.
    const char* name = sigdescr_np(WTERMSIG(status));
    return "signal " + (name != nullptr ? std::string(name) : std::to_string(WTERMSIG(status)));
  }
  return "status " + std::to_string(status);
}

// Writes a configuration with the store already paired (headless runs: there
// is no window to pair in). The token goes into the file's fallback field.
bool write_paired_config(const std::filesystem::path& config_home, const std::string& base,
                         const test_support::IssuedDevice& device) {
  const auto dir = config_home / "com.crateblossom.printagent";
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  const auto file = dir / "config.json";
  std::ofstream out(file);
  out << R"({"pairings":[{"api_base":")" << base << R"(","device_id":")" << device.device_id << R"(","shop":")"
      << device.shop << R"(","device_name":"Demo desk","token":")" << device.token << R"("}],"poll_wait":20})";
  out.close();
  ::chmod(file.c_str(), 0600);
  return static_cast<bool>(out);
}

void say(const std::string& text) { std::cout << text << std::flush; }

}  // namespace

int main(int argc, char** argv) {
  std::string program;
  bool headless = std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--agent" && i + 1 < argc) {
      program = argv[++i];
    } else if (arg == "--headless") {
      headless = true;
    } else {
      (void)std::fprintf(stderr, "usage: crateblossom-demo --agent PATH [--headless]\n");
      return 2;
    }
  }
  if (program.empty()) {
    (void)std::fprintf(stderr, "usage: crateblossom-demo --agent PATH [--headless]\n");
    return 2;
  }
  (void)::signal(SIGPIPE, SIG_IGN);

  try {
    test_support::CupsSpooler spooler;  // CUPS_SERVER of this process (and so of the agent) points at it
    const std::filesystem::path received = spooler.add_raw_queue(queue);
    spooler.set_default(queue);

    test_support::JobStore jobs;
    test_support::PairingStore pairing(jobs.sim(), test_support::PairingStore::WorkerTraffic::Leave);
    Paired paired;
    pairing.on_issue([&](const test_support::IssuedDevice& device) {
      // Known to the job side before the agent has the token.
      jobs.add_device(device.token, device.device_id, queue);
      std::lock_guard lk(paired.mutex);
      paired.devices.push_back(device);
    });
    for (const char* code : codes) pairing.accept_code(code, shop);
    const std::string base = jobs.sim().base_url();

    test_support::TempDir root;
    const auto config_home = root / "config";
    for (const char* folder : {"config", "state", "data", "cache", "run"}) {
      std::filesystem::create_directories(root / folder);
      ::chmod((root / folder).c_str(), 0700);
    }

    // The web engine refuses to start as root unless its sandbox is off; the
    // product then keeps its window closed. The demo's own private agent may
    // run without it.
    const bool no_sandbox = !headless && ::geteuid() == 0;
    const auto log_file = root / "agent.log";

    say("\nCrateblossom Print demo\n"
        "=======================\n\n");
    if (no_sandbox) {
      say("Running as root: this demo's agent runs its window's web engine without the engine's sandbox.\n"
          "Run the agent itself as your desktop user (or with --headless).\n\n");
    }
    say(""
        "  fake store      " +
        base +
        "\n"
        "  printer queue   \"" +
        std::string(queue) + "\" on a private spooler (" + spooler.server() +
        ")\n"
        "  labels land in  " +
        received.string() +
        "\n"
        "  agent's log     " +
        log_file.string() + "\n\n");
    LogEcho echo(log_file);

    pid_t agent_pid = -1;
    if (headless) {
      // No window to pair in: the store is paired up front, as if a
      // dashboard code had been redeemed.
      const test_support::IssuedDevice device{"demo-1", "cbd_" + std::string(32, '0'), shop, "Demo desk", false};
      jobs.add_device(device.token, device.device_id, queue);
      {
        std::lock_guard lk(paired.mutex);
        paired.devices.push_back(device);
      }
      if (!write_paired_config(config_home, base, device)) {
        (void)std::fprintf(stderr, "crateblossom-demo: cannot write the agent's configuration\n");
        return 1;
      }
      agent_pid = start_agent(program, true, false, root.path(), log_file);
      say("The agent runs headless (no display), already paired with " + std::string(shop) +
          ".\nIts log follows below.\n\n");
    } else {
      agent_pid = start_agent(program, false, no_sandbox, root.path(), log_file);
      say("The agent's window opens in a moment. To pair it with the fake store:\n"
          "  1. Click \"Use a pairing code instead\".\n"
          "  2. Click \"Advanced\" and replace the Server with   " +
          base +
          "\n"
          "  3. Type the pairing code   " +
          codes[0] +
          "   and click \"Pair this computer\".\n"
          "     (" +
          codes[1] + " and " + codes[2] +
          " pair too, once each, e.g. after \"Disconnect\".)\n"
          "  The store " +
          std::string(shop) +
          " appears and turns \"Online\".\n\n"
          "Or pair in the browser: enter the shop address " +
          std::string(shop) +
          " (Server set as above)\n"
          "and click \"Connect via Shopify\"; the approval page opens in your browser.\n\n");
    }
    if (agent_pid <= 0) {
      (void)std::fprintf(stderr, "crateblossom-demo: cannot start %s\n", program.c_str());
      return 1;
    }

    say(std::string("Press Enter here to queue a label for the paired store; ") +
        (headless ? "the agent's log shows it print,\n"
                  : "it shows up in the window under\n\"Recent jobs\" with a tick, ") +
        "and its bytes land in the directory above.\n"
        "Type q (or Ctrl+D) to end the demo and the agent.\n\n");

    int queued = 0;
    int exit_code = 0;
    std::string line;
    std::string pending;
    for (;;) {
      say("> ");
      int status = 0;
      const Input input = read_line(line, pending, agent_pid, status);
      if (input == Input::AgentEnded) {
        // Let the echo catch up so the last lines are not printed twice out of order.
        std::this_thread::sleep_for(200ms);
        say("\nThe agent has ended on its own (" + describe_end(status) +
            "); ending the demo.\n"
            "Its last log lines:\n");
        for (const auto& l : echo.last_lines(15)) say("  | " + l + "\n");
        agent_pid = -1;
        exit_code = 1;
        break;
      }
      if (input == Input::End || line == "q" || line == "quit") break;
      std::optional<test_support::IssuedDevice> device;
      {
        std::lock_guard lk(paired.mutex);
        if (!paired.devices.empty()) device = paired.devices.back();
      }
      if (!device) {
        say("Nothing is paired yet: pair the agent first (see above).\n");
        continue;
      }
      ++queued;
      const std::string id = "demo-" + std::to_string(queued);
      const std::string order = "#" + std::to_string(1000 + queued);
      const std::size_t acks_before = jobs.acks().size();
      const std::size_t files_before = spooler.captured(queue).size();
      jobs.enqueue(device->token,
                   test_support::StoreJob{.id = id, .format = "zpl", .order_name = order, .document = label(queued)});
      say("Queued " + order + " (" + std::to_string(label(queued).size()) + " bytes of ZPL) for " + device->shop +
          "...\n");
      if (!jobs.wait_for_acks(acks_before + 1, 60s)) {
        say("No acknowledgement within a minute: is the store shown \"Online\" in the window?\n"
            "The label stays queued and prints once the agent polls again.\n");
        continue;
      }
      const auto ack = jobs.acks().back();
      say("  acknowledged: " + ack.body + "\n");
      try {
        const auto captured = spooler.wait_for_jobs(queue, files_before + 1, 20s);
        const auto& job = captured.back();
        say("  the queue received job " + std::to_string(job.id) + " \"" + job.title + "\", " +
            std::to_string(job.data.size()) + " bytes" + (job.data == label(queued) ? ", byte for byte" : "") +
            "; see " + received.string() + "\n");
      } catch (const std::exception&) {
        say("  the queue has not received it (yet)\n");
      }
    }

    if (agent_pid > 0) {
      ::kill(agent_pid, SIGTERM);
      for (int i = 0; i < 50; ++i) {
        if (::waitpid(agent_pid, nullptr, WNOHANG) == agent_pid) {
          agent_pid = -1;
          break;
        }
        std::this_thread::sleep_for(100ms);
      }
      if (agent_pid > 0) {
        ::kill(agent_pid, SIGKILL);
        ::waitpid(agent_pid, nullptr, 0);
      }
    }
    say("\nDemo ended.\n");
    return exit_code;
  } catch (const std::exception& e) {
    (void)std::fprintf(stderr, "crateblossom-demo: %s\n", e.what());
    return 1;
  }
}
