// The kill soak at full size: the product binary serves 3 stores x 2,000
// jobs from devstore under store faults (503 polls, cut downloads, dropped
// and held acknowledgements), a spooler stop and a full disk under the state
// directory, while it is killed with SIGKILL (most of the kills inside a
// hand-over, cupsd frozen, half of those restarted while it is still
// frozen; the rest while the store holds an acknowledgement) and stopped
// with SIGTERM sent to its process group, restarted each time. cupsd keeps
// its job history. Judged on every job (tests/soak/soak_driver.hpp).
//
// Environment (defaults in brackets):
//   CB_KILL_SOAK_STORES [3], CB_KILL_SOAK_JOBS [2000] jobs per store,
//   CB_KILL_SOAK_FEED_SECS [300], CB_KILL_SOAK_KILLS [140], CB_KILL_SOAK_TERMS [6],
//   CB_KILL_SOAK_SEED [1], CB_KILL_SOAK_DRAIN_SECS [600], CB_KILL_SOAK_DISK_FULL_MS [5000],
//   CB_KILL_SOAK_REPAIRS [5]: times a store is paired again (same device id) while printing,
//   CB_KILL_SOAK_SECOND_AGENT [1]: starts a second agent without XDG_RUNTIME_DIR midway,
//   which must find the running one and refuse to run; 0 leaves it out.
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
  soak::KillSoakOptions o;
  o.stores = static_cast<int>(env_number("CB_KILL_SOAK_STORES", 3));
  o.jobs_per_store = static_cast<int>(env_number("CB_KILL_SOAK_JOBS", 2000));
  o.feed_time = std::chrono::seconds(env_number("CB_KILL_SOAK_FEED_SECS", 300));
  o.kills = static_cast<int>(env_number("CB_KILL_SOAK_KILLS", 140));
  o.terms = static_cast<int>(env_number("CB_KILL_SOAK_TERMS", 6));
  o.seed = static_cast<std::uint32_t>(env_number("CB_KILL_SOAK_SEED", 1));
  o.drain_timeout = std::chrono::seconds(env_number("CB_KILL_SOAK_DRAIN_SECS", 600));
  o.disk_full = std::chrono::milliseconds(env_number("CB_KILL_SOAK_DISK_FULL_MS", 5000));
  o.second_agent_without_runtime_dir = env_number("CB_KILL_SOAK_SECOND_AGENT", 1) != 0;
  o.repairs = static_cast<int>(env_number("CB_KILL_SOAK_REPAIRS", 5));
  o.kill_in_ack_every = 4;
  o.kill_at_random_every = 0;  // the others all inside a hand-over
  o.spooler_stop = std::chrono::seconds(5);
  o.poll_wait = 20;
  o.devstore = CB_DEVSTORE;
  o.agent = CB_AGENT_BINARY;
  o.progress = true;
  try {
    const soak::KillSoakReport r = soak::run_kill_soak(o);
    std::printf("%s", soak::format_kill_report(o, r).c_str());
    const std::string what = "kill soak: " + std::to_string(o.stores) + " stores x " +
                             std::to_string(o.jobs_per_store) + " jobs, " + std::to_string(r.kills) + " kills (" +
                             std::to_string(r.kills_in_hand_over) + " inside a hand-over), " + std::to_string(r.terms) +
                             " SIGTERM to the group";
    bench::summary_row(what + ", printed twice", std::to_string(r.printed_twice), "", "", "0");
    bench::summary_row(what + ", lost (never acknowledged)", std::to_string(r.never_acknowledged), "", "", "0");
    bench::summary_row(what + ", print outcome unknown", std::to_string(r.outcome_unknown), "", "", "0");
    bench::summary_row(what + ", pairings of the same device done again while printing", std::to_string(r.repairs), "",
                       "", std::to_string(o.repairs));
    bench::summary_row(what + ", kills inside a hand-over", std::to_string(r.kills_in_hand_over), "", "", ">= 40");
    bench::summary_row(what + ", failed while the scheduler was down", std::to_string(r.failed_spooler_down), "", "",
                       "0");
    if (o.second_agent_without_runtime_dir) {
      bench::summary_row(what + ", second agent without XDG_RUNTIME_DIR refused",
                         std::to_string(r.second_agent_refused), "", "", "1");
    }
    bench::summary_row(what + ", SIGTERM ended with status 0",
                       std::to_string(r.terms_clean) + " of " + std::to_string(r.terms), "", "", "all");
    return r.ok() ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_kill_soak: %s\n", e.what());
    return 1;
  }
}
