// Runs the demo as a person would in a terminal without a display: it starts
// the fake store, the private spooler and the agent (headless, paired up
// front); each Enter queues a label that must come back acknowledged as
// printed and land byte for byte in the queue; "q" ends the demo and the agent.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class Demo {
 public:
  // `home`: the HOME the demo runs with (the test's own when empty), with no
  // XDG directory variables, as in a plain terminal.
  explicit Demo(std::string agent = CB_AGENT_PROGRAM, std::filesystem::path home = {}) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<std::string> args{CB_DEMO_PROGRAM, "--agent", agent, "--headless"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (!home.empty() && (entry.starts_with("HOME=") || entry.starts_with("XDG_"))) continue;
      env.push_back(entry);
    }
    if (!home.empty()) env.push_back("HOME=" + home.string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&m_pid, CB_DEMO_PROGRAM, &actions, nullptr, argv.data(), envp.data()) != 0) {
      throw std::runtime_error("spawn");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    m_in = in[1];
    m_out = out[0];
  }
  ~Demo() {
    if (m_in >= 0) ::close(m_in);
    if (m_pid > 0 && !m_exited) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    ::close(m_out);
  }

  void type(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(m_in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Reads the output until `text` appears after what was already matched.
  bool wait_for(const std::string& text, std::chrono::seconds timeout = 60s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (auto at = m_output.find(text, m_seen); at != std::string::npos) {
        m_seen = at + text.size();
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{m_out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(m_out, buffer, sizeof buffer);
      if (n <= 0) return m_output.find(text, m_seen) != std::string::npos;
      m_output.append(buffer, static_cast<std::size_t>(n));
    }
  }

  std::optional<int> wait_exit(std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_exited = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  const std::string& output() const { return m_output; }

 private:
  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  bool m_exited = false;
  std::string m_output;
  std::size_t m_seen = 0;
};

// A private HOME stands for the person's own: the demo and its agent must
// leave nothing in it (no tokens or journal in ~/.local/state, no settings in
// ~/.config), whatever the terminal's environment names.
TEST(Demo, EnterQueuesALabelThatPrintsByteForByteAndQEndsTheDemo) {
  const auto home = std::filesystem::temp_directory_path() / ("cb-demo-home-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  Demo demo(CB_AGENT_PROGRAM, home);
  ASSERT_TRUE(demo.wait_for("Type q (or Ctrl+D) to end the demo")) << demo.output();
  for (const char* order : {"#1001", "#1002"}) {
    demo.type("");
    ASSERT_TRUE(demo.wait_for(std::string("Queued ") + order)) << demo.output();
    ASSERT_TRUE(demo.wait_for(R"(acknowledged: {"error":null,"error_code":null,"status":"printed"})")) << demo.output();
    ASSERT_TRUE(demo.wait_for(std::string("\"Crateblossom ") + order + "\"")) << demo.output();
    ASSERT_TRUE(demo.wait_for("byte for byte")) << demo.output();
  }
  demo.type("q");
  EXPECT_TRUE(demo.wait_for("Demo ended.", 30s)) << demo.output();
  EXPECT_EQ(demo.wait_exit(30s), 0) << demo.output();
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home)) left.push_back(e.path().string());
  EXPECT_TRUE(left.empty()) << "the demo wrote into the home folder, first: " << left.front();
  std::filesystem::remove_all(home);
}

}  // namespace

namespace {

// An agent that dies at start (a bad installation, a crash): the demo must not
// sit at its prompt waiting for Enter, but say so with the agent's last words.
TEST(Demo, AnAgentThatEndsOnItsOwnEndsTheDemoWithItsLastLogLines) {
  const auto dir = std::filesystem::temp_directory_path() / ("cb-demo-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto agent = dir / "dying-agent";
  {
    std::ofstream script(agent);
    script << "#!/bin/sh\necho 'first words' >&2\necho 'something went badly wrong' >&2\nexit 3\n";
  }
  std::filesystem::permissions(agent, std::filesystem::perms::owner_all);

  Demo demo(agent.string());
  // Nothing is typed: the demo notices by itself.
  EXPECT_TRUE(demo.wait_for("The agent has ended on its own (exit status 3)", 30s)) << demo.output();
  EXPECT_TRUE(demo.wait_for("  | something went badly wrong", 5s)) << demo.output();
  EXPECT_EQ(demo.wait_exit(30s), 1) << demo.output();
  std::filesystem::remove_all(dir);
}

}  // namespace
