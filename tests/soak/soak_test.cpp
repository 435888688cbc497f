// A short fault soak: three stores in one agent, 60 jobs each, while the
// store answers polls with 5xx and malformed bodies, cuts downloads, applies
// acknowledgements and then drops the connection, revokes one store's token
// (which is then paired again), and the spooler is stopped and started. The
// rules it holds the agent to are listed in soak_driver.hpp.

#include <gtest/gtest.h>

#include "tests/soak/soak_driver.hpp"

namespace {

using namespace std::chrono_literals;

soak::SoakOptions short_soak() {
  soak::SoakOptions o;
  o.stores = 3;
  o.jobs_per_store = 60;
  o.feed_time = 8s;
  o.spooler_stop = 2s;
  o.drain_timeout = 40s;
  o.capture_timeout = 30s;
  o.poll_wait = 5;
  o.timings.worker_backoff_unit = 50ms;
  o.timings.worker_backoff_cap = 1000ms;
  o.timings.report_interval = 300s;
  o.timings.report_retry = 30s;
  o.timings.api.store = 10s;
  o.timings.api.connect = 2s;
  // Each endpoint draws its faults from its own seeded sequence; with this
  // seed the first few polls and downloads already draw faults, so even this
  // short run meets every kind.
  o.seed = 3;
  o.devstore = CB_DEVSTORE;
  return o;
}

TEST(Soak, FaultsLoseNoJobAndPrintNoJobTwice) {
  const auto options = short_soak();
  const soak::SoakReport r = soak::run_soak(options);
  const std::string figures = soak::format_report(options, r);
  std::printf("%s", figures.c_str());

  // The faults really happened, so the rules below were tested against them.
  EXPECT_GT(r.polls_faulted, 0u);
  EXPECT_GT(r.downloads_cut, 0u);
  EXPECT_GT(r.acks_dropped_after_apply, 0u);
  EXPECT_GT(r.rejected_requests, 0u);
  EXPECT_TRUE(r.token_change_seen);
  EXPECT_TRUE(r.repaired);
  // Jobs that reached the worker while the spooler was down waited for it;
  // only an lp that failed after handing its document over (cupsd may have
  // kept the job as it stopped) is still acknowledged failed rather than
  // risking a second label, and that is rare.
  EXPECT_EQ(r.failed_spooler_down, 0u);
  EXPECT_LE(r.failed_spooler_lost_answer, 3u);

  EXPECT_EQ(r.queued, 180u);
  EXPECT_TRUE(r.drained);
  EXPECT_EQ(r.printed_twice, 0u);
  // The new pairing's worker shares the store's journal with the old one:
  // a job the old worker printed but could not acknowledge is acknowledged
  // again, not printed again.
  EXPECT_EQ(r.reprinted_after_token_change, 0u);
  EXPECT_EQ(r.never_acknowledged, 0u);
  EXPECT_EQ(r.acknowledged, r.queued);
  // Only jobs whose document cupsd itself lost at its restart may be missing.
  EXPECT_LE(r.printed_ack_not_captured, r.spooler_lost_at_restart);
  EXPECT_EQ(r.captured_not_acked_printed, 0u);
  EXPECT_EQ(r.captured_wrong_bytes, 0u);
  EXPECT_EQ(r.failed_without_text, 0u);
  // Only the two faults that make a job fail did.
  EXPECT_EQ(r.failed_other, 0u);
  // Every rule, including those without a field above.
  EXPECT_TRUE(r.ok()) << figures;
}

}  // namespace
