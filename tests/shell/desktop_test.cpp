// The desktop program as a merchant meets it: started hidden at sign-in with
// only a tray icon, the window shown from the tray or by a second launch,
// closed to the tray, quit from the tray menu; and the page talking to the
// agent through its bridge.

#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "tests/shell/desktop_harness.hpp"
#include "tests/support/cups_spooler.hpp"
#include "tests/support/job_store.hpp"

namespace {

using namespace shell_test;
using Json = nlohmann::json;

constexpr const char* token = "cbd_desktop_e2e";

bool window_shown() { return !visible_main_windows().empty(); }

// The centre of the agent's tray icon once the tray has settled it: found at
// the same place on two looks a moment apart.
std::pair<int, int> wait_for_tray_icon(const AgentProcess& agent) {
  std::optional<std::pair<int, int>> centre, before;
  const bool settled = wait_until([&] {
    before = std::exchange(centre, tray_icon_centre(agent.pid()));
    return centre && centre == before;
  });
  EXPECT_TRUE(settled) << "no tray icon";
  return centre.value_or(std::pair{0, 0});
}

// Left-clicks the tray icon until the window shows, as a person would click
// again when the tray did not pass the first click on.
bool show_by_left_click(const AgentProcess& agent) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto [x, y] = wait_for_tray_icon(agent);
    click(x, y, 1);
    if (wait_until(window_shown, 8s)) return true;
  }
  return false;
}

// The tray menu: a mapped window of the program that is neither the main
// window nor the tray icon (a popup wider than the icon, lower than the window).
bool menu_open() {
  std::istringstream in(capture("xdotool search --onlyvisible --class crateblossom-print 2>/dev/null"));
  unsigned long id = 0;
  const auto mains = visible_main_windows();
  while (in >> id) {
    if (std::find(mains.begin(), mains.end(), id) != mains.end()) continue;
    const auto g = window_geometry(id);
    if (g && g->width >= 100 && g->height < 200) return true;
  }
  return false;
}

// Right-clicks the tray icon until its menu is open, as a person would click
// again: just after the icon is embedded, the tray may not pass the first
// click on yet.
bool open_tray_menu(const AgentProcess& agent) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const auto [x, y] = wait_for_tray_icon(agent);
    click(x, y, 3);
    if (wait_until(menu_open, 8s)) return true;
    // A menu that opened late would be closed by the next click on the icon.
    press_keys("Escape");
  }
  return false;
}

// What the X server shows, for the message of a failed menu check.
std::string window_tree() { return capture("xwininfo -root -tree 2>&1 | head -60"); }

TEST(DesktopAgent, HiddenStartShowsOnlyTheTrayIconStartsNoWebEngineAndStillPrints) {
  test_support::CupsSpooler spooler;  // CUPS_SERVER reaches the agent through the environment
  spooler.add_raw_queue("Label");
  test_support::JobStore store;
  AgentWorld world;
  world.pair_with(store, token, "dev-desk", "desk.myshopify.com");

  auto agent = world.launch({"--hidden"});
  wait_for_tray_icon(agent);
  ASSERT_TRUE(store.wait_for_polls(1, 20s)) << agent.log();
  const std::string label = "^XA^FO40,40^A0N,40,40^FDOrder #2001^FS^XZ\n";
  store.enqueue(token,
                test_support::StoreJob{.id = "desk-1", .format = "zpl", .order_name = "#2001", .document = label});
  ASSERT_TRUE(store.wait_for_acks(1, 30s)) << agent.log();
  const auto jobs = spooler.wait_for_jobs("Label", 1);
  EXPECT_EQ(jobs.at(0).data, label);
  EXPECT_EQ(store.acks().at(0).body, R"({"error":null,"error_code":null,"status":"printed"})");

  EXPECT_FALSE(window_shown());
  EXPECT_TRUE(processes_named(agent.pid(), "QtWebEngine").empty());
  // The agent holds nothing of Qt; its tray face holds no web engine.
  EXPECT_FALSE(maps_library(agent.pid(), "libQt6")) << "the agent maps Qt";
  const auto trays = face_processes(agent.pid(), "--tray");
  EXPECT_EQ(trays.size(), 1u);
  EXPECT_TRUE(face_processes(agent.pid(), "--window").empty()) << "a hidden start started the window";
  for (pid_t p : process_tree(agent.pid())) {
    EXPECT_FALSE(maps_library(p, "libQt6WebEngineCore")) << "the web engine was loaded by a hidden start in " << p;
  }
  EXPECT_TRUE(agent.running());
}

