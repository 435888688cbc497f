#pragma once

// The fault soak: several paired stores in one agent, a steady stream of
// label jobs, and a store and a spooler that misbehave the whole time. The
// CI test and the benchmark both run it; they differ only in the counts and
// durations they pass.
//
// The store runs as devstore in a child process, so its ever-growing records
// of polls, downloads and acknowledgements never count toward the memory
// figures read from this process: what this process holds is the agent (its
// runtime, workers and job log) plus this driver's small bookkeeping. The
// private spooler is a child cupsd as well.
//
// At the end the driver reads back everything the store recorded and every
// document the spooler captured, and holds the agent to these rules:
//   - no job is printed twice by one worker (its memory of finished jobs
//     covers every redelivery in the run);
//   - once the faults stop and the queues drain, every job has been
//     acknowledged and accepted by the store;
//   - a job acknowledged as printed reached the spooler, byte for byte, and a
//     job that reached the spooler was acknowledged as printed (cupsd itself
//     may lose the document of a job lp was told it accepted just before
//     cupsd was stopped: it either logs "Aborting job because it has no
//     files" when it starts again, or keeps the job pending for good with a
//     control file and no document in its spool directory; both are counted
//     and allowed for; and lp may lose the scheduler's
//     answer as it stops, "Unable to read response", for a job cupsd kept and
//     prints after its restart: such a job failed with "print_failed" yet is
//     captured, and is counted apart);
//   - no job fails because the spooler was stopped: a job that arrives while
//     the scheduler is down waits for it ("printer_not_found" for a queue
//     that exists is a fault);
//   - every job acknowledged as failed (a download cut short, an lp that lost
//     the answer of a stopping scheduler) carries an error text and code.
// The one documented exception: jobs that the worker of the revoked token
// printed but could not acknowledge are delivered again to the worker of the
// new token, whose memory starts empty, and print a second time. They are
// counted apart and must have been delivered under both tokens.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/state/state.hpp"

namespace soak {

struct SoakOptions {
  int stores = 3;
  int jobs_per_store = 60;
  // Jobs are queued evenly over this time, round-robin over the stores. The
  // spooler stop and the token change happen while jobs still come in.
  std::chrono::milliseconds feed_time{8000};
  std::chrono::milliseconds spooler_stop{2000};
  // When the spooler stops and the token is replaced, as a share of feed_time.
  double spooler_stop_at = 0.3;
  double token_change_at = 0.5;
  // Random faults while jobs are fed, as shares of the requests.
  double poll_server_error = 0.10;
  double poll_malformed = 0.02;
  double download_cut = 0.05;
  double ack_drop_after_apply = 0.10;
  std::uint32_t seed = 1;
  // How long the queues may take to empty once the faults stop, and how long
  // the spooler may take to capture every printed job after that.
  std::chrono::milliseconds drain_timeout{60000};
  std::chrono::milliseconds capture_timeout{60000};
  // The agent's timings (back-off, reports, request time-outs).
  agent_app::AppTimings timings{};
  std::uint64_t poll_wait = 20;
  // Path of the devstore program.
  std::string devstore;
  // Progress lines on stderr while the soak runs.
  bool progress = false;
};

struct SoakReport {
  // Counts of jobs (distinct ids) unless named otherwise.
  std::size_t queued = 0;
  std::size_t delivered = 0;                   // in at least one poll answer
  std::size_t printed = 0;                     // captured by the spooler at least once
  std::size_t acknowledged = 0;                // an acknowledgement the store applied
  std::size_t acked_printed = 0;               // ... whose last applied one says "printed"
  std::size_t acked_failed = 0;                // ... whose last applied one says "error"
  std::size_t failed_download = 0;             // failed: download cut short
  std::size_t failed_spooler_down = 0;         // failed as printer_not_found: its queue exists, the scheduler was down
  std::size_t failed_spooler_lost_answer = 0;  // failed as print_failed: lp lost the answer of a stopping scheduler
  std::size_t failed_other = 0;                // failed: any other reason
  std::size_t printed_twice = 0;               // captured more than once, not explained by the token change
  std::size_t reprinted_after_token_change = 0;  // the documented case (see above)
  std::size_t never_acknowledged = 0;
  std::size_t printed_ack_not_captured = 0;
  // Jobs cupsd lost around its restart: aborted for having no files, or kept
  // pending without a document (plain lp loses jobs the same way).
  std::size_t spooler_lost_at_restart = 0;
  std::size_t captured_not_acked_printed = 0;  // not explained by the token change or a stopping spooler
  std::size_t spooled_though_lp_failed = 0;    // lp lost the scheduler's answer; cupsd printed the job later
  std::size_t captured_wrong_bytes = 0;
  std::size_t failed_without_text = 0;
  // Failed jobs by error code: how many, and the text of the first.
  std::map<std::string, std::pair<std::size_t, std::string>> failure_kinds;
  // Requests, not jobs.
  std::size_t polls = 0;
  std::size_t polls_faulted = 0;
  std::size_t downloads = 0;
  std::size_t downloads_cut = 0;
  std::size_t ack_requests = 0;
  std::size_t acks_dropped_after_apply = 0;
  std::size_t rejected_requests = 0;  // refused with 401 (the revoked token)
  bool token_change_seen = false;     // the agent showed the store unauthorized
  bool repaired = false;              // the new pairing was saved and started
  bool drained = false;
  // Resident memory of this process (the agent), KiB.
  long rss_idle_kb = 0;  // workers started, every poll held, no job yet
  long rss_warm_kb = 0;  // after a tenth of the jobs were acknowledged
  long rss_end_kb = 0;   // faults stopped, queues drained
  long rss_peak_kb = 0;  // the high-water mark of the whole run
  double seconds = 0;    // from the first job queued to the queues drained
  // Every broken rule, in words; empty when the run passed.
  std::vector<std::string> failures;

