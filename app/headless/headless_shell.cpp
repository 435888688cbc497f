#include "app/headless/headless_shell.hpp"

#include "app/platform/autostart.hpp"
#include "app/platform/browser.hpp"
#include "app/platform/program.hpp"

namespace agent_app {

std::expected<bool, std::string> HeadlessShell::autostart_enabled() { return autostart_entry_enabled(); }

std::expected<void, std::string> HeadlessShell::set_autostart(bool enabled) { return set_autostart_entry(enabled); }

std::expected<void, std::string> HeadlessShell::open_url(const std::string& url) {
  return open_in_browser(url, m_reaper);
}

std::expected<void, std::string> HeadlessShell::restart() { return exec_again(m_argv); }

}  // namespace agent_app
