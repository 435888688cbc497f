#pragma once

// A shell without a desktop that keeps every "agent-state" payload it is
// given, for tests that read what the window would have shown. Restart
// requests are refused unless a test shell overrides restart().

#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell.hpp"

namespace test_support {

class RecordingShell : public agent_app::Shell {
 public:
  RecordingShell() {
    listen([this](const agent_app::UiState&, const std::string& payload) {
      std::lock_guard lk(m_mutex);
      m_payloads.push_back(payload);
    });
  }
  std::expected<bool, std::string> autostart_enabled() override { return false; }
  std::expected<void, std::string> set_autostart(bool) override { return {}; }
  std::expected<void, std::string> open_url(const std::string&) override { return {}; }
  void show_main_window() override {}
  std::expected<void, std::string> restart() override { return std::unexpected(std::string("not here")); }

  std::vector<std::string> payloads() const {
    std::lock_guard lk(m_mutex);
    return m_payloads;
  }

 protected:
  void deliver_to_window(std::string_view, const std::string&) override {}

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_payloads;
};

}  // namespace test_support
