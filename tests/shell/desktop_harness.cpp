#include "tests/shell/desktop_harness.hpp"

// Before Xlib, whose macros (Status, None) would rewrite their names.
#include "core/config.hpp"
#include "tests/support/job_store.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "build_info.hpp"

extern char** environ;

namespace shell_test {

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

namespace {

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

AgentProcess::~AgentProcess() {
  if (m_pid <= 0) return;
  // Its faces end once the agent's socket closes; any that would not are
  // ended too, so that the next test finds none of them.
  const auto tree = process_tree(m_pid);
  if (!m_status) {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
  const auto gone = [&tree] {
    for (pid_t p : tree) {
      if (::kill(p, 0) == 0) {
        // An ended child of ours is reaped; a zombie elsewhere counts as gone.
        if (::waitpid(p, nullptr, WNOHANG) == p) continue;
        std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
        std::string content;
        std::getline(stat, content);
        const auto close = content.rfind(')');
        if (close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'Z') continue;
        return false;
      }
    }
    return true;
  };
  if (!wait_until(gone, 10s)) {
    for (pid_t p : tree) ::kill(p, SIGKILL);
  }
  // The X server drops a dead client's windows a moment later; the next test
  // must not find this agent's window or tray icon.
  if (std::getenv("DISPLAY") != nullptr) {
    wait_until(
        [&] {
          for (pid_t p : tree) {
            if (!capture("xdotool search --pid " + std::to_string(p) + " 2>/dev/null").empty()) return false;
          }
          return true;
        },
        5s);
  }
}

std::optional<int> AgentProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (m_status) return m_status;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return m_status;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

bool AgentProcess::running() { return !wait_exit(0ms).has_value(); }

std::string AgentProcess::log() const {
  std::ifstream in(m_log);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

AgentWorld::AgentWorld() {
  std::filesystem::create_directories(root() / "config");
  std::filesystem::create_directories(root() / "run");
  ::chmod((root() / "run").c_str(), 0700);
}

std::filesystem::path AgentWorld::config_file() const {
  return root() / "config" / std::string(agent_core::build::app_id) / "config.json";
}

void AgentWorld::pair_with(test_support::JobStore& store, const std::string& token, const std::string& device_id,
                           const std::string& shop, const std::optional<std::string>& default_printer) const {
  store.add_device(token, device_id, default_printer);
  agent_core::Config config;
  config.pairings.push_back(agent_core::Pairing{store.sim().base_url(), device_id, shop, "Packing desk", token});
  config.last_api_base = store.sim().base_url();
  if (auto saved = config.save(config_file()); !saved) {
    throw std::runtime_error("cannot write the configuration: " + saved.error());
  }
}

AgentProcess AgentWorld::launch(std::vector<std::string> args, std::vector<std::string> env,
                                std::vector<std::string> unset) {
  // The inherited environment, then this world's directories, then the
  // caller's entries; DevTools stays off unless asked for.
  std::map<std::string, std::string> vars;
  auto put = [&](std::string_view kv) {
    const auto eq = kv.find('=');
    if (eq != std::string_view::npos) vars[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  };
  for (char** e = environ; *e != nullptr; ++e) put(*e);
  vars.erase("QTWEBENGINE_REMOTE_DEBUGGING");
  put("XDG_CONFIG_HOME=" + (root() / "config").string());
  put("HOME=" + root().string());
  put("XDG_RUNTIME_DIR=" + (root() / "run").string());
  put("NO_COLOR=1");
  for (const auto& e : env) put(e);
  for (const auto& u : unset) vars.erase(u);
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string program = CB_DESKTOP_PROGRAM;
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const auto log = root() / ("agent-" + std::to_string(++m_launches) + ".log");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + program);
  return AgentProcess(pid, log);
}

AgentProcess AgentWorld::launch_debuggable(std::vector<std::string> args, std::vector<std::string> env) {
  m_devtools_port = free_port();
  env.push_back("QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:" + std::to_string(m_devtools_port));
  return launch(std::move(args), std::move(env));
}

std::string capture(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int rc = ::pclose(p);
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::vector<unsigned long> visible_main_windows() {
  std::vector<unsigned long> ids;
  std::istringstream in(capture("xdotool search --onlyvisible --name '^Crateblossom Print$' 2>/dev/null"));
  unsigned long id = 0;
  while (in >> id) ids.push_back(id);
  return ids;
}

std::optional<Geometry> window_geometry(unsigned long window) {
  const std::string out = capture("xwininfo -id " + std::to_string(window) + " 2>/dev/null");
  std::smatch m;
  Geometry g;
  auto field = [&](const char* name, int& v) {
    std::regex re(std::string(name) + R"(:\s+(-?\d+))");
    if (!std::regex_search(out, m, re)) return false;
    v = std::stoi(m[1]);
    return true;
  };
  if (!field("Absolute upper-left X", g.x) || !field("Absolute upper-left Y", g.y) || !field("Width", g.width) ||
      !field("Height", g.height)) {
    return std::nullopt;
  }
  return g;
}

std::optional<std::pair<int, int>> tray_icon_centre(pid_t pid) {
  // In trayer's "panel" window, the embedded icon window carries the
  // program's name and class, with its absolute position at the end:
  //   0x200003 "panel": ("panel" "trayer")  24x32+1256+0  +1256+0
  //      0x400006 "crateblossom-print": ("crateblossom-print" "crateblossom-print")  22x30+0+0  +1257+1
  // The icon of an agent that just ended may still be listed for a moment,
  // so the icon counts only when its window belongs to `pid`.
  const std::string tree = capture("xwininfo -root -tree 2>/dev/null");
  std::istringstream in(tree);
  std::string line;
  static const std::regex geometry_re(R"re(\s(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+?(-?\d+)\+?(-?\d+))re");
  static const std::regex icon_re(
      R"re((0x[0-9a-f]+) "crateblossom-print": \("crateblossom-print" "crateblossom-print"\))re");
  struct Rect {
    int width = 0, height = 0, x = 0, y = 0;
  };
  auto rect_of = [](const std::string& text) -> std::optional<Rect> {
    std::smatch m;
    if (!std::regex_search(text, m, geometry_re)) return std::nullopt;
    return Rect{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
  };
  std::optional<Rect> panel;
  std::size_t panel_indent = 0;
  while (std::getline(in, line)) {
    const std::size_t indent = line.find_first_not_of(' ');
    if (line.find("(\"panel\" \"trayer\")") != std::string::npos) {
      panel = rect_of(line);
      panel_indent = indent;
      continue;
    }
    if (panel && indent != std::string::npos && indent <= panel_indent) panel.reset();
    std::smatch m;
    if (!panel || !std::regex_search(line, m, icon_re)) continue;
    // "_NET_WM_PID(CARDINAL) = 1234": the agent's tray face.
    const std::string prop = capture("xprop -id " + m[1].str() + " _NET_WM_PID 2>/dev/null");
    const auto eq = prop.find("= ");
    if (eq == std::string::npos) continue;
    const auto owners = process_tree(pid);
    if (std::find(owners.begin(), owners.end(), static_cast<pid_t>(std::atol(prop.c_str() + eq + 2))) == owners.end()) {
      continue;
    }
    // Right after docking, trayer still moves the icon's frame into place
    // (it starts outside the panel, even off the screen): a click there
    // would land on nothing.
    const auto icon = rect_of(line);
    if (!icon || icon->width <= 0 || icon->height <= 0 || icon->x < panel->x || icon->y < panel->y ||
        icon->x + icon->width > panel->x + panel->width || icon->y + icon->height > panel->y + panel->height) {
      return std::nullopt;
    }
    // trayer maps an embedded icon only if the icon said so when it docked;
    // when the program says it a moment later, trayer never notices and the
    // icon stays unmapped, so clicks land on the tray. A tray host that
    // follows the embedding protocol maps it: do that for trayer.
    const std::string state_of = "xwininfo -id " + m[1].str() + " 2>/dev/null | grep -c IsViewable";
    if (std::atoi(capture(state_of).c_str()) == 0) {
      std::fprintf(stderr, "note: the tray left icon %s unmapped; mapping it\n", m[1].str().c_str());
      capture("xdotool windowmap " + m[1].str());
      if (std::atoi(capture(state_of).c_str()) == 0) return std::nullopt;
    }
    return std::pair{icon->x + icon->width / 2, icon->y + icon->height / 2};
  }
  return std::nullopt;
}

void click(int x, int y, int button) {
  // The pointer comes in from elsewhere and rests a moment before the click,
  // as a hand does, so the icon sees it enter even when the last click of a
  // previous agent's icon left it at the same spot.
  capture("xdotool mousemove 640 400 sleep 0.1 mousemove " + std::to_string(x) + " " + std::to_string(y) +
          " sleep 0.2 click " + std::to_string(button));
}

void press_keys(const std::string& keys) { capture("xdotool key --delay 80 " + keys); }

void request_close(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) throw std::runtime_error("no X display");
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
}

namespace {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = 0;
  std::string comm;
};

std::vector<ProcessEntry> all_processes() {
  std::vector<ProcessEntry> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string content;
    std::getline(stat, content);
    // pid (comm) state ppid ...
    const auto open = content.find('('), close = content.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    ProcessEntry process;
    process.pid = std::stoi(name);
    process.comm = content.substr(open + 1, close - open - 1);
    std::istringstream rest(content.substr(close + 2));
    rest >> process.state >> process.ppid;
    found.push_back(std::move(process));
  }
  return found;
}

}  // namespace

namespace {

std::set<pid_t> tree_of(pid_t pid, const std::vector<ProcessEntry>& processes) {
  std::set<pid_t> tree{pid};
  // Parents may be listed after their children: grow the tree until it stops.
  for (std::size_t before = 0; before != tree.size();) {
    before = tree.size();
    for (const auto& process : processes) {
      if (tree.contains(process.ppid)) tree.insert(process.pid);
    }
  }
  return tree;
}

}  // namespace

std::vector<pid_t> processes_named(pid_t pid, const std::string& prefix) {
  const auto processes = all_processes();
  const auto tree = tree_of(pid, processes);
  std::vector<pid_t> found;
  for (const auto& process : processes) {
    if (process.pid != pid && tree.contains(process.pid) && process.state != 'Z' && process.comm.starts_with(prefix)) {
      found.push_back(process.pid);
    }
  }
  return found;
}

namespace {

std::string command_line(pid_t pid) {
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  std::replace(args.begin(), args.end(), '\0', ' ');
  return args;
}

// The running processes of the tree under `pid` (not `pid` itself) whose
// command line contains `word`.
std::vector<pid_t> tree_processes_with(pid_t pid, const std::string& word) {
  const auto processes = all_processes();
  const auto tree = tree_of(pid, processes);
  std::vector<pid_t> found;
  for (const auto& process : processes) {
    // A zombie has ended already; only its parent has not reaped it yet.
    if (process.pid == pid || !tree.contains(process.pid) || process.state == 'Z') continue;
    if (command_line(process.pid).find(word) != std::string::npos) found.push_back(process.pid);
  }
  return found;
}

}  // namespace

std::vector<pid_t> process_tree(pid_t pid) {
  const auto processes = all_processes();
  const auto tree = tree_of(pid, processes);
  std::vector<pid_t> found;
  for (const auto& process : processes) {
    if (tree.contains(process.pid) && process.state != 'Z') found.push_back(process.pid);
  }
  return found;
}

std::vector<pid_t> renderer_processes(pid_t pid) { return tree_processes_with(pid, "--type=renderer"); }

std::vector<pid_t> face_processes(pid_t pid, const std::string& mode) {
  std::vector<pid_t> found;
  for (pid_t p : tree_processes_with(pid, " " + mode)) {
    // The web engine's helpers carry the window's arguments too; the face
    // itself is the program's own process.
    if (command_line(p).find("--type=") == std::string::npos) found.push_back(p);
  }
  return found;
}

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

bool maps_library(pid_t pid, const std::string& fragment) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(fragment) != std::string::npos) return true;
  }
  return false;
}

EvalResult page_eval(std::uint16_t port, const std::string& expression) { return page_eval(port, expression, {}); }

EvalResult page_eval(std::uint16_t port, const std::string& expression, const EvalSetup& setup) {
  std::string env;
  if (!setup.preload_file.empty()) env += "CDP_EVAL_PRELOAD=" + shell_quote(setup.preload_file) + " ";
  if (!setup.color_scheme.empty()) env += "CDP_EVAL_COLOR_SCHEME=" + shell_quote(setup.color_scheme) + " ";
  // The page may still be loading right after the window appears.
  EvalResult result;
  for (int attempt = 0; attempt < 100; ++attempt) {
    int status = 0;
    result.text = capture(env + "node --no-warnings --experimental-websocket " + shell_quote(CB_CDP_EVAL) + " " +
                              std::to_string(port) + " " + shell_quote(expression) + " " +
                              std::to_string(setup.timeout.count()) + " 2>&1",
                          &status);
    result.ok = status == 0;
    if (status != 2) return result;
    std::this_thread::sleep_for(200ms);
  }
  return result;
}

}  // namespace shell_test
