// The faces' parts on Qt's offscreen platform: the window's fixed properties
// and close handling, its end once closed for the discard time, the tray
// menu and its click rules, and the "--hidden" rule of a desktop launch.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QTextDocument>
#include <QTimer>

#include <string>
#include <thread>
#include <vector>

#include "app/desktop/launch.hpp"
#include "shell/qt/main_window.hpp"
#include "shell/qt/tray.hpp"

// Fontconfig keeps its caches for the life of the process and never frees
// them; under LeakSanitizer that is not ours to report.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

using cb_shell::MainWindow;

class ShellParts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "shell_unit_test";
    static char* argv[] = {name, nullptr};
    // Never destroyed, as in the program, which ends without tearing Qt down.
    static auto* app = new QApplication(argc, argv);
    (void)app;
    QApplication::setQuitOnLastWindowClosed(false);
  }

  static bool process_until(const std::function<bool()>& ready) {
    QElapsedTimer timer;
    timer.start();
    while (!ready()) {
      if (timer.elapsed() > 5000) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
  }

  MainWindow window{[](const QString&, const QString&, cb_shell::CommandReply) {}, [](const QString&) {}};
  int shows = 0;
  int quits = 0;
  std::unique_ptr<QSystemTrayIcon> make_tray() {
    return cb_shell::create_tray([this] { ++shows; }, [this] { ++quits; });
  }
};

