// The fault soak at full size: 3 paired stores, 2,000 jobs each, while the
// store answers 10 % of polls with 503 and 2 % with a malformed body, cuts 5 %
// of downloads in the middle, applies 10 % of acknowledgements and then drops
// the connection, revokes one store's token mid-run (the store is then paired
// again with a new token), and the private spooler is stopped for 20 s.
//
// The store is devstore in a child process (see soak_driver.hpp), so the RSS
// figures are the agent's, not those of the store's growing records. The
// agent runs with its product timings (1 s back-off unit, 60 s cap).
//
// Environment (defaults in brackets):
//   CB_SOAK_STORES [3], CB_SOAK_JOBS [2000] jobs per store,
//   CB_SOAK_FEED_SECS [150] time over which the jobs are queued,
//   CB_SOAK_SPOOLER_STOP_SECS [20], CB_SOAK_SEED [1],
//   CB_SOAK_DRAIN_SECS [600] how long the queues may take to empty afterwards.
// Prints the figures; exits 1 when a rule was broken.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "bench/common/env.hpp"
#include "bench/common/summary.hpp"
#include "tests/soak/soak_driver.hpp"

using bench::env_number;

int main() {
  soak::SoakOptions o;
  o.stores = static_cast<int>(env_number("CB_SOAK_STORES", 3));
  o.jobs_per_store = static_cast<int>(env_number("CB_SOAK_JOBS", 2000));
  o.feed_time = std::chrono::seconds(env_number("CB_SOAK_FEED_SECS", 150));
  o.spooler_stop = std::chrono::seconds(env_number("CB_SOAK_SPOOLER_STOP_SECS", 20));
  o.seed = static_cast<std::uint32_t>(env_number("CB_SOAK_SEED", 1));
  o.drain_timeout = std::chrono::seconds(env_number("CB_SOAK_DRAIN_SECS", 600));
  o.capture_timeout = std::chrono::seconds(120);
  o.poll_wait = 20;
  o.devstore = CB_DEVSTORE;
  o.progress = true;
  try {
    const soak::SoakReport r = soak::run_soak(o);
    std::printf("%s", soak::format_report(o, r).c_str());
    const std::string what =
        "soak: " + std::to_string(o.stores) + " stores x " + std::to_string(o.jobs_per_store) + " jobs under faults";
    bench::summary_row(what + ", printed twice by one worker", std::to_string(r.printed_twice), "", "", "0");
    bench::summary_row(what + ", never acknowledged", std::to_string(r.never_acknowledged), "", "", "0");
    bench::summary_row(what + ", failed while the scheduler was down", std::to_string(r.failed_spooler_down), "", "",
                       "0");
    bench::summary_row(what + ", failed: lp lost the answer of the stopping scheduler",
                       std::to_string(r.failed_spooler_lost_answer), "", "", "reported");
    bench::summary_row(what + ", acknowledged as printed but not printed",
                       std::to_string(r.printed_ack_not_captured) + " (cupsd lost " +
                           std::to_string(r.spooler_lost_at_restart) + " at its restart)",
                       "", "", "0 beyond what cupsd lost");
    bench::summary_row(what + ", RSS end vs idle", bench::fmt("%.1f MB", static_cast<double>(r.rss_end_kb) / 1024.0),
                       bench::fmt("%.1f MB (idle)", static_cast<double>(r.rss_idle_kb) / 1024.0),
                       bench::fmt("%.2f", static_cast<double>(r.rss_end_kb) / static_cast<double>(r.rss_idle_kb)),
                       "flat");
    return r.ok() ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_soak: %s\n", e.what());
    return 1;
  }
}