TEST(DesktopAgent, LeftClickOnTheTrayIconShowsTheWindowAtItsInitialSize) {
  AgentWorld world;
  auto agent = world.launch({"--hidden"});
  wait_for_tray_icon(agent);
  EXPECT_FALSE(window_shown());

  ASSERT_TRUE(show_by_left_click(agent)) << agent.log();
  const auto geometry = window_geometry(visible_main_windows().at(0));
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->width, 480);
  EXPECT_EQ(geometry->height, 680);
  EXPECT_TRUE(agent.running());
}

TEST(DesktopAgent, TrayMenuOpensTheWindowAndQuitEndsWithStatusZeroWhileAPollIsOpen) {
  test_support::JobStore store;
  AgentWorld world;
  world.pair_with(store, token, "dev-desk", "desk.myshopify.com");
  auto agent = world.launch({"--hidden"});
  wait_for_tray_icon(agent);
  // The worker's long poll is held open by the store while we quit.
  ASSERT_TRUE(store.wait_for_polls(1, 20s)) << agent.log();

  // A right click opens the menu; its first item shows the window.
  ASSERT_TRUE(open_tray_menu(agent)) << "no menu opened\n" << window_tree() << agent.log();
  EXPECT_FALSE(window_shown()) << "a right click must not show the window by itself";
  press_keys("Down Return");
  ASSERT_TRUE(wait_until(window_shown)) << agent.log();

  // The menu has exactly two items: going down three times wraps to the first
  // again, which shows the (already shown) window and leaves the agent running.
  ASSERT_TRUE(open_tray_menu(agent)) << window_tree() << agent.log();
  press_keys("Down Down Down Return");
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(agent.running());

  // The second item quits at once, with status 0, although a poll is open,
  // and the page's Chromium helpers go with it.
  const auto helpers = processes_named(agent.pid(), "QtWebEngine");
  EXPECT_FALSE(helpers.empty());
  ASSERT_TRUE(open_tray_menu(agent)) << window_tree() << agent.log();
  press_keys("Down Down Return");
  EXPECT_EQ(agent.wait_exit(5s), 0) << agent.log();
  EXPECT_TRUE(wait_until([&] {
    for (pid_t helper : helpers) {
      if (::kill(helper, 0) == 0) return false;
    }
    return true;
  })) << "Chromium helpers outlived the agent";
}

TEST(DesktopAgent, QuitFromTheTrayDuringAHandOverFinishesThatJobAndLeavesTheRestForTheStore) {
  test_support::CupsSpooler spooler;
  spooler.add_raw_queue("Label");
  test_support::JobStore store;
  AgentWorld world;
  world.pair_with(store, token, "dev-desk", "desk.myshopify.com");
  store.enqueue(token, test_support::StoreJob{.id = "quit-1", .format = "zpl", .document = "^XA^FDquit-1^FS^XZ"});
  store.enqueue(token, test_support::StoreJob{.id = "quit-2", .format = "zpl", .document = "^XA^FDquit-2^FS^XZ"});

  // The scheduler freezes once the printer report is in and thaws when the
  // test lets it, so that Quit lands during the first label's hand-over
  // however slow the tray is.
  auto agent = world.launch({"--hidden"});
  ASSERT_TRUE(store.wait_for_reports(1, 30s)) << agent.log();
  spooler.pause();
  ASSERT_TRUE(wait_until([&] { return !store.downloads().empty(); }, 30s)) << agent.log();
  ASSERT_TRUE(open_tray_menu(agent)) << window_tree() << agent.log();
  press_keys("Down Down Return");
  // Quit waits for the job in hand instead of dropping it.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(agent.running()) << "Quit did not wait for the label being printed";
  spooler.resume();
  EXPECT_EQ(agent.wait_exit(10s), 0) << agent.log();

  // The job in hand was printed once and acknowledged; the next one was not
  // started and stays with the store.
  auto jobs = spooler.wait_for_jobs("Label", 1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].data, "^XA^FDquit-1^FS^XZ");
  const auto acks = store.acks();
  ASSERT_EQ(acks.size(), 1u) << agent.log();
  EXPECT_EQ(acks[0].job_id, "quit-1");
  EXPECT_EQ(acks[0].body, R"({"error":null,"error_code":null,"status":"printed"})");
  EXPECT_EQ(store.queued(token), 1u);
}

