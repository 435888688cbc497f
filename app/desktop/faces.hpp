#pragma once

// The agent's side of its desktop faces: where the face program is, and
// keeping the tray face running beside the agent. The faces are processes of
// their own that reach the agent over its control socket; the agent never
// loads anything of Qt.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/process.hpp"

namespace agent_app {

// The face program's file name, in the program folder beside the agent.
inline constexpr const char* face_program_name = "crateblossom-print-desktop";

// The face program next to the running executable; an error when it is not
// installed (a print server has only the agent's package).
std::expected<std::filesystem::path, std::string> face_program();

// Starts `program` with `args` (after its own name), this process's
// environment and its standard output and error (the log). A `detached` face
// runs in a session of its own and is given up at once: it outlives the
// launch that started it.
std::expected<agent_core::ChildProcess, std::string> start_face(const std::filesystem::path& program,
                                                                const std::vector<std::string>& args);
std::expected<void, std::string> start_detached_face(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args);

struct FaceKeeperTiming {
  // The pause before a face that ended abnormally is started again: one
  // unit, doubling up to the cap while it keeps failing.
  std::chrono::milliseconds retry_unit{1000};
  std::chrono::milliseconds retry_cap{30000};
  // A face that ran this long before it failed starts the pauses over.
  std::chrono::milliseconds healthy_after{60000};
};

// Keeps one face process running: started at once, started again (without
// its first-start-only arguments) when it crashes or is killed. A face that
// ends with status 0 meant to (the agent it served went away, or another
// tray was already there) and is left alone.
class FaceKeeper {
 public:
  FaceKeeper(std::filesystem::path program, std::vector<std::string> args, FaceKeeperTiming timing = {});
  ~FaceKeeper();
  FaceKeeper(const FaceKeeper&) = delete;
  FaceKeeper& operator=(const FaceKeeper&) = delete;

  // No more restarts. The face itself ends once the agent's socket closes.
  void stop();

  struct Shared;

 private:
  std::shared_ptr<Shared> m_shared;
};

}  // namespace agent_app
