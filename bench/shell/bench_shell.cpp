// The agent with one paired store and its desktop faces: memory, threads and
// start-up time, and how fast the window opens from the tray. The agent is
// one process without Qt; on a desktop its tray is a process of its own,
// which starts the window's process when the window is asked for. Measured
// in one run:
//
//   headless      started with --headless and no display: the agent alone
//                 (and the number of Qt libraries it maps: none)
//   hidden        started with --hidden, as at sign-in: the agent and its tray
//   shown         started without arguments: window and page shown
//   closed        started hidden, opened from the tray, then closed again: the
//                 idle period runs with the window closed, and the window's
//                 process ends after the discard time
// For each: the time from launch to the first jobs poll reaching the store,
// then, after the idle period, the RSS and thread count of the agent, the
// RSS of its faces (tray, window) and of the web engine's helper processes
// (all its QtWebEngineProcess descendants), and the total of all our
// processes. RSS counts a shared library page in every process that maps it;
// PSS shares it out, so the PSS of a group of processes adds up to what the
// group really holds.
//
// Then the tray click: from the click to the first frame of the window that
// shows the page's content (the window's pixels are sampled until they match
// the settled status view), for the first open after a hidden start, for
// later opens (closed a second before, the window's process still running),
// and for an open after the window's process had ended.
//
//   tests/shell/xvfb-env build/release/bench/shell/bench_shell [--seconds N] [--opens N]
//
// With CB_BENCH_MAPS_DIR=<dir>, every measured process's smaps is kept in
// <dir>.
//
// Targets: headless at most 15 MB RSS with no Qt library mapped; hidden with
// its tray at most 40 MB RSS in all, no helper process, first poll within
// 150 ms; first open within 600 ms, later opens within 100 ms (p50); closed
// for 60 s after being shown, all our processes within 45 MB RSS.

#include <dlfcn.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/summary.hpp"
#include "core/config.hpp"
#include "tests/shell/desktop_harness.hpp"
#include "tests/support/job_store.hpp"
#include "tests/support/proc_status.hpp"

// Last: Xlib's macros (Status, None, Bool) would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace shell_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double mb(long kb) { return static_cast<double>(kb) / 1024.0; }

// One field of /proc/<pid>/smaps_rollup ("Pss", "Rss"), in kB.
long smaps_field(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string word;
  while (in >> word) {
    if (word == field + ":") {
      long value = 0;
      in >> value;
      return value;
    }
    in.ignore(1 << 12, '\n');
  }
  return 0;
}

struct Memory {
  double rss_mb = 0, pss_mb = 0;  // the agent
  long threads = 0;
  std::size_t faces = 0;  // tray and window processes
  double faces_rss_mb = 0, faces_pss_mb = 0;
  std::size_t helpers = 0;  // the web engine's processes
  double helpers_rss_mb = 0, helpers_pss_mb = 0;
  int qt_libraries = 0;  // Qt libraries the agent maps
  double total_rss() const { return rss_mb + faces_rss_mb + helpers_rss_mb; }
  double total_pss() const { return pss_mb + faces_pss_mb + helpers_pss_mb; }
};

int qt_libraries_mapped(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> libraries;
  std::string line;
  while (std::getline(maps, line)) {
    const auto at = line.find("/libQt");
    if (at != std::string::npos) libraries.insert(line.substr(at));
  }
  return static_cast<int>(libraries.size());
}

// With $CB_BENCH_MAPS_DIR set, each measured process's /proc/<pid>/smaps is
// kept there as <mode>-<pid>.smaps, to see which mappings the figures hold.
void keep_maps(pid_t pid, const std::string& mode) {
  const char* dir = std::getenv("CB_BENCH_MAPS_DIR");
  if (dir == nullptr || *dir == '\0') return;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::ofstream(std::string(dir) + "/" + mode + "-" + std::to_string(pid) + ".smaps") << in.rdbuf();
}

