#pragma once

// Named loggers, one per log target ("agent_core::jobs",
// "crateblossom_print_agent_lib", "crateblossom_print_agent_lib::updater").
// Records go to standard error only.

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace agent_core {

// The logger of one target, created on first use.
std::shared_ptr<spdlog::logger> logger(const std::string& target);

// Reads the level filter from SPDLOG_LEVEL ("info" when unset; per target as
// in "info,agent_core::jobs=debug") and turns colour off when NO_COLOR is set.
// Call once at process start, before any logger is used.
void init_logging();

inline const std::string log_jobs = "agent_core::jobs";
inline const std::string log_app = "crateblossom_print_agent_lib";
inline const std::string log_updater = "crateblossom_print_agent_lib::updater";

}  // namespace agent_core
