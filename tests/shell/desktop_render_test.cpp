// The window on desktops that are less friendly than a developer's: a display
// that offers no OpenGL at all (some remote-desktop and virtual-machine
// sessions), and a merchant who starts the agent as root. In both the window
// must not take the agent down: labels keep printing.

#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "tests/shell/desktop_harness.hpp"
#include "tests/support/cups_spooler.hpp"
#include "tests/support/job_store.hpp"

// Last: Xlib's macros (Status, None, Bool) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace shell_test;

constexpr const char* token = "cbd_render_e2e";

// The number of different colours in a grid of samples over the window: a
// window that painted nothing (or only its background) has one or two.
std::size_t colours_in_window(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 0;
  std::set<unsigned long> colours;
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, window, &attributes) != 0 && attributes.width > 0 && attributes.height > 0) {
    if (XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                                  static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap)) {
      for (int y = 0; y < attributes.height; y += 4) {
        for (int x = 0; x < attributes.width; x += 4) colours.insert(XGetPixel(image, x, y));
      }
      XDestroyImage(image);
    }
  }
  XCloseDisplay(display);
  return colours.size();
}

bool window_painted() {
  const auto windows = visible_main_windows();
  return !windows.empty() && colours_in_window(windows.front()) >= 4;
}

void expect_a_queued_label_prints(test_support::JobStore& store, test_support::CupsSpooler& spooler,
                                  const AgentProcess& agent, const std::string& id) {
  const std::string label = "^XA^FO50,50^FD" + id + "^FS^XZ\n";
  store.enqueue(token, test_support::StoreJob{.id = id, .format = "zpl", .order_name = "#" + id, .document = label});
  ASSERT_TRUE(store.wait_for_acks(1, 30s)) << agent.log();
  EXPECT_EQ(store.acks().back().body, R"({"error":null,"error_code":null,"status":"printed"})");
  const auto jobs = spooler.wait_for_jobs("Label", 1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].data, label);
}

enum class ShowMode { AtStart, FromHidden };

class WithoutOpenGL : public ::testing::TestWithParam<ShowMode> {};

// QT_XCB_GL_INTEGRATION=none (set by xvfb-env) leaves Qt without any GL
// context; without QT_QUICK_BACKEND=software the web view used to end the
// whole program with a segmentation fault the moment it was shown.
TEST_P(WithoutOpenGL, TheWindowDrawsInSoftwareAndLabelsStillPrint) {
  test_support::CupsSpooler spooler;
  spooler.add_raw_queue("Label");
  test_support::JobStore store;
  AgentWorld world;
  world.pair_with(store, token, "dev-render", "render.myshopify.com");

  const bool hidden = GetParam() == ShowMode::FromHidden;
  const std::vector<std::string> args = hidden ? std::vector<std::string>{"--hidden"} : std::vector<std::string>{};
  auto agent = world.launch(args, {}, {"QT_QUICK_BACKEND"});
  if (hidden) {
    ASSERT_TRUE(store.wait_for_polls(1, 30s)) << agent.log();
    // A second launch asks the running agent to show its window, as the
    // tray icon does.
    auto second = world.launch({});
    EXPECT_EQ(second.wait_exit(20s), 0) << second.log();
  }
  ASSERT_TRUE(wait_until(window_painted, 30s)) << agent.log();
  EXPECT_TRUE(agent.running()) << agent.log();
  EXPECT_NE(agent.log().find("draws in software"), std::string::npos) << agent.log();
  // The engine's own start-up report stays out of the log at the default level.
  EXPECT_EQ(agent.log().find("qt.webenginecontext"), std::string::npos) << agent.log();

  expect_a_queued_label_prints(store, spooler, agent, hidden ? "nogl-hidden" : "nogl-shown");
  EXPECT_TRUE(agent.running()) << agent.log();
}

INSTANTIATE_TEST_SUITE_P(Show, WithoutOpenGL, ::testing::Values(ShowMode::AtStart, ShowMode::FromHidden),
                         [](const auto& info) { return info.param == ShowMode::AtStart ? "AtStart" : "FromHidden"; });