Memory memory_of(pid_t pid, const std::string& mode) {
  Memory m;
  keep_maps(pid, mode);
  m.rss_mb = mb(test_support::proc_status("VmRSS", pid));
  m.pss_mb = mb(smaps_field(pid, "Pss"));
  m.threads = test_support::proc_status("Threads", pid);
  m.qt_libraries = qt_libraries_mapped(pid);
  const auto helpers = processes_named(pid, "QtWebEngine");
  for (pid_t p : process_tree(pid)) {
    if (p == pid) continue;
    keep_maps(p, mode);
    const bool helper = std::find(helpers.begin(), helpers.end(), p) != helpers.end();
    (helper ? m.helpers : m.faces) += 1;
    (helper ? m.helpers_rss_mb : m.faces_rss_mb) += mb(test_support::proc_status("VmRSS", p));
    (helper ? m.helpers_pss_mb : m.faces_pss_mb) += mb(smaps_field(p, "Pss"));
  }
  return m;
}

struct Row {
  std::string mode;
  double first_poll_ms = -1;
  Memory memory;
};

// One agent paired with its own fake store.
struct Paired {
  test_support::JobStore store;
  AgentWorld world;
  Paired() { world.pair_with(store, "cbd_bench_shell", "dev-bench", "bench.myshopify.com", std::nullopt); }
};

// The agent's main window while it is mapped, found with Xlib directly so
// that looking costs no process start.
class WindowWatch {
 public:
  explicit WindowWatch(pid_t pid) : m_pid(pid), m_display(XOpenDisplay(nullptr)) {
    if (m_display == nullptr) std::abort();
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~WindowWatch() { XCloseDisplay(m_display); }
  WindowWatch(const WindowWatch&) = delete;
  WindowWatch& operator=(const WindowWatch&) = delete;

  // A hash of the window's pixels and whether it shows content (text has
  // many shades; the bare background has one), or nullopt when it is not on
  // screen.
  struct Frame {
    std::size_t hash = 0;
    bool content = false;
  };
  std::optional<Frame> frame() {
    const Window window = find();
    if (window == 0) return std::nullopt;
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(m_display, window, &attributes) == 0 || attributes.map_state != IsViewable) {
      return std::nullopt;
    }
    XImage* image = XGetImage(m_display, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) return std::nullopt;
    std::size_t hash = 1469598103934665603ull;
    const std::size_t bytes = static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(image->height);
    for (std::size_t i = 0; i < bytes; i += 4) {
      hash = (hash ^ static_cast<unsigned char>(image->data[i])) * 1099511628211ull;
      hash = (hash ^ static_cast<unsigned char>(image->data[i + 1])) * 1099511628211ull;
      hash = (hash ^ static_cast<unsigned char>(image->data[i + 2])) * 1099511628211ull;
    }
    std::set<unsigned long> shades;
    for (int y = 0; y < image->height; y += 4) {
      for (int x = 0; x < image->width; x += 4) shades.insert(XGetPixel(image, x, y));
    }
    XDestroyImage(image);
    return Frame{hash, shades.size() >= content_shades};
  }

  // Clicks the left button where the pointer is, through the XTest
  // extension, so that the time of the click is known to the millisecond
  // (a tool run for it would add its own start-up). False when XTest is not
  // there.
  bool click() {
    using FakeButton = int (*)(Display*, unsigned, int, unsigned long);
    static const auto fake = [] {
      void* xtst = dlopen("libXtst.so.6", RTLD_NOW);
      return xtst != nullptr ? reinterpret_cast<FakeButton>(dlsym(xtst, "XTestFakeButtonEvent")) : nullptr;
    }();
    if (fake == nullptr) return false;
    fake(m_display, 1, True, 0);
    fake(m_display, 1, False, 0);
    XFlush(m_display);
    return true;
  }

  bool mapped() {
    const Window window = find();
    XWindowAttributes attributes{};
    return window != 0 && XGetWindowAttributes(m_display, window, &attributes) != 0 &&
           attributes.map_state == IsViewable;
  }

