// The window while it is closed: kept as it is for a moment (a window opened
// again soon shows at once), then its process ends with its renderer, and
// the next click on the tray icon starts it again with the agent's current
// state. A window process or renderer that crashes never stops printing. The
// real program on a private X display, against the fake store and a private
// CUPS spooler.

#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/config.hpp"
#include "tests/shell/desktop_harness.hpp"
#include "tests/support/cups_spooler.hpp"
#include "tests/support/job_store.hpp"

namespace {

using namespace shell_test;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* token = "cbd_lifecycle_e2e";
// A loaded two-core machine may take many seconds to start the web engine.
constexpr auto page_timeout = 60s;

// What the page shows: which view, and the labels in "Recent jobs".
constexpr const char* screen_js = R"js((() => {
  const main = document.querySelector('main.app');
  const view = !main ? 'none' : main.querySelector('.status') ? 'status' : main.querySelector('.pair') ? 'pair' : 'loading';
  const jobs = main ? [...main.querySelectorAll('.job-label')].map((e) => e.textContent.trim()) : [];
  return { view, jobs, marker: window.cbLifecycleMarker ?? null };
})())js";

struct Screen {
  std::string view;
  std::vector<std::string> jobs;
  bool marked = false;
};

std::optional<Screen> read_screen(std::uint16_t port) {
  const auto result = page_eval(port, screen_js);
  if (!result.ok) return std::nullopt;
  const auto json = Json::parse(result.text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  Screen screen;
  screen.view = json.value("view", "");
  for (const auto& job : json.value("jobs", Json::array())) screen.jobs.push_back(job.get<std::string>());
  screen.marked = !json["marker"].is_null();
  return screen;
}

bool shows_job(const Screen& screen, const std::string& label) {
  for (const auto& job : screen.jobs) {
    if (job.find(label) != std::string::npos) return true;
  }
  return false;
}

// Waits until the page lists every one of these jobs: the screen then, or
// nothing once the page timeout passed.
std::optional<Screen> screen_with_jobs(std::uint16_t port, std::initializer_list<const char*> labels) {
  std::optional<Screen> screen;
  const auto all_shown = [&] {
    return std::all_of(labels.begin(), labels.end(), [&](const char* label) { return shows_job(*screen, label); });
  };
  if (!wait_until([&] { return (screen = read_screen(port)) && all_shown(); }, page_timeout)) return std::nullopt;
  return screen;
}

// Clicks the agent's tray icon, as a merchant opens the window.
void click_tray_icon(const AgentProcess& agent) {
  std::optional<std::pair<int, int>> icon;
  ASSERT_TRUE(wait_until([&] { return (icon = tray_icon_centre(agent.pid())).has_value(); }, 20s)) << agent.log();
  click(icon->first, icon->second, 1);
}

void close_window(const AgentProcess& agent) {
  const auto windows = visible_main_windows();
  ASSERT_EQ(windows.size(), 1u) << agent.log();
  request_close(windows.front());
  ASSERT_TRUE(wait_until([] { return visible_main_windows().empty(); }, 10s)) << agent.log();
}

// Marks the page in memory: a page that was reloaded has lost the mark.
void mark_page(std::uint16_t port) { ASSERT_TRUE(page_eval(port, "window.cbLifecycleMarker = 1").ok); }

TEST(ClosedWindow, ItsDiscardedPageComesBackWithJobsThatArrivedMeanwhile) {
  test_support::CupsSpooler spooler;
  spooler.add_raw_queue("Label");
  test_support::JobStore store;
  AgentWorld world;
  world.pair_with(store, token, "dev-lifecycle", "lifecycle.myshopify.com");
  auto agent = world.launch_debuggable({}, {"CRATEBLOSSOM_WINDOW_DISCARD_MS=1500"});
  const auto port = world.devtools_port();

  store.enqueue(token, test_support::StoreJob{
                           .id = "before", .format = "zpl", .order_name = "#1001", .document = "^XA^FDbefore^FS^XZ\n"});
  ASSERT_TRUE(store.wait_for_acks(1, 30s)) << agent.log();
  std::optional<Screen> screen;
  screen = screen_with_jobs(port, {"#1001"});
  ASSERT_TRUE(screen) << agent.log();
  EXPECT_EQ(screen->view, "status");
  EXPECT_FALSE(renderer_processes(agent.pid()).empty());
  mark_page(port);

  const auto window_process = face_processes(agent.pid(), "--window");
  ASSERT_EQ(window_process.size(), 1u);
  close_window(agent);
  // Once the delay has passed the window's process ends, and its renderer
  // with it; the agent and its tray stay.
  ASSERT_TRUE(wait_until([&] { return face_processes(agent.pid(), "--window").empty(); }, 30s)) << agent.log();
  ASSERT_TRUE(wait_until([&] { return renderer_processes(agent.pid()).empty(); }, 30s)) << agent.log();
  EXPECT_TRUE(processes_named(agent.pid(), "QtWebEngine").empty()) << "the web engine's helpers outlived the window";
  EXPECT_TRUE(agent.running()) << agent.log();
  EXPECT_EQ(face_processes(agent.pid(), "--tray").size(), 1u);

  // A job printed while the page is gone.
  store.enqueue(
      token,
      test_support::StoreJob{
          .id = "while-closed", .format = "zpl", .order_name = "#1002", .document = "^XA^FDwhile closed^FS^XZ\n"});
  ASSERT_TRUE(store.wait_for_acks(2, 30s)) << agent.log();
  EXPECT_EQ(spooler.wait_for_jobs("Label", 2).size(), 2u);
  // Nothing brings the renderer back on its own, not even the events of that job.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(renderer_processes(agent.pid()).empty());

  click_tray_icon(agent);
  ASSERT_TRUE(wait_until([] { return visible_main_windows().size() == 1; }, 20s)) << agent.log();
  screen = screen_with_jobs(port, {"#1002", "#1001"});
  ASSERT_TRUE(screen) << agent.log();
  EXPECT_EQ(screen->view, "status");
  // It is a new page built from the current state, in a new process.
  EXPECT_FALSE(screen->marked);
  const auto second_process = face_processes(agent.pid(), "--window");
  ASSERT_EQ(second_process.size(), 1u);
  EXPECT_NE(second_process, window_process);
  EXPECT_FALSE(renderer_processes(agent.pid()).empty());

  // Discarded a second time, it comes back a second time.
  close_window(agent);
  ASSERT_TRUE(wait_until([&] { return renderer_processes(agent.pid()).empty(); }, 30s)) << agent.log();
  click_tray_icon(agent);
  screen = screen_with_jobs(port, {"#1002"});
  ASSERT_TRUE(screen) << agent.log();
  EXPECT_TRUE(agent.running()) << agent.log();
}

TEST(ClosedWindow, AWindowOpenedAgainSoonKeepsItsPage) {
  AgentWorld world;
  test_support::JobStore store;
  world.pair_with(store, token, "dev-lifecycle", "lifecycle.myshopify.com");
  auto agent = world.launch_debuggable({}, {"CRATEBLOSSOM_WINDOW_DISCARD_MS=600000"});
  const auto port = world.devtools_port();
  std::optional<Screen> screen;
  ASSERT_TRUE(wait_until([&] { return (screen = read_screen(port)) && screen->view == "status"; }, page_timeout))
      << agent.log();
  mark_page(port);
  const auto renderers = renderer_processes(agent.pid());
  ASSERT_FALSE(renderers.empty());

  close_window(agent);
  std::this_thread::sleep_for(1s);
  click_tray_icon(agent);
  ASSERT_TRUE(wait_until([] { return visible_main_windows().size() == 1; }, 20s)) << agent.log();
  screen = read_screen(port);
  ASSERT_TRUE(screen) << agent.log();
  EXPECT_TRUE(screen->marked) << "the page was reloaded";
  EXPECT_EQ(renderer_processes(agent.pid()), renderers);
}

TEST(ClosedWindow, WithNothingPairedTheDiscardedPageComesBackToPairing) {
  AgentWorld world;
  auto agent = world.launch_debuggable({"--hidden"}, {"CRATEBLOSSOM_WINDOW_DISCARD_MS=1000"});
  const auto port = world.devtools_port();
  // Hidden: no page, no renderer, until the first click.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(renderer_processes(agent.pid()).empty());
  click_tray_icon(agent);
  std::optional<Screen> screen;
  ASSERT_TRUE(wait_until([&] { return (screen = read_screen(port)) && screen->view == "pair"; }, page_timeout))
      << agent.log();
  // Typing into a form makes the engine reluctant to discard a page; the
  // window lets it go all the same.
  ASSERT_TRUE(page_eval(port, "document.querySelector('#shop').focus() ?? true").ok);
  press_keys("m y s h o p");
  ASSERT_TRUE(
      wait_until([&] { return page_eval(port, "document.querySelector('#shop').value").text == "\"myshop\""; }, 10s));

  close_window(agent);
  ASSERT_TRUE(wait_until([&] { return renderer_processes(agent.pid()).empty(); }, 30s)) << agent.log();
  click_tray_icon(agent);
  ASSERT_TRUE(wait_until([&] { return (screen = read_screen(port)) && screen->view == "pair"; }, page_timeout))
      << agent.log();
  EXPECT_FALSE(renderer_processes(agent.pid()).empty());
  EXPECT_TRUE(agent.running()) << agent.log();
}

// A crash of the window's process, or of its renderer, in the middle of use:
// the label being printed is printed and acknowledged, the next one too, and
// the window comes back with the page showing both: by a click on the tray
// icon after its process was killed, by itself after its renderer was.
TEST(CrashedWindow, PrintingGoesOnAndTheTrayBringsTheWindowBack) {
  struct Case {
    const char* what;
    bool renderer;  // kill the renderer rather than the window's process
  };
  for (const Case c : {Case{"the window's process", false}, Case{"its renderer", true}}) {
    SCOPED_TRACE(c.what);
    test_support::CupsSpooler spooler;
    spooler.add_raw_queue("Label");
    test_support::JobStore store;
    AgentWorld world;
    world.pair_with(store, token, "dev-crash", "crash.myshopify.com");
    auto agent = world.launch_debuggable({});
    const auto port = world.devtools_port();
    std::optional<Screen> screen;
    ASSERT_TRUE(wait_until([&] { return (screen = read_screen(port)) && screen->view == "status"; }, page_timeout))
        << agent.log();

    // The scheduler holds the first label while the window goes down.
    spooler.pause();
    store.enqueue(token, test_support::StoreJob{
                             .id = "held", .format = "zpl", .order_name = "#3001", .document = "^XA^FDheld^FS^XZ\n"});
    ASSERT_TRUE(wait_until([&] { return !store.downloads().empty(); }, 30s)) << agent.log();
    const auto victims = c.renderer ? renderer_processes(agent.pid()) : face_processes(agent.pid(), "--window");
    ASSERT_FALSE(victims.empty());
    for (pid_t p : victims) ::kill(p, SIGKILL);
    spooler.resume();
    store.enqueue(token, test_support::StoreJob{
                             .id = "after", .format = "zpl", .order_name = "#3002", .document = "^XA^FDafter^FS^XZ\n"});
    ASSERT_TRUE(store.wait_for_acks(2, 30s)) << agent.log();
    EXPECT_EQ(spooler.wait_for_jobs("Label", 2).size(), 2u);
    EXPECT_TRUE(agent.running()) << agent.log();

    if (!c.renderer) {
      ASSERT_TRUE(wait_until([] { return visible_main_windows().empty(); }, 10s));
      click_tray_icon(agent);
    }
    ASSERT_TRUE(wait_until([] { return visible_main_windows().size() == 1; }, 20s)) << agent.log();
    screen = screen_with_jobs(port, {"#3001", "#3002"});
    ASSERT_TRUE(screen) << agent.log();
    const auto window = face_processes(agent.pid(), "--window");
    EXPECT_EQ(window.size(), 1u);
    if (!c.renderer) {
      EXPECT_NE(window, victims) << "the killed window is still there";
    }
  }
}

}  // namespace
