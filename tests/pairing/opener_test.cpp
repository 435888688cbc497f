// The browser opener with Debian's real xdg-open in its generic mode (no
// desktop environment), where it runs $BROWSER in the foreground: opening a
// link must never wait for the browser, nor for a descendant that keeps the
// opener's output open.

#include "tests/pairing/harness.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>

namespace pairing_test {
namespace {

// A browser that stays open for 30 s, one that leaves a child holding its
// stderr and returns, and one that fails. Each records the PIDs it leaves
// behind so the test can end them.
class FakeBrowsers {
 public:
  FakeBrowsers() {
    write("stays-open", "#!/bin/sh\necho $$ >>\"" + pids().string() + "\"\nexec sleep 30\n");
    write("leaves-child", "#!/bin/sh\nsleep 30 >&2 &\necho $! >>\"" + pids().string() + "\"\nexit 0\n");
    write("fails", "#!/bin/sh\nexit 1\n");
    // Fails after the opener's grace, as a browser that starts and then
    // cannot open the link does.
    write("fails-late", "#!/bin/sh\nsleep 1\nexit 1\n");
  }
  ~FakeBrowsers() {
    std::ifstream in(pids());
    for (pid_t pid; in >> pid;) ::kill(pid, SIGKILL);
  }
  std::string path(const std::string& name) const { return (dir / name).string(); }
  std::filesystem::path pids() const { return dir / "pids"; }

 private:
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
    ::chmod((dir / name).c_str(), 0755);
  }
  test_support::TempDir dir;
};

// Generic mode: no desktop variables, no display, no session bus, and XDG
// directories of the test's own, so no installed handler takes the link.
void generic_xdg_open(const test_support::TempDir& dir, const std::string& browser) {
  for (const char* v : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                        "MATE_DESKTOP_SESSION_ID", "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) {
    ::unsetenv(v);
  }
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (dir / "data-dirs").c_str(), 1);
  ::setenv("BROWSER", browser.c_str(), 1);
}

std::chrono::milliseconds since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t);
}

TEST(Opener, NeverWaitsForTheBrowserAndReportsAnOpenerThatFails) {
  FakeBrowsers browsers;
  test_support::TempDir dir;
  // Reaps the openers that outlive their grace.
  agent_core::Runtime reaper{1, 1};
  struct Case {
    const char* comment;
    std::string browser;
    std::optional<std::string> error;  // nullopt: opened
    // A failing opener is waited for as long as it takes on a busy machine;
    // a launched one must answer within the product's own grace.
    std::chrono::milliseconds grace = agent_app::opener_grace;
  };
  const Case cases[] = {
      {"a browser that stays open counts as launched", browsers.path("stays-open"), std::nullopt},
      {"a browser leaving a child on stderr counts as launched", browsers.path("leaves-child"), std::nullopt},
      {"a browser that fails at once is an error", browsers.path("fails"),
       "no program to open links with was found (xdg-open needs a browser or a desktop)", 10000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    generic_xdg_open(dir, c.browser);
    const auto start = std::chrono::steady_clock::now();
    const auto opened = agent_app::open_in_browser("https://example.test/approve?x=1&y=2", reaper.executor(), c.grace);
    if (!c.error) {
      EXPECT_LT(since(start), 1000ms);
    }
    if (c.error) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), *c.error);
    } else {
      EXPECT_TRUE(opened) << opened.error();
    }
  }
  EXPECT_FALSE(agent_app::open_in_browser("file:///etc/passwd", reaper.executor())) << "only web links are opened";
}

TEST(Opener, AnOpenerThatFailsAfterReturningIsReportedLate) {
  FakeBrowsers browsers;
  test_support::TempDir dir;
  agent_core::Runtime reaper{1, 1};
  generic_xdg_open(dir, browsers.path("fails-late"));
  std::mutex mutex;
  std::condition_variable told;
  std::optional<std::string> late;
  const auto opened = agent_app::open_in_browser("https://example.test/approve", reaper.executor(),
                                                 agent_app::opener_grace, [&](const std::string& why) {
                                                   std::lock_guard lk(mutex);
                                                   late = why;
                                                   told.notify_all();
                                                 });
  EXPECT_TRUE(opened) << "the opener was still running after its grace";
  std::unique_lock lk(mutex);
  ASSERT_TRUE(told.wait_for(lk, 10s, [&] { return late.has_value(); })) << "the late failure was never told";
  EXPECT_EQ(*late, "no program to open links with was found (xdg-open needs a browser or a desktop)");
}

TEST(Opener, BrowserPairingShowsABrowserThatFailedLateInPlaceOfTheApprovalPrompt) {
  FakeBrowsers browsers;
  Harness h;
  generic_xdg_open(h.dir, browsers.path("fails-late"));
  h.shell.use_real_opener();

  agent_app::dispatch(*h.app, "pair_via_browser", {{"shop", "alpha-goods"}, {"apiBase", h.base()}},
                      [](agent_app::CommandAnswer) {});
  auto waiting = h.wait_for_event([](const Json& e) { return e.at("pairing").at("state") == "waiting"; }, 5s);
  ASSERT_TRUE(waiting) << "\"waiting\" was not shown";
  auto failed = h.wait_for_event([](const Json& e) { return e.at("pairing").at("state") == "error"; }, 10s);
  ASSERT_TRUE(failed) << "the late failure never reached the state";
  const Json& pairing = failed->at("pairing");
  EXPECT_EQ(pairing.at("error"),
            agent_app::launch_text("no program to open links with was found (xdg-open needs a browser or a desktop)"));
  // The link and the code stay, for the merchant to open by hand.
  EXPECT_EQ(pairing.at("browser_url"), waiting->at("pairing").at("browser_url"));
  EXPECT_EQ(pairing.at("user_code"), waiting->at("pairing").at("user_code"));
  // The snapshot any face asks for says the same.
  EXPECT_EQ(h.state().at("pairing"), pairing);
}

TEST(Opener, BrowserPairingStartsPollingAndReopeningAnswersWhileTheBrowserStaysOpen) {
  FakeBrowsers browsers;
  Harness h;
  generic_xdg_open(h.dir, browsers.path("stays-open"));
  h.shell.use_real_opener();

  const auto start = std::chrono::steady_clock::now();
  agent_app::dispatch(*h.app, "pair_via_browser", {{"shop", "alpha-goods"}, {"apiBase", h.base()}},
                      [](agent_app::CommandAnswer) {});
  auto waiting = h.wait_for_event([](const Json& e) { return e.at("pairing").at("state") == "waiting"; }, 1s);
  ASSERT_TRUE(waiting) << "\"waiting\" was not shown within 1 s";
  EXPECT_TRUE(h.wait_for_waits(1, 1000ms - since(start))) << "the approval poll did not start within 1 s";
  for (int i = 0; i < 100 && h.shell.opened_urls().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(h.shell.opened_urls().size(), 1u);

  const auto reopen = std::chrono::steady_clock::now();
  auto answer = h.call_sync("open_pairing_url");
  EXPECT_LT(since(reopen), 1000ms);
  EXPECT_TRUE(answer) << answer.error();
}

}  // namespace
}  // namespace pairing_test
