#pragma once

// Timing constants of the self-update, with the product values as defaults.
// Tests shrink them instead of sleeping.

#include <chrono>

namespace agent_app::updater {

struct UpdaterTimings {
  std::chrono::milliseconds first_delay{std::chrono::seconds(60)};       // before the first automatic check
  std::chrono::milliseconds interval{std::chrono::hours(6)};             // after every check
  std::chrono::milliseconds uptodate_display{std::chrono::seconds(5)};   // "uptodate" after a manual check
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};   // feed and archive requests, each
  std::chrono::milliseconds download_limit{std::chrono::seconds(1800)};  // the whole download and its check
  std::chrono::milliseconds settle_deadline{std::chrono::seconds(600)};  // all waits for stopped workers
};

}  // namespace agent_app::updater
