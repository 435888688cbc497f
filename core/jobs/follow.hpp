#pragma once

// Following the jobs the agent handed to CUPS until they come out of the
// printer (or do not), and the plain words for each stage.
//
// One follower serves every store of the agent. While none of our jobs is
// waiting in a queue it sends no request at all; while some are, it looks at
// the scheduler every poll interval with one Get-Jobs (the jobs not yet
// completed), one CUPS-Get-Printers (every printer's state) and a
// Get-Job-Attributes for each of our jobs that left the unfinished list. The
// look runs on the spooler pool with the listing deadline, one at a time, so
// a frozen scheduler holds one spooler thread until that deadline and never
// stalls a hand-over for longer than the scheduler itself does.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/jobs/ipp.hpp"
#include "core/jobs/printers.hpp"
#include "core/runtime/channels.hpp"

namespace agent_core {

class PrintBackend;

// The stage, and for a reason the table does not know, its keywords.
struct JobStageView {
  JobStage stage = JobStage::sent;
  std::optional<std::string> detail;

  bool operator==(const JobStageView&) const = default;
};

// The words of a stage: "Sent to printer", "Printed", "Waiting — printer
// paused", ...
std::string_view stage_text(JobStage stage);

// Whether the job has left the queue for good (printed, cancelled, failed or
// forgotten): nothing more happens to it.
bool stage_is_final(JobStage stage);

// The stage of a job from its job-state (0: the scheduler does not know it),
// its job-state-reasons and the printer of its queue (none when the queue
// is gone). A job not yet finished takes its stage from what its printer
// says first: labels stay in the queue whatever the job itself says.
JobStageView job_stage(int job_state, const std::vector<std::string>& job_reasons, const PrinterInfo* printer);

// The time limits of following. The poll interval bounds how long a printer
// that stops goes unseen while our jobs wait for it.
struct FollowTimings {
  std::chrono::milliseconds poll_interval{1000};
  // After a look at the scheduler failed: 1, 2, 4, ... units, at most the cap.
  std::chrono::milliseconds backoff_unit{1000};
  std::chrono::milliseconds backoff_cap{30000};
};

// A job handed over and now followed.
struct FollowedJob {
  int cups_id = 0;
  std::string queue;

  bool operator==(const FollowedJob&) const = default;
};

// Where one followed job is now.
struct JobProgress {
  int cups_id = 0;
  std::string queue;
  JobStageView stage;

  bool operator==(const JobProgress&) const = default;
};

// What one look at the scheduler found: every followed job (those that
// finished for the last time) and every printer's state.
struct FollowReport {
  std::vector<JobProgress> jobs;
  std::vector<PrinterStatus> printers;
};

// The jobs followed, shared by the stores' workers (through the
// application) and the one follow loop.
class JobFollower {
 public:
  // Whether this agent's print layer can follow jobs at all; until then
  // follow() takes nothing.
  void enable(bool on);
  bool enabled() const;

  // Starts following a job; false (and nothing followed) when following is
  // off. Wakes the loop if it was idle.
  bool follow(FollowedJob job);

  // The CUPS ids of the jobs followed now.
  std::vector<int> followed_ids() const;
  bool idle() const;

  // Turns what the scheduler said into the stage of every followed job and
  // stops following those that finished.
  FollowReport take(const SpoolerView& view);

  // Wakes the loop when the first job arrives.
  Notify& wake() { return m_wake; }

 private:
  // guards m_enabled and m_jobs; never held across a spooler call
  mutable std::mutex m_mutex;
  bool m_enabled = false;
  std::vector<FollowedJob> m_jobs;
  Notify m_wake;
};

// Runs for as long as the runtime: waits (sending nothing) while no job is
// followed, looks at the scheduler every poll interval while some are, and
// hands each look's report to `report`. A failed look is logged once per run
// of failures and tried again with the back-off.
asio::awaitable<void> run_job_follower(std::shared_ptr<JobFollower> follower,
                                       std::shared_ptr<const PrintBackend> backend, FollowTimings timings,
                                       std::function<void(FollowReport)> report);

}  // namespace agent_core
