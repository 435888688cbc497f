#pragma once

// Timing constants of the application layer, with the product values as
// defaults. Tests shrink them instead of sleeping.

#include <chrono>
#include <cstdint>
#include <functional>

#include "app/updater/timings.hpp"
#include "core/api.hpp"
#include "core/jobs/follow.hpp"

namespace agent_app {

// Timing of the browser-pairing status poll. The service counts in whole
// seconds ("interval", "retry_in", "expires_in"); `second` is how long one of
// them lasts here, so tests can run a whole schedule in milliseconds.
struct PairingTimings {
  std::chrono::milliseconds second{1000};
  std::uint64_t expiry_grace_secs = 360;  // polling goes on this long past the announced expiry
  std::uint64_t retry_cap_secs = 30;      // longest wait after a passing failure
  std::uint64_t min_delay_secs = 1;       // shortest wait between two polls
  // Told every wait the poll task chooses, in seconds, before it waits; lets a
  // test read the schedule instead of timing it.
  std::function<void(std::uint64_t)> on_wait;
};

struct AppTimings {
  std::chrono::milliseconds worker_backoff_unit{1000};
  std::chrono::milliseconds worker_backoff_cap{60000};
  std::chrono::milliseconds report_interval{300000};
  std::chrono::milliseconds report_retry{30000};
  std::chrono::milliseconds worker_empty_poll_spacing{1000};
  agent_core::ApiTimeouts api;
  PairingTimings pairing;
  updater::UpdaterTimings updater;
  // Following handed-over jobs to the paper.
  agent_core::FollowTimings follow{};
};

}  // namespace agent_app
