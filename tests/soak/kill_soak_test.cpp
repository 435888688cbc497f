// A short kill soak: the product binary serves three stores while the store
// misbehaves and holds some acknowledgements, the agent is killed with
// SIGKILL (some kills inside a hand-over, cupsd frozen, some restarts while
// it is still frozen; some while the store holds an acknowledgement) and
// stopped with SIGTERM sent to its process group, and the state directory's
// disk fills up for a while; a second agent started without XDG_RUNTIME_DIR
// must refuse to run beside the first; one store is paired again under the
// same device id while its jobs print. Every job must be printed once and acknowledged
// with its outcome.

#include <gtest/gtest.h>

#include "tests/soak/soak_driver.hpp"

namespace {

using namespace std::chrono_literals;

TEST(KillSoak, KillsAndRestartsPrintNoJobTwiceAndLeaveNoneUnacknowledged) {
  soak::KillSoakOptions o;
  o.stores = 3;
  o.jobs_per_store = 20;
  o.feed_time = 16s;
  o.kills = 8;
  o.terms = 2;
  o.poll_wait = 5;
  o.disk_full = 1500ms;
  o.drain_timeout = 60s;
  o.seed = 5;
  o.devstore = CB_DEVSTORE;
  o.agent = CB_AGENT_BINARY;
  const soak::KillSoakReport r = soak::run_kill_soak(o);
  const std::string figures = soak::format_kill_report(o, r);
  std::printf("%s", figures.c_str());

  EXPECT_EQ(r.queued, 60u);
  EXPECT_EQ(r.kills, 9u);  // and one more once the faults stop
  EXPECT_GT(r.kills_in_hand_over, 0u);
  EXPECT_EQ(r.terms_clean, r.terms);
  EXPECT_TRUE(r.drained);
  EXPECT_EQ(r.printed_twice, 0u);
  EXPECT_EQ(r.never_acknowledged, 0u);
  EXPECT_EQ(r.outcome_unknown, 0u);
  EXPECT_EQ(r.captured_not_acked_printed, 0u);
  EXPECT_EQ(r.second_agent_refused, 1u) << "a second agent without XDG_RUNTIME_DIR was not refused";
  EXPECT_EQ(r.repairs, 1u) << "the store was not paired again";
  EXPECT_TRUE(r.ok()) << figures;
}

}  // namespace