// The engine refuses to start as root with its sandbox on and would abort the
// process; the window says why instead, in plain words, and printing goes on.
TEST(AsRoot, TheWindowSaysWhyItCannotRunAndLabelsStillPrint) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  test_support::CupsSpooler spooler;
  spooler.add_raw_queue("Label");
  test_support::JobStore store;
  AgentWorld world;
  world.pair_with(store, token, "dev-render", "render.myshopify.com");

  auto agent = world.launch({}, {}, {"QTWEBENGINE_DISABLE_SANDBOX"});
  ASSERT_TRUE(wait_until(window_painted, 30s)) << agent.log();
  EXPECT_NE(agent.log().find("The window cannot run as root"), std::string::npos) << agent.log();
  EXPECT_NE(agent.log().find("--headless"), std::string::npos) << agent.log();
  EXPECT_TRUE(processes_named(agent.pid(), "QtWebEngine").empty());

  expect_a_queued_label_prints(store, spooler, agent, "root-1");
  EXPECT_TRUE(agent.running()) << agent.log();
}

}  // namespace

namespace {

// Popup windows of the program other than its main window (a context menu).
std::size_t popups_open() {
  std::size_t count = 0;
  const auto mains = visible_main_windows();
  for (const auto id : [] {
         std::vector<unsigned long> ids;
         std::istringstream in(capture("xdotool search --onlyvisible --class crateblossom-print 2>/dev/null"));
         unsigned long id = 0;
         while (in >> id) ids.push_back(id);
         return ids;
       }()) {
    if (std::find(mains.begin(), mains.end(), id) != mains.end()) continue;
    const auto g = window_geometry(id);
    if (g && g->width >= 60 && g->height >= 40 && g->height < 400) ++count;
  }
  return count;
}

// A right click in a text field offers cut, copy, paste and select all (a
// shop address is often pasted with the mouse); anywhere else there is no
// browser menu.
TEST(ContextMenu, OnlyEditableFieldsOfferTheEditingMenu) {
#ifndef CB_HAVE_WEB_PAGE
  GTEST_SKIP() << "this build has no web content (CB_BUILD_WEB=OFF): the window shows a placeholder without fields";
#endif
  AgentWorld world;
  auto agent = world.launch_debuggable({});
  ASSERT_TRUE(wait_until(window_painted, 30s)) << agent.log();
  const auto rect = [&](const std::string& selector) -> std::optional<std::pair<int, int>> {
    const auto r = page_eval(world.devtools_port(),
                             "(() => { const e = document.querySelector('" + selector +
                                 "'); if (!e) return null; const b = e.getBoundingClientRect();"
                                 " return [Math.round(b.x + b.width / 2), Math.round(b.y + b.height / 2)]; })()");
    if (!r.ok || r.text == "null") return std::nullopt;
    const auto at = nlohmann::json::parse(r.text);
    return std::pair{at[0].get<int>(), at[1].get<int>()};
  };
  std::optional<std::pair<int, int>> field;
  ASSERT_TRUE(wait_until([&] { return (field = rect("#shop")).has_value(); }, 20s)) << agent.log();
  const auto windows = visible_main_windows();
  ASSERT_FALSE(windows.empty());
  const auto origin = window_geometry(windows.front());
  ASSERT_TRUE(origin);

  // Not editable: the page's heading area.
  click(origin->x + 20, origin->y + 20, 3);
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(popups_open(), 0u);

  bool menu = false;
  for (int attempt = 0; attempt < 3 && !menu; ++attempt) {
    click(origin->x + field->first, origin->y + field->second, 3);
    menu = wait_until([] { return popups_open() > 0; }, 3s);
  }
  EXPECT_TRUE(menu) << agent.log();
  press_keys("Escape");
  EXPECT_TRUE(agent.running()) << agent.log();
}

}  // namespace