 private:
  // The window of the agent's window process: a new one each time that
  // process is started again.
  Window find() {
    XWindowAttributes attributes{};
    if (m_window != 0 && XGetWindowAttributes(m_display, m_window, &attributes) != 0) return m_window;
    m_window = 0;
    const auto ours = process_tree(m_pid);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(m_display, DefaultRootWindow(m_display), &root, &parent, &children, &count) == 0) return 0;
    const Atom pid_atom = XInternAtom(m_display, "_NET_WM_PID", False);
    for (unsigned i = 0; i < count && m_window == 0; ++i) {
      char* name = nullptr;
      if (XFetchName(m_display, children[i], &name) == 0 || name == nullptr) continue;
      const bool titled = std::strcmp(name, "Crateblossom Print") == 0;
      XFree(name);
      if (!titled) continue;
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(m_display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                             &data) == Success &&
          data != nullptr) {
        const auto owner = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
        if (items == 1 && std::find(ours.begin(), ours.end(), owner) != ours.end()) m_window = children[i];
        XFree(data);
      }
    }
    if (children != nullptr) XFree(children);
    return m_window;
  }

  // The status view shows far more; "Loading…" alone shows fewer.
  static constexpr std::size_t content_shades = 24;
  pid_t m_pid;
  Display* m_display;
  Window m_window = 0;
};

// The frames seen after a click, with their times.
struct Frames {
  std::vector<std::pair<double, std::size_t>> seen;

  // The time of the first frame equal to `settled`, or -1.
  double first(std::size_t settled) const {
    for (const auto& [ms, hash] : seen) {
      if (hash == settled) return ms;
    }
    return -1;
  }
};

// Clicks the tray icon and samples the window until it has shown the same
// frame with content for `settle`, or `timeout` passed.
Frames click_and_watch(const AgentProcess& agent, WindowWatch& watch, std::chrono::milliseconds settle = 1500ms,
                       std::chrono::milliseconds timeout = 30s) {
  const auto icon = tray_icon_centre(agent.pid());
  if (!icon) return {};
  // The pointer rests on the icon first, as a hand does; the time runs from
  // the click itself.
  const std::string x = std::to_string(icon->first), y = std::to_string(icon->second);
  capture("xdotool mousemove 640 400 sleep 0.1 mousemove " + x + " " + y + " sleep 0.2");
  Frames frames;
  const auto clicked = Clock::now();
  if (!watch.click()) capture("xdotool click 1");
  std::optional<std::size_t> last;
  auto last_change = Clock::now();
  while (Clock::now() - clicked < timeout) {
    const auto frame = watch.frame();
    const auto now = Clock::now();
    if (frame) {
      frames.seen.emplace_back(std::chrono::duration<double, std::milli>(now - clicked).count(), frame->hash);
      if (frame->hash != last) {
        last = frame->hash;
        last_change = now;
      } else if (frame->content && now - last_change >= settle) {
        break;
      }
    }
    std::this_thread::sleep_for(2ms);
  }
  return frames;
}

void close_window(WindowWatch& watch) {
  for (const auto id : visible_main_windows()) request_close(id);
  wait_until([&] { return !watch.mapped(); }, 10s);
}

double p50(std::vector<double> values) {
  values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return v < 0; }), values.end());
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string list(const std::vector<double>& values) {
  std::string out;
  for (double v : values) out += (out.empty() ? "" : ", ") + bench::fmt("%.0f", v);
  return out;
}

