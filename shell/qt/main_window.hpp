#pragma once

// The one window, labelled "main": created hidden at setup, its web content
// created the first time it is shown. Closing it only hides it; once it has
// stayed closed for a while its page is discarded, and the next show brings
// the page back, rebuilt from the agent's current state.

#include <QLibrary>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <functional>

#include "shell/qt/window_module.hpp"

class QCloseEvent;
class QVBoxLayout;

namespace cb_shell {

// What the window and the log say when the agent runs as root with a display.
inline constexpr const char* root_window_message =
    "The window cannot run as root. Crateblossom Print keeps printing; to use the window, start it as the "
    "desktop user, or run it without a window with --headless.";

// True when the web engine would refuse to start: running as root without its
// sandbox switched off (QTWEBENGINE_DISABLE_SANDBOX or --no-sandbox).
bool web_engine_refuses_root();

struct WindowGeometry {
  static constexpr int width = 480;
  static constexpr int height = 680;
  static constexpr int min_width = 380;
  static constexpr int min_height = 480;
};

struct WindowTiming {
  // How long the window stays closed before its page is let go (the
  // window's process ends, or without that its page is discarded and its
  // renderer process ends). A window opened again within this time shows the
  // page as it was at once; later, the page loads afresh with the current
  // state.
  std::chrono::milliseconds discard_after = std::chrono::seconds(30);
};

class MainWindow : public QWidget {
  Q_OBJECT
 public:
  MainWindow(CommandInvoker invoke, LinkOpener open_link, WindowTiming timing = {});

  // Shows the window, un-minimises it, raises it and gives it keyboard focus.
  // The first time, the window appears at once in the page's background
  // colour and the web content is created right after it has painted.
  void bring_to_front();

  // Loads the window module and creates the web content, once, right after
  // the first show.
  void ensure_content();
  bool has_content() const { return m_content != nullptr; }

  // Sends an event to the page, if the page exists yet (it asks for the
  // current state itself when it loads).
  void deliver_event(const QString& name, const QString& payload_json);

  // Called, instead of discarding the page, once the window has stayed
  // closed for the discard time: the window's process ends there.
  void when_closed_long(std::function<void()> done) { m_closed_long = std::move(done); }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void content_after_show();
  void show_load_failure(const QString& why);
  void show_message(const QString& text);

  CommandInvoker m_invoke;
  LinkOpener m_open_link;
  QVBoxLayout* m_layout = nullptr;
  // Kept loaded for the life of the process: the web content's code lives in it.
  QLibrary m_module;
  bool m_content_tried = false;
  WebContent* m_content = nullptr;
  QTimer m_discard_timer;
  std::function<void()> m_closed_long;
  // Shown, and waiting for its first paint to create the web content.
  bool m_content_after_paint = false;
};

}  // namespace cb_shell
