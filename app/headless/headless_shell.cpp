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

// A browser pairing started from the command line hears of an opener that
// fails after it returned too, so `status` shows the link to open by hand.
std::expected<void, std::string> HeadlessShell::open_url_watched(const std::string& url, const LateOpenFailure& late) {
  return open_in_browser(url, m_reaper, opener_grace, late);
}

std::expected<void, std::string> HeadlessShell::restart() { return exec_again(m_argv); }

}  // namespace agent_app
