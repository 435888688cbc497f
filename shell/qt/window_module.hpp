#pragma once

// The seam between the program and the window module
// (libcrateblossom-window.so). The program links Qt Widgets only; the module
// links Qt WebEngine and is loaded the first time the window is shown, so a
// hidden start never initialises the web engine nor starts a Chromium process.
// Both sides are built together by the same compiler, so C++ types may cross.

#include <QString>
#include <QWidget>

#include <functional>

namespace cb_shell {

// Answers one command call: ok with the result's JSON text, or not ok with
// the error string the page shows. Must be called on the main thread.
using CommandReply = std::function<void(bool ok, const QString& text)>;

// Runs one command for the page. Called on the main thread; `reply` runs
// exactly once, later, on the main thread.
using CommandInvoker = std::function<void(const QString& name, const QString& args_json, CommandReply reply)>;

// Opens an http or https link the user clicked in the page in the default
// browser; the page itself never navigates away from its own content.
using LinkOpener = std::function<void(const QString& url)>;

// The web content of the window: a web view showing the embedded page, with
// the command bridge and the event feed.
class WebContent {
 public:
  virtual ~WebContent() = default;
  // The view; its parent is the widget given at creation.
  virtual QWidget* widget() = 0;
  // Sends an event to the page (to every callback it registered with onEvent).
  virtual void deliver_event(const QString& name, const QString& payload_json) = 0;
  // Drops the page while the window stays closed: its renderer process ends
  // and the engine keeps only what it needs to bring the page back. Only
  // while the view is hidden; events sent meanwhile are not kept (the page
  // asks for the current state when it comes back).
  virtual void discard() = 0;
  // Brings a discarded page back before the view is shown again; it loads
  // afresh. Does nothing when the page was not discarded.
  virtual void restore() = 0;
};

// The exit status of a window's process whose page lost its renderer (it
// crashed or was killed): the tray starts the window again.
inline constexpr int renderer_lost_status = 3;

// The module's one entry point.
using CreateWebContent = WebContent* (*)(QWidget* parent, CommandInvoker invoke, LinkOpener open_link);
inline constexpr const char* create_web_content_symbol = "cb_create_web_content";
inline constexpr const char* window_module_file = "libcrateblossom-window.so";

}  // namespace cb_shell
