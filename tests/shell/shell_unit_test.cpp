// The shell's parts on Qt's offscreen platform: the window's fixed
// properties and close handling, the tray menu and its click rules, the
// "--hidden" rule, and that window work asked for on another thread runs on
// the main thread.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QTimer>

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "shell/qt/desktop.hpp"
#include "shell/qt/main_window.hpp"
#include "shell/qt/qt_shell.hpp"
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
  // Never run: no browser is opened here.
  boost::asio::io_context reaper;
  cb_shell::QtShell shell{{"crateblossom-print"}, reaper.get_executor()};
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
    EXPECT_EQ(cb_shell::hidden_start(static_cast<int>(argv.size()), argv.data()), c.hidden) << c.why;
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

TEST_F(ShellParts, ShowMainWindowAskedOnAnotherThreadRunsOnTheMainThreadAndUnminimises) {
  // As root the window would explain that the engine cannot run instead of
  // trying to load it; with the sandbox switched off it tries.
  qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  shell.set_window(&window);
  window.showMinimized();
  std::thread([this] { shell.show_main_window(); }).join();
  ASSERT_TRUE(process_until([&] { return window.isVisible() && !(window.windowState() & Qt::WindowMinimized); }));
  // Without the window module next to this test program the window says so
  // instead of staying blank, right after it has painted.
  ASSERT_TRUE(process_until([&] { return !window.findChildren<QLabel*>().empty(); }));
  auto labels = window.findChildren<QLabel*>();
  ASSERT_EQ(labels.size(), 1);
  EXPECT_TRUE(labels[0]->text().startsWith("The window could not be loaded")) << labels[0]->text().toStdString();
}

TEST_F(ShellParts, TrayHasTheToolTipAndAMenuWithOpenThenQuitAndNoSeparator) {
  auto tray = cb_shell::create_tray(shell);
  EXPECT_EQ(tray->toolTip(), "Crateblossom Print");
  EXPECT_FALSE(tray->icon().isNull());
  ASSERT_NE(tray->contextMenu(), nullptr);
  const auto actions = tray->contextMenu()->actions();
  ASSERT_EQ(actions.size(), 2) << "a separator or an extra item crept in";
  EXPECT_EQ(actions[0]->objectName(), "open");
  EXPECT_EQ(actions[0]->text(), "Open Crateblossom Print");
  EXPECT_EQ(actions[1]->objectName(), "quit");
  EXPECT_EQ(actions[1]->text(), "Quit");

  shell.set_window(&window);
  actions[0]->trigger();
  EXPECT_TRUE(process_until([&] { return window.isVisible(); }));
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
  auto tray = cb_shell::create_tray(shell);
  shell.set_window(&window);
  for (const auto& c : cases) {
    window.hide();
    Q_EMIT tray->activated(c.reason);
    QCoreApplication::processEvents();
    EXPECT_EQ(window.isVisible(), c.shows) << c.why;
  }
}

TEST_F(ShellParts, QuitEndsTheEventLoopWithStatusZero) {
  auto tray = cb_shell::create_tray(shell);
  QAction* quit = tray->contextMenu()->actions().at(1);
  // A different status first shows the loop really ended through Quit.
  QTimer::singleShot(0, quit, &QAction::trigger);
  QTimer::singleShot(3000, [] { QCoreApplication::exit(7); });
  EXPECT_EQ(QApplication::exec(), 0);
}

}  // namespace
