#pragma once

// A Shell without a desktop that does nothing with what the agent tells it:
// for benchmarks and soaks that run the real App in-process and only look at
// the store and the spooler.

#include <expected>
#include <string>
#include <string_view>

#include "app/shell.hpp"

namespace test_support {

class QuietShell final : public agent_app::Shell {
 public:
  std::expected<bool, std::string> autostart_enabled() override { return false; }
  std::expected<void, std::string> set_autostart(bool) override { return {}; }
  std::expected<void, std::string> open_url(const std::string&) override { return {}; }
  void show_main_window() override {}
  std::expected<void, std::string> restart() override { return std::unexpected(std::string("not here")); }

 protected:
  void deliver_to_window(std::string_view, const std::string&) override {}
};

}  // namespace test_support
