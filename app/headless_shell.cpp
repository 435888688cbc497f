#include "app/headless_shell.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/platform.hpp"
#include "core/process.hpp"

namespace agent_app {

std::expected<bool, std::string> HeadlessShell::autostart_enabled() { return autostart_entry_enabled(); }

std::expected<void, std::string> HeadlessShell::set_autostart(bool enabled) { return set_autostart_entry(enabled); }

std::expected<void, std::string> HeadlessShell::open_url(const std::string& url) { return open_in_browser(url); }

std::expected<void, std::string> HeadlessShell::restart() {
  auto exe = current_executable();
  if (!exe) return std::unexpected(exe.error());
  std::vector<char*> args;
  for (auto& a : m_argv) args.push_back(a.data());
  args.push_back(nullptr);
  // The new image starts with only stdin, stdout and stderr; should exec
  // fail, everything stays open for the program that keeps running.
  agent_core::mark_descriptors_close_on_exec();
  ::execv(exe->c_str(), args.data());
  return std::unexpected(std::string(std::strerror(errno)));
}

}  // namespace agent_app
