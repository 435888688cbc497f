#pragma once

// The running program: where it lives, and starting it again in place (the
// restart after an update).

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace agent_app {

// The absolute path of the running executable, as it was when first asked;
// the setup step asks at start so a restart after an update runs the new
// program from the same path.
std::expected<std::filesystem::path, std::string> current_executable();

// Replaces this process with the program at current_executable(), given
// `argv`. Returns only when that fails, with the reason; everything of this
// process then stays open and working.
std::expected<void, std::string> exec_again(std::vector<std::string> argv);

}  // namespace agent_app
