#pragma once

// The shell without a desktop: events go to in-process listeners only, the
// start-at-sign-in entry and the browser opener are the real platform ones,
// and restarting re-executes the program in place.

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "app/shell.hpp"

namespace agent_app {

class HeadlessShell : public Shell {
 public:
  // `argv` is kept to restart the program with the same arguments; a browser
  // that outlives the opener's grace is reaped on `reaper`.
  HeadlessShell(std::vector<std::string> argv, boost::asio::any_io_executor reaper)
      : m_argv(std::move(argv)), m_reaper(std::move(reaper)) {}

  std::expected<bool, std::string> autostart_enabled() override;
  std::expected<void, std::string> set_autostart(bool enabled) override;
  std::expected<void, std::string> open_url(const std::string& url) override;
  std::expected<void, std::string> open_url_watched(const std::string& url, const LateOpenFailure& late) override;
  void show_main_window() override {}
  std::expected<void, std::string> restart() override;

 protected:
  void deliver_to_window(std::string_view, const std::string&) override {}

 private:
  std::vector<std::string> m_argv;
  boost::asio::any_io_executor m_reaper;
};

}  // namespace agent_app