  bool ok() const { return failures.empty(); }
};

// The label of a job: about 1.5 KB of ZPL that names the job, so a captured
// document can be traced back to its job whatever title the spooler kept.
std::string soak_document(const std::string& id);
// The job a captured document names; empty when it names none.
std::string job_of_document(const std::string& data);

struct CapturedDocument {
  std::string job_id;  // from job_of_document
  std::string data;
};

// Jobs whose last acknowledgement the store applied says "printed".
// `records` is devstore's /_dev/records answer.
std::set<std::string> acknowledged_printed(const nlohmann::json& records);

// Counts what happened to each of `job_ids` and adds a failure for every
// broken rule. `new_token_n` is the number of the token issued at the token
// change; a job delivered under it and under an earlier token may have
// printed once under each. `spooler_lost` is how many jobs cupsd itself lost
// around its restart; that many jobs acknowledged as printed may be missing
// from the captures.
void tally(const std::vector<std::string>& job_ids, const nlohmann::json& records,
           const std::vector<CapturedDocument>& captured, std::size_t new_token_n, std::size_t spooler_lost,
           SoakReport& report);

// Runs one soak. Throws std::runtime_error when a real part (devstore,
// cupsd) cannot be set up; rule violations land in `failures`.
SoakReport run_soak(const SoakOptions& options);

// The figures as a Markdown table, followed by the failures.
std::string format_report(const SoakOptions& options, const SoakReport& report);

// ---------------------------------------------------------------------------
// The kill soak: the product binary (crateblossom-print --headless) serves
// several stores from devstore under the same store faults, plus a store that
// holds some acknowledgements without answering, while the agent itself is
// killed with SIGKILL at chosen moments and stopped with SIGTERM sent to its
// whole process group a few times, and started again each time:
//   - inside a hand-over: the moment a store's journal holds a hand-over
//     record without its outcome (the scheduler created the job and the
//     document may be on its way), cupsd is frozen with SIGSTOP and the agent
//     killed; it is started again sometimes while cupsd is still frozen;
//   - while the store holds an acknowledgement (the hand-over is done);
//   - at a random moment.
// cupsd keeps its job history (as Debian's does) and is stopped once for a
// while; the state directory sits on a small file system of its own that
// fills up for a while (where mounting is permitted). At the end every job
// is judged: printed exactly once (the spooler's captures are the truth:
// each capture is one CUPS job), acknowledged with the outcome that matches,
// none left unacknowledged. A job whose hand-over CUPS could no longer tell
// about is acknowledged "print outcome unknown" and counted apart; with the
// history kept there must be none.

struct KillSoakOptions {
  int stores = 3;
  int jobs_per_store = 40;
  std::chrono::milliseconds feed_time{20000};
  int kills = 8;  // SIGKILL
  int terms = 2;  // SIGTERM to the process group, expected to end with status 0
  // Of the kills, every n-th waits for a held acknowledgement and kills
  // then; of the others, those not random are timed inside a hand-over.
  int kill_in_ack_every = 4;
  int kill_at_random_every = 4;
  std::chrono::milliseconds spooler_stop{1500};
  // How long the state directory's file system stays full; 0 for never.
  std::chrono::milliseconds disk_full{2000};
  // Starts a second agent without XDG_RUNTIME_DIR midway (the first has
  // one), which must find the first and refuse to run beside it.
  bool second_agent_without_runtime_dir = true;
  // Times one store is paired again under the same device id through the
  // command line while jobs print (the store moves its queue to the new
  // token and refuses the old one).
  int repairs = 1;
  double poll_server_error = 0.05;
  double download_cut = 0.03;
  double ack_drop_after_apply = 0.05;
  double ack_hold = 0.08;
  std::uint32_t seed = 1;
  std::uint64_t poll_wait = 5;
  std::chrono::milliseconds drain_timeout{90000};
  std::string devstore;
  std::string agent;  // the crateblossom-print binary
  bool progress = false;
};

struct KillSoakReport {
  std::size_t queued = 0;
  std::size_t printed = 0;        // captured at least once
  std::size_t printed_twice = 0;  // captured more than once: two CUPS jobs for one store job
  std::size_t acked_printed = 0;
  std::size_t acked_failed = 0;
  std::size_t outcome_unknown = 0;  // acknowledged "print outcome unknown" (CUPS forgot the job)
  std::size_t never_acknowledged = 0;
  std::size_t printed_ack_not_captured = 0;
  std::size_t captured_not_acked_printed = 0;  // captured, acknowledged failed (not "outcome unknown")
  std::size_t spooler_lost_at_restart = 0;
  std::size_t failed_spooler_down = 0;  // acknowledged printer_not_found: the scheduler was down (a fault)
  std::size_t kills = 0;
  std::size_t kills_in_hand_over = 0;  // a hand-over record without its outcome was on disk at the kill
  std::size_t kills_in_hand_over_restarted_frozen = 0;  // ... and the agent started again while cupsd was frozen
  std::size_t kills_in_ack = 0;                         // while the store held an acknowledgement
  std::size_t terms = 0;
  std::size_t terms_clean = 0;          // ended with status 0
  std::size_t terms_past_deadline = 0;  // the job in hand outlasted the shutdown deadline
  std::size_t acks_held = 0;
  std::size_t acks_before_first_poll = 0;  // acknowledgements a restarted agent sent before its first poll
  std::size_t settled_at_start = 0;        // hand-overs a restarted agent settled (its log)
  bool disk_filled = false;                // the state directory's file system was full for a while
  std::size_t second_agent_refused = 0;    // the second agent without XDG_RUNTIME_DIR ended by itself
  std::size_t repairs = 0;                 // pairings of the same device done again while printing
  bool drained = false;
  double seconds = 0;
  std::vector<std::string> failures;
  bool ok() const { return failures.empty(); }
};

KillSoakReport run_kill_soak(const KillSoakOptions& options);
std::string format_kill_report(const KillSoakOptions& options, const KillSoakReport& report);

}  // namespace soak