Row measure(const std::string& mode, std::vector<std::string> args, std::vector<std::string> env, int seconds,
            std::vector<std::string> unset = {}) {
  Paired paired;
  Row row;
  row.mode = mode;
  const auto launched = Clock::now();
  auto agent = paired.world.launch(std::move(args), std::move(env), std::move(unset));
  if (paired.store.wait_for_polls(1, 30s)) {
    row.first_poll_ms =
        std::chrono::duration<double, std::milli>(paired.store.polls().at(0).received - launched).count();
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  row.memory = memory_of(agent.pid(), row.mode);
  if (!agent.running()) std::fprintf(stderr, "%s: the agent ended early:\n%s\n", mode.c_str(), agent.log().c_str());
  return row;
}

// Started hidden, opened from the tray until the page settled, closed, then
// left alone for `seconds`.
Row measure_closed(int seconds, std::vector<std::string> env) {
  Paired paired;
  Row row;
  row.mode = "closed";
  const auto launched = Clock::now();
  auto agent = paired.world.launch({"--hidden"}, std::move(env));
  if (paired.store.wait_for_polls(1, 30s)) {
    row.first_poll_ms =
        std::chrono::duration<double, std::milli>(paired.store.polls().at(0).received - launched).count();
  }
  WindowWatch watch(agent.pid());
  click_and_watch(agent, watch);
  close_window(watch);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  row.memory = memory_of(agent.pid(), row.mode);
  if (!agent.running()) std::fprintf(stderr, "closed: the agent ended early:\n%s\n", agent.log().c_str());
  return row;
}

struct Opens {
  std::vector<double> first, later, after_discard;
};

// `runs` agents, each started hidden: the first open, `later` opens each a
// second after closing, and one open after the window's process ended.
Opens measure_opens(int runs, int later) {
  Opens opens;
  for (int run = 0; run < runs; ++run) {
    Paired paired;
    constexpr int discard_ms = 4000;
    auto agent = paired.world.launch({"--hidden"}, {"CRATEBLOSSOM_WINDOW_DISCARD_MS=" + std::to_string(discard_ms)});
    if (!paired.store.wait_for_polls(1, 30s) ||
        !wait_until([&] { return tray_icon_centre(agent.pid()).has_value(); }, 20s)) {
      std::fprintf(stderr, "opens: the agent did not come up:\n%s\n", agent.log().c_str());
      continue;
    }
    // Let the start settle, as a merchant's click comes well after sign-in.
    std::this_thread::sleep_for(2s);
    WindowWatch watch(agent.pid());
    const Frames first = click_and_watch(agent, watch);
    if (first.seen.empty()) {
      std::fprintf(stderr, "opens: the window did not appear:\n%s\n", agent.log().c_str());
      continue;
    }
    // The settled frame is the status view as the merchant sees it.
    const std::size_t settled = first.seen.back().second;
    opens.first.push_back(first.first(settled));
    for (int i = 0; i < later; ++i) {
      close_window(watch);
      std::this_thread::sleep_for(1s);
      opens.later.push_back(click_and_watch(agent, watch, 500ms).first(settled));
    }
    close_window(watch);
    wait_until([&] { return face_processes(agent.pid(), "--window").empty(); },
               std::chrono::milliseconds(discard_ms) + 20s);
    std::this_thread::sleep_for(1s);
    opens.after_discard.push_back(click_and_watch(agent, watch).first(settled));
    if (!agent.running()) std::fprintf(stderr, "opens: the agent ended early:\n%s\n", agent.log().c_str());
  }
  return opens;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  int runs = 5;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--opens") == 0) runs = std::atoi(argv[i + 1]);
  }
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "run under tests/shell/xvfb-env\n");
    return 2;
  }
  // A closed window keeps its process for 30 s; a shortened idle period
  // shortens that delay in proportion, so the process is gone before the
  // figures are read.
  std::vector<std::string> closed_env;
  if (seconds < 60) closed_env.push_back("CRATEBLOSSOM_WINDOW_DISCARD_MS=" + std::to_string(seconds * 1000 / 2));

  std::vector<Row> rows;
  rows.push_back(measure("headless", {"--headless"}, {}, seconds, {"DISPLAY", "WAYLAND_DISPLAY"}));
  rows.push_back(measure("hidden", {"--hidden"}, {}, seconds));
  rows.push_back(measure("shown", {}, {}, seconds));
  rows.push_back(measure_closed(seconds, closed_env));
  const Opens opens = measure_opens(runs, 3);

  std::printf(
      "Idle %d s with one paired store (faces = the tray and window processes; helpers = the QtWebEngineProcess "
      "processes under the window)\n\n",
      seconds);
  std::printf(
      "| mode | launch to first poll | agent RSS | agent PSS | agent threads | Qt libraries in the agent | faces | "
      "faces RSS | helpers | helpers RSS | total RSS | total PSS |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const auto& r : rows) {
    const Memory& m = r.memory;
    std::printf("| %s | %.0f ms | %.1f MB | %.1f MB | %ld | %d | %zu | %.1f MB | %zu | %.1f MB | %.1f MB | %.1f MB |\n",
                r.mode.c_str(), r.first_poll_ms, m.rss_mb, m.pss_mb, m.threads, m.qt_libraries, m.faces, m.faces_rss_mb,
                m.helpers, m.helpers_rss_mb, m.total_rss(), m.total_pss());
  }
  std::printf("\nTray click to the first frame showing the status view, p50 (each run in ms)\n\n");
  std::printf("| open | p50 | runs | target |\n|---|---:|---|---|\n");
  const double first_p50 = p50(opens.first), later_p50 = p50(opens.later), discard_p50 = p50(opens.after_discard);
  std::printf("| first after a hidden start | %.0f ms | %s | <= 600 ms |\n", first_p50, list(opens.first).c_str());
  std::printf("| later (closed 1 s before) | %.0f ms | %s | <= 100 ms |\n", later_p50, list(opens.later).c_str());
  std::printf("| after the window's process ended | %.0f ms | %s | |\n", discard_p50,
              list(opens.after_discard).c_str());

  const Row& headless = rows[0];
  const Row& hidden = rows[1];
  const Row& shown = rows[2];
  const Row& closed = rows[3];
  const bool headless_ok =
      headless.memory.rss_mb > 0 && headless.memory.rss_mb <= 15.0 && headless.memory.qt_libraries == 0;
  const bool hidden_ok =
      hidden.memory.total_rss() > 0 && hidden.memory.total_rss() <= 40.0 && hidden.memory.helpers == 0;
  const bool poll_ok = hidden.first_poll_ms >= 0 && hidden.first_poll_ms <= 150.0;
  const bool first_ok = first_p50 >= 0 && first_p50 <= 600.0;
  const bool later_ok = later_p50 >= 0 && later_p50 <= 100.0;
  const bool closed_ok = closed.memory.total_rss() > 0 && closed.memory.total_rss() <= 45.0;
  auto verdict = [](bool ok) { return ok ? "within target" : "OVER TARGET"; };
  std::printf("\nheadless: %.1f MB, %d Qt libraries mapped: %s (target at most 15 MB and none)\n",
              headless.memory.rss_mb, headless.memory.qt_libraries, verdict(headless_ok));
  std::printf("hidden start with its tray: %.1f MB in all, %zu helpers: %s (target at most 40 MB and no helper)\n",
              hidden.memory.total_rss(), hidden.memory.helpers, verdict(hidden_ok));
  std::printf("hidden start, launch to first poll: %.0f ms: %s (target at most 150 ms)\n", hidden.first_poll_ms,
              verdict(poll_ok));
  std::printf("first open: %.0f ms: %s (target at most 600 ms)\n", first_p50, verdict(first_ok));
  std::printf("later opens: %.0f ms: %s (target at most 100 ms)\n", later_p50, verdict(later_ok));
  std::printf("closed %d s after being shown: %.1f MB RSS (%.1f MB PSS) in all: %s (target at most 45 MB RSS)\n",
              seconds, closed.memory.total_rss(), closed.memory.total_pss(), verdict(closed_ok));

  bench::summary_row(bench::fmt("agent headless, no display, idle %d s: RSS", seconds),
                     bench::fmt("%.1f MB, %d Qt libraries", headless.memory.rss_mb, headless.memory.qt_libraries), "",
                     "", "<= 15 MB, none");
  bench::summary_row(bench::fmt("desktop hidden with tray, idle %d s: all processes", seconds),
                     bench::fmt("%.1f MB RSS (%.1f MB PSS)", hidden.memory.total_rss(), hidden.memory.total_pss()),
                     bench::fmt("%.1f MB agent + %.1f MB tray", hidden.memory.rss_mb, hidden.memory.faces_rss_mb), "",
                     "<= 40 MB, no helper process");
  bench::summary_row("desktop hidden: launch to first poll", bench::fmt("%.0f ms", hidden.first_poll_ms),
                     bench::fmt("%.0f ms (headless)", headless.first_poll_ms), "", "<= 150 ms");
  bench::summary_row("desktop: tray click to status view, first open (p50)", bench::fmt("%.0f ms", first_p50), "", "",
                     "<= 600 ms");
  bench::summary_row("desktop: tray click to status view, later opens (p50)", bench::fmt("%.0f ms", later_p50),
                     bench::fmt("%.0f ms (window process ended)", discard_p50), "", "<= 100 ms");
  bench::summary_row(bench::fmt("desktop closed %d s after shown: all processes", seconds),
                     bench::fmt("%.1f MB RSS (%.1f MB PSS)", closed.memory.total_rss(), closed.memory.total_pss()),
                     bench::fmt("%.1f MB RSS (shown)", shown.memory.total_rss()),
                     bench::fmt("%.2f", closed.memory.total_rss() / shown.memory.total_rss()), "<= 45 MB");
  return headless_ok && hidden_ok && poll_ok && first_ok && later_ok && closed_ok ? 0 : 1;
}