TEST(HiddenStart, OnlyAnArgumentThatIsExactlyDashDashHiddenCounts) {
  struct Case {
    std::vector<std::string> args;
    bool hidden;
    const char* why;
  };
  const Case cases[] = {
      {{}, false, "no arguments"},
      {{"--hidden"}, true, "the sign-in launch"},
      {{"--verbose", "--hidden"}, true, "anywhere among the arguments"},
      {{"--hidden=1"}, false, "a value attached"},
      {{"--HIDDEN"}, false, "other letter case"},
      {{"-hidden"}, false, "one dash"},
      {{"--hidden "}, false, "trailing space"},
      {{"x--hidden"}, false, "merely contains it"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> storage{"crateblossom-print"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    EXPECT_EQ(agent_app::hidden_start(static_cast<int>(argv.size()), argv.data()), c.hidden) << c.why;
  }
}

TEST_F(ShellParts, WindowIsLabelledMainTitledSizedAndHiddenAtCreation) {
  EXPECT_EQ(window.objectName(), "main");
  EXPECT_EQ(window.windowTitle(), "Crateblossom Print");
  EXPECT_EQ(window.size(), QSize(480, 680));
  EXPECT_EQ(window.minimumSize(), QSize(380, 480));
  EXPECT_FALSE(window.isVisible());
  EXPECT_FALSE(window.has_content()) << "the web content must wait for the first show";
}

TEST_F(ShellParts, CloseRequestOnlyHidesTheWindow) {
  window.show();
  ASSERT_TRUE(window.isVisible());
  EXPECT_FALSE(window.close()) << "the close was not prevented";
  EXPECT_FALSE(window.isVisible());
  window.show();
  EXPECT_TRUE(window.isVisible());
}

TEST_F(ShellParts, BringingTheWindowToTheFrontUnminimisesItAndSaysWhenItsModuleIsMissing) {
  // As root the window would explain that the engine cannot run instead of
  // trying to load it; with the sandbox switched off it tries.
  qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  window.showMinimized();
  window.bring_to_front();
  ASSERT_TRUE(process_until([&] { return window.isVisible() && !(window.windowState() & Qt::WindowMinimized); }));
  // Without the window module next to this test program the window says so
  // instead of staying blank, right after it has painted.
  ASSERT_TRUE(process_until([&] { return !window.findChildren<QLabel*>().empty(); }));
  auto labels = window.findChildren<QLabel*>();
  ASSERT_EQ(labels.size(), 1);
  EXPECT_TRUE(labels[0]->text().startsWith("The window could not be loaded")) << labels[0]->text().toStdString();
}

// The window's process ends once the window has stayed closed for the
// discard time, not while it is shown, and not when it was opened again in
// between.
TEST_F(ShellParts, AWindowClosedForTheDiscardTimeIsLetGoOnceAndOnlyThen) {
  MainWindow timed{[](const QString&, const QString&, cb_shell::CommandReply) {}, [](const QString&) {},
                   cb_shell::WindowTiming{.discard_after = std::chrono::milliseconds(200)}};
  int let_go = 0;
  timed.when_closed_long([&let_go] { ++let_go; });
  timed.show();
  QElapsedTimer shown;
  shown.start();
  process_until([&] { return shown.elapsed() > 400; });
  EXPECT_EQ(let_go, 0) << "let go while shown";

  timed.close();
  QElapsedTimer closed;
  closed.start();
  process_until([&] { return closed.elapsed() > 100; });
  timed.bring_to_front();
  timed.close();
  closed.restart();
  ASSERT_TRUE(process_until([&] { return let_go > 0; }));
  EXPECT_GE(closed.elapsed(), 150) << "the time did not start over at the second close";
  EXPECT_EQ(let_go, 1);
}

TEST_F(ShellParts, TrayHasTheToolTipAndAMenuWithOpenThenQuitAndNoSeparator) {
  auto tray = make_tray();
  EXPECT_EQ(tray->toolTip(), "Crateblossom Print");
  EXPECT_FALSE(tray->icon().isNull());
  ASSERT_NE(tray->contextMenu(), nullptr);
  const auto actions = tray->contextMenu()->actions();
  ASSERT_EQ(actions.size(), 2) << "a separator or an extra item crept in";
  EXPECT_EQ(actions[0]->objectName(), "open");
  EXPECT_EQ(actions[0]->text(), "Open Crateblossom Print");
  EXPECT_EQ(actions[1]->objectName(), "quit");
  EXPECT_EQ(actions[1]->text(), "Quit");

  actions[0]->trigger();
  EXPECT_EQ(shows, 1);
  EXPECT_EQ(quits, 0);
  actions[1]->trigger();
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(shows, 1);
}

TEST_F(ShellParts, TheTrayShowsStoppedPrintersInItsTooltipAndABadgeUntilTheyRecover) {
  auto tray = make_tray();
  const qint64 normal = tray->icon().cacheKey();
  const QImage normal_image = tray->icon().pixmap(32, 32).toImage();

  cb_shell::show_summary(*tray, {"Crateblossom Print\nLabels not printing on Zebra: paused", true});
  EXPECT_EQ(tray->toolTip(), "Crateblossom Print\nLabels not printing on Zebra: paused");
  EXPECT_NE(tray->icon().cacheKey(), normal);
  EXPECT_NE(tray->icon().pixmap(32, 32).toImage(), normal_image) << "no badge drawn";

  // A printer named like markup is shown as its name: the tooltip's plain
  // first line makes Qt take all of it for plain text.
  const QString marked = "Crateblossom Print\nLabels not printing on <b>Zebra</b>: paused";
  cb_shell::show_summary(*tray, {marked.toStdString(), true});
  EXPECT_EQ(tray->toolTip(), marked);
  EXPECT_FALSE(Qt::mightBeRichText(tray->toolTip()));

  cb_shell::show_summary(*tray, {"Crateblossom Print", false});
  EXPECT_EQ(tray->toolTip(), "Crateblossom Print");
  EXPECT_EQ(tray->icon().pixmap(32, 32).toImage(), normal_image);
}

TEST_F(ShellParts, OnlyALeftClickOnTheTrayIconShowsTheWindow) {
  struct Case {
    QSystemTrayIcon::ActivationReason reason;
    bool shows;
    const char* why;
  };
  const Case cases[] = {
      {QSystemTrayIcon::Context, false, "right click opens the menu instead"},
      {QSystemTrayIcon::DoubleClick, false, "double click"},
      {QSystemTrayIcon::MiddleClick, false, "middle button"},
      {QSystemTrayIcon::Unknown, false, "anything else"},
      {QSystemTrayIcon::Trigger, true, "left click"},
  };
  auto tray = make_tray();
  for (const auto& c : cases) {
    const int before = shows;
    Q_EMIT tray->activated(c.reason);
    QCoreApplication::processEvents();
    EXPECT_EQ(shows - before, c.shows ? 1 : 0) << c.why;
  }
  EXPECT_EQ(quits, 0);
}

}  // namespace
