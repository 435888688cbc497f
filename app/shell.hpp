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

namespace agent_app {

class Shell {
 public:
  using Listener = std::function<void(std::string_view event, const std::string& payload)>;

  virtual ~Shell() = default;

  // Broadcasts an event to every in-process listener and to the window.
  // Delivery is best-effort and never reports a failure.
  void emit(std::string_view event, const std::string& payload);

  // Subscribes an in-process listener for every later event. Listeners run on
  // the emitting thread and must be quick.
  void listen(Listener listener);

  // Whether the application is registered to start at sign-in.
  virtual std::expected<bool, std::string> autostart_enabled() = 0;
  // Registers (with the single argument "--hidden") or removes that registration.
  virtual std::expected<void, std::string> set_autostart(bool enabled) = 0;

  // Opens an http or https URL in the default browser.
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;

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
