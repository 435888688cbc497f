#pragma once

// Drives the real desktop program on the private X display that xvfb-env set
// up: starts it with its own configuration and runtime directories, finds its
// window and tray icon with xwininfo/xdotool, clicks like a person, sends the
// window manager's close request, and talks to the page over DevTools.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace test_support {
class JobStore;
}

namespace shell_test {

using namespace std::chrono_literals;

// A started agent process; killed and reaped when it goes away if still running.
class AgentProcess {
 public:
  AgentProcess(pid_t pid, std::filesystem::path log) : m_pid(pid), m_log(std::move(log)) {}
  AgentProcess(AgentProcess&& other) noexcept
      : m_pid(other.m_pid), m_log(std::move(other.m_log)), m_status(other.m_status) {
    other.m_pid = -1;
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;
  ~AgentProcess();

  pid_t pid() const { return m_pid; }
  // The exit status (128 + signal when killed), or nullopt when still running after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();
  std::string log() const;

 private:
  pid_t m_pid;
  std::filesystem::path m_log;
  std::optional<int> m_status;
};

// One agent's private world: configuration, home and runtime directories.
class AgentWorld {
 public:
  AgentWorld();
  const std::filesystem::path& root() const { return m_dir.path(); }
  std::filesystem::path config_file() const;

  // Pairs this world with `store`: the store learns the device and its
  // default printer, and the configuration names the store, with the token
  // kept in the file so that no keyring is needed. Throws when the file
  // cannot be written.
  void pair_with(test_support::JobStore& store, const std::string& token, const std::string& device_id,
                 const std::string& shop, const std::optional<std::string>& default_printer = "Label") const;

  // Starts the program. `env` entries ("NAME=value") replace inherited ones;
  // `unset` names are removed.
  AgentProcess launch(std::vector<std::string> args, std::vector<std::string> env = {},
                      std::vector<std::string> unset = {});

  // Starts it with DevTools enabled on a free loopback port (tests only).
  AgentProcess launch_debuggable(std::vector<std::string> args, std::vector<std::string> env = {});
  std::uint16_t devtools_port() const { return m_devtools_port; }

 private:
  test_support::TempDir m_dir;
  std::uint16_t m_devtools_port = 0;
  int m_launches = 0;
};

// A loopback TCP port that was free a moment ago.
std::uint16_t free_port();

// Runs a command through the shell and returns its standard output.
std::string capture(const std::string& command, int* status = nullptr);

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout = 20s);

// Mapped ("viewable") windows titled exactly "Crateblossom Print".
std::vector<unsigned long> visible_main_windows();
struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};
std::optional<Geometry> window_geometry(unsigned long window);

// The centre of the icon of the agent with process id `pid` (shown by its
// tray face, a process under it) inside the tray, in root coordinates.
std::optional<std::pair<int, int>> tray_icon_centre(pid_t pid);
void click(int x, int y, int button);
void press_keys(const std::string& keys);

// Sends WM_DELETE_WINDOW, as a window manager's close button does.
void request_close(unsigned long window);

// Running processes under `pid` (its children, theirs, ...) whose name starts
// with `prefix`.
std::vector<pid_t> processes_named(pid_t pid, const std::string& prefix);
// `pid` and every process started under it (the agent's faces and the web
// engine's helpers), still running.
std::vector<pid_t> process_tree(pid_t pid);
// The face processes under the agent `pid` started with `mode` ("--tray",
// "--window").
std::vector<pid_t> face_processes(pid_t pid, const std::string& mode);
// Resident memory of a process, in KiB (0 once it has ended).
long resident_kib(pid_t pid);
// The web engine's renderer processes working for the agent `pid` (its
// descendants started with --type=renderer; the engine forks them from its
// zygote, so they are not the agent's own children).
std::vector<pid_t> renderer_processes(pid_t pid);
// Whether the process has a shared object whose path contains `fragment` mapped.
bool maps_library(pid_t pid, const std::string& fragment);

// Evaluates JavaScript in the agent's page; the value as JSON text, or the
// error message when the expression threw (ok = false).
struct EvalResult {
  bool ok = false;
  std::string text;
};
EvalResult page_eval(std::uint16_t port, const std::string& expression);

// The same, with a script evaluated first (a file, for libraries too large
// for a command line) and prefers-color-scheme emulated ("light" or "dark")
// for as long as the expression runs; empty fields leave them out.
struct EvalSetup {
  std::string preload_file;
  std::string color_scheme;
  std::chrono::milliseconds timeout = 15s;
};
EvalResult page_eval(std::uint16_t port, const std::string& expression, const EvalSetup& setup);

}  // namespace shell_test
