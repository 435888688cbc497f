#include "app/platform/program.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/process.hpp"
#include "core/text.hpp"

namespace agent_app {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> current_executable() {
  // Resolved once: after an update has swapped the install directory, the
  // running image is a deleted file, while the path it was started from holds
  // the new program that a restart must run.
  static const std::expected<fs::path, std::string> resolved = []() -> std::expected<fs::path, std::string> {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec.message());
    return p;
  }();
  return resolved;
}

std::expected<void, std::string> exec_again(std::vector<std::string> argv) {
  auto exe = current_executable();
  if (!exe) return std::unexpected(exe.error());
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // The new image starts with only stdin, stdout and stderr; should exec
  // fail, everything stays open for the program that keeps running.
  agent_core::mark_descriptors_close_on_exec();
  ::execv(exe->c_str(), args.data());
  return std::unexpected(agent_core::system_error_text(errno));
}

}  // namespace agent_app