TEST(DesktopAgent, CloseRequestHidesTheWindowKeepsRunningAndTheTrayBringsBackTheSamePage) {
  AgentWorld world;
  auto agent = world.launch_debuggable({});
  ASSERT_TRUE(wait_until(window_shown)) << agent.log();
  const auto marked = page_eval(world.devtools_port(), "window.__cbMarker = 'kept'; document.title");
  ASSERT_TRUE(marked.ok) << marked.text;

  request_close(visible_main_windows().at(0));
  ASSERT_TRUE(wait_until([] { return !window_shown(); })) << "the close request did not hide the window";
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(agent.running());

  ASSERT_TRUE(show_by_left_click(agent));
  const auto after = page_eval(world.devtools_port(), "window.__cbMarker");
  EXPECT_TRUE(after.ok) << after.text;
  EXPECT_EQ(after.text, R"("kept")") << "the page was reloaded or replaced";
}

class SecondLaunch : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(SecondLaunch, ShowsTheWindowOfTheRunningAgentAndEndsWithStatusZero) {
  AgentWorld world;
  auto first = world.launch({"--hidden"});
  wait_for_tray_icon(first);
  ASSERT_FALSE(window_shown());

  auto second = world.launch(GetParam());
  EXPECT_EQ(second.wait_exit(15s), 0) << second.log();
  EXPECT_TRUE(wait_until(window_shown));
  EXPECT_TRUE(first.running());
  EXPECT_EQ(visible_main_windows().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(AnyArguments, SecondLaunch,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"--hidden"}));

// The desktop and the headless agent share one guard: whichever runs first,
// the other form ends at once and says why; nothing is shown twice.
TEST(DesktopAgent, HeadlessAndDesktopNeverRunSideBySide) {
  AgentWorld world;
  auto desktop = world.launch({"--hidden"});
  wait_for_tray_icon(desktop);
  auto headless = world.launch({"--headless"});
  EXPECT_EQ(headless.wait_exit(15s), 1) << headless.log();
  EXPECT_NE(headless.log().find("already running for this user (process " + std::to_string(desktop.pid()) + ")"),
            std::string::npos)
      << headless.log();
  EXPECT_TRUE(desktop.running());
  EXPECT_FALSE(window_shown()) << "a headless launch is no request to show the window";
  ::kill(desktop.pid(), SIGTERM);
  ASSERT_TRUE(desktop.wait_exit(15s));
}

// A launch from the desktop while the agent runs as the user service (no
// tray, no window) attaches a tray to that agent and shows its window; no
// second agent starts, and the page is that agent's.
TEST(DesktopAgent, ADesktopLaunchWhileTheHeadlessAgentRunsShowsItsWindow) {
  AgentWorld server;
  test_support::JobStore store;
  server.pair_with(store, token, "dev-service", "service.myshopify.com");
  auto service = server.launch({"--headless"});
  ASSERT_TRUE(wait_until([&] { return server.launch({"status"}).wait_exit(15s) == 0; }, 30s)) << service.log();
  auto window_launch = server.launch_debuggable({"--hidden"});
  EXPECT_EQ(window_launch.wait_exit(15s), 0) << window_launch.log();
  ASSERT_TRUE(wait_until(window_shown, 30s)) << window_launch.log() << service.log();
  EXPECT_EQ(visible_main_windows().size(), 1u);
  EXPECT_TRUE(service.running());
  const auto shops = page_eval(server.devtools_port(),
                               "window.crateblossom.invoke('get_state', '{}').then((s) => JSON.parse(s).shops.length)");
  EXPECT_TRUE(shops.ok && shops.text == "1") << shops.text;

  // A second launch finds the tray the first one attached: still one window.
  auto again = server.launch({});
  EXPECT_EQ(again.wait_exit(15s), 0) << again.log();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(visible_main_windows().size(), 1u);

  // The faces go with the agent they showed.
  ::kill(service.pid(), SIGTERM);
  ASSERT_EQ(service.wait_exit(15s), 0) << service.log();
  EXPECT_TRUE(wait_until([] { return !window_shown(); }, 15s)) << "the window outlived its agent";
}

TEST(DesktopAgent, LaunchesAtTheSameMomentLeaveExactlyOneAgent) {
  AgentWorld world;
  std::vector<AgentProcess> launches;
  for (int i = 0; i < 3; ++i) launches.push_back(world.launch({"--hidden"}));

  std::size_t handed_over = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        handed_over = 0;
        for (auto& l : launches) handed_over += l.wait_exit(0ms) == std::optional<int>(0) ? 1 : 0;
        return handed_over == 2;
      },
      30s));
  std::this_thread::sleep_for(1s);
  std::size_t still_running = 0;
  for (auto& l : launches) still_running += l.running() ? 1 : 0;
  EXPECT_EQ(still_running, 1u);
  // The two later launches asked the survivor to show its window.
  EXPECT_TRUE(wait_until(window_shown));
}

