#pragma once

// The shell without a desktop: events go to in-process listeners only, the
// start-at-sign-in entry and the browser opener are the real platform ones,
// and restarting re-executes the program in place.

#include <string>
#include <vector>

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

}  // namespace agent_app
