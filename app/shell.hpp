#pragma once

// What the application layer needs from the desktop: broadcasting events to
// the window and to in-process listeners, the start-at-sign-in registration,
// the browser opener, the window and restarting. The Qt shell implements it;
// HeadlessShell serves tests, benchmarks and print servers without a desktop.

#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/snapshot.hpp"

namespace agent_app {

class Shell {
 public:
  // Told every snapshot broadcast: the state, and its JSON text as the
  // window receives it.
  using Listener = std::function<void(const UiState& state, const std::string& json)>;

  virtual ~Shell() = default;

  // Broadcasts a snapshot to every in-process listener and, as the event
  // "agent-state", to the window. Delivery is best-effort and never reports
  // a failure.
  void emit(const UiState& state, const std::string& json);

  // Subscribes an in-process listener for every later snapshot. Listeners run
  // on the emitting thread and must be quick.
  void listen(Listener listener);

  // Whether the application is registered to start at sign-in.
  virtual std::expected<bool, std::string> autostart_enabled() = 0;
  // Registers (with the single argument "--hidden") or removes that registration.
  virtual std::expected<void, std::string> set_autostart(bool enabled) = 0;

  // Opens an http or https URL in the default browser.
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;

  // Told why when the opener fails only after open_url has returned: it
  // launched in the background and found out later that no browser could
  // open the link. Called at most once, on another thread.
  using LateOpenFailure = std::function<void(const std::string& why)>;
  // Opens a link as open_url does and tells `late` about such a failure. A
  // shell whose opener cannot fail late keeps this default.
  virtual std::expected<void, std::string> open_url_watched(const std::string& url, const LateOpenFailure& late) {
    (void)late;
    return open_url(url);
  }

  // Brings the window to the front; nothing without a window.
  virtual void show_main_window() = 0;

  // Ends the process and starts the (possibly replaced) executable again with
  // the same arguments. Does not return when it succeeds.
  virtual std::expected<void, std::string> restart() = 0;

 protected:
  // Delivers an event to the window, if there is one.
  virtual void deliver_to_window(std::string_view event, const std::string& payload) = 0;

 private:
  std::mutex m_listeners_mutex;
  std::vector<Listener> m_listeners;
};

}  // namespace agent_app