TEST(DesktopAgent, AgentThatCrashedLeavesNothingThatBlocksTheNextStart) {
  AgentWorld world;
  {
    auto crashed = world.launch({"--hidden"});
    wait_for_tray_icon(crashed);
    ::kill(crashed.pid(), SIGKILL);
    ASSERT_TRUE(crashed.wait_exit(5s));
  }
  ASSERT_FALSE(std::filesystem::is_empty(world.root() / "run")) << "expected a stale lock and socket";

  auto next = world.launch({"--hidden"});
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(next.running()) << next.log();
  auto third = world.launch({});
  EXPECT_EQ(third.wait_exit(15s), 0) << third.log();
  EXPECT_TRUE(wait_until(window_shown));
}

TEST(DesktopAgent, PageCallsCommandsAndReceivesAgentStateEvents) {
  AgentWorld world;
  auto agent = world.launch_debuggable({});
  ASSERT_TRUE(wait_until(window_shown)) << agent.log();

  const auto state = page_eval(world.devtools_port(), "window.crateblossom.invoke('get_state', '{}')");
  ASSERT_TRUE(state.ok) << state.text;
  const Json snapshot = Json::parse(Json::parse(state.text).get<std::string>());
  EXPECT_EQ(snapshot["version"], "1.1.1");
  EXPECT_EQ(snapshot["paired"], false);
  EXPECT_EQ(snapshot["shops"], Json::array());

  // check_for_updates emits "agent-state"; the page receives it as an event
  // (page_eval fails on a time-out when none comes).
  const auto event = page_eval(world.devtools_port(), R"((async () => {
      const got = new Promise((resolve) => {
        const off = window.crateblossom.onEvent((name, payload) => {
          if (name === 'agent-state' && JSON.parse(payload).update.state === 'checking') { off(); resolve(payload); }
        });
      });
      const result = await window.crateblossom.invoke('check_for_updates');
      return { event: await got, result };
    })())");
  ASSERT_TRUE(event.ok) << event.text;
  const Json both = Json::parse(event.text);
  EXPECT_EQ(Json::parse(both["event"].get<std::string>())["version"], "1.1.1");
  // The command answers with the state after starting the check; with no
  // network here the check may already have failed by then.
  const std::string after = Json::parse(both["result"].get<std::string>())["update"]["state"];
  EXPECT_TRUE(after == "checking" || after == "error") << after;

  // Failures arrive as rejected promises carrying one error string.
  const auto errors = page_eval(world.devtools_port(), R"((async () => {
      const message = (p) => p.then(() => 'resolved', (e) => e.message);
      return [
        await message(window.crateblossom.invoke('no_such_command', '{}')),
        await message(window.crateblossom.invoke('set_autostart', '{"enabled":"yes"}')),
        await message(window.crateblossom.invoke('get_state', 'not json')),
        await message(window.crateblossom.invoke('open_pairing_url', '{}')),
      ];
    })())");
  ASSERT_TRUE(errors.ok) << errors.text;
  const Json messages = Json::parse(errors.text);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NE(messages[i], "resolved") << i;
    EXPECT_FALSE(messages[i].get<std::string>().empty()) << i;
  }
  EXPECT_EQ(messages[3], "no pairing in progress");
}

TEST(DesktopAgent, UnresolvableConfigurationDirectoryEndsTheStartWithTheFixedText) {
  AgentWorld world;
  auto agent = world.launch({"--hidden"}, {}, {"HOME", "XDG_CONFIG_HOME"});
  const auto status = agent.wait_exit(20s);
  ASSERT_TRUE(status) << agent.log();
  EXPECT_NE(*status, 0);
  EXPECT_NE(agent.log().find("error while running Crateblossom Print"), std::string::npos) << agent.log();
}

// Only an argument that is exactly "--hidden" keeps the window hidden.
class NotHidden : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(NotHidden, ShowsTheWindowAtStart) {
  AgentWorld world;
  auto agent = world.launch(GetParam());
  EXPECT_TRUE(wait_until(window_shown)) << agent.log();
  EXPECT_TRUE(agent.running());
}

INSTANTIATE_TEST_SUITE_P(Arguments, NotHidden,
                         ::testing::Values(std::vector<std::string>{},              // no arguments
                                           std::vector<std::string>{"--hidden=1"},  // a value attached
                                           std::vector<std::string>{"--HIDDEN"},    // other letter case
                                           std::vector<std::string>{"--hidden "},   // trailing space
                                           std::vector<std::string>{"-hidden"}));   // one dash

}  // namespace
