/*
 * Hands out spdlog loggers by name, creating each on first request with its own stderr sink. The
 * colour choice in g_color is read at creation, so init_logging has to run first.
 */
#include "core/log.hpp"

#include <cstdlib>
#include <mutex>

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace agent_core {

namespace {

std::mutex g_mutex;
bool g_color = true;

}  // namespace

std::shared_ptr<spdlog::logger> logger(const std::string& target) {
  std::lock_guard lk(g_mutex);
  // Lookup and registration share one lock, since spdlog throws if two racing first calls register
  // the same name.
  if (auto existing = spdlog::get(target)) return existing;
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(g_color ? spdlog::color_mode::automatic
                                                                            : spdlog::color_mode::never);
  auto l = std::make_shared<spdlog::logger>(target, std::move(sink));
  spdlog::initialize_logger(l);  // applies the levels loaded from the environment
  return l;
}

void init_logging() {
  std::lock_guard lk(g_mutex);
  const char* no_color = std::getenv("NO_COLOR");
  g_color = no_color == nullptr || *no_color == '\0';
  spdlog::set_level(spdlog::level::info);
  spdlog::cfg::load_env_levels();
}

}  // namespace agent_core
