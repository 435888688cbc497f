#pragma once

// The shell without a desktop: events go to in-process listeners only, the
// start-at-sign-in entry and the browser opener are the real platform ones,
// and restarting re-executes the program in place.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/control.hpp"
#include "app/shell.hpp"

namespace agent_app {

class HeadlessShell : public Shell {
 public:
  // `argv` is kept to restart the program with the same arguments.
  explicit HeadlessShell(std::vector<std::string> argv = {}) : m_argv(std::move(argv)) {}

  std::expected<bool, std::string> autostart_enabled() override;
  std::expected<void, std::string> set_autostart(bool enabled) override;
  std::expected<void, std::string> open_url(const std::string& url) override;
  void show_main_window() override {}
  std::expected<void, std::string> restart() override;

 protected:
  void deliver_to_window(std::string_view, const std::string&) override {}

 private:
  std::vector<std::string> m_argv;
};

// The control-socket side of the headless agent.

// Takes the single-instance guard. When another agent of this user runs (or
// the guard cannot be taken), says so on standard error and gives nothing.
std::optional<ControlGuard> take_headless_guard();

// The answer to "show": there is no window to show.
std::expected<void, std::string> headless_show_window();

// Under a service manager (NOTIFY_SOCKET set): reports readiness, then keeps
// the status line ("2 of 3 stores online") current with every state change.
// Does nothing otherwise.
void announce_service_ready(App& app);
// Tells the service manager that the agent is stopping.
void announce_service_stopping();

// The service manager's status line for a snapshot ("agent-state" payload).
std::string service_status_text(const std::string& snapshot_json);

}  // namespace agent_app
