/*
 * Works out what has become of each handed-over print job and runs the loop that keeps asking.
 * follow() adds a job to a list under the mutex; the loop gives a copy of the ids to the print
 * backend, and take() matches the answer against the list, reports a stage per job found and keeps
 * the unfinished ones. The mutex is not held while the backend is asked, so jobs can be added
 * during a look. The stage itself comes from job_stage(), which weighs the job's state against its
 * printer's.
 */
#include "core/jobs/follow.hpp"

#include <algorithm>
#include <utility>

#include "core/backoff.hpp"
#include "core/jobs/print.hpp"
#include "core/log.hpp"
#include "core/runtime/runtime.hpp"
#include "core/text.hpp"

namespace agent_core {

namespace {

// The stage a printer's reason puts every unfinished job of its queue in,
// most telling first: a printer out of labels is usually paused as well, and
// "out of labels" is what the merchant can act on.
struct ReasonStage {
  std::string_view keyword;
  JobStage stage;
};
// job_stage() scans this from the top and the first keyword the printer gives wins, so row order
// is priority. A printer giving both "paused" and "media-empty" yields out_of_labels, because that
// row stands earlier.
constexpr ReasonStage reason_stages[] = {
    {"media-empty", JobStage::out_of_labels}, {"media-needed", JobStage::out_of_labels},
    {"media-jam", JobStage::jammed},          {"door-open", JobStage::door_open},
    {"cover-open", JobStage::door_open},      {"interlock-open", JobStage::door_open},
    {"offline", JobStage::offline},           {"timed-out", JobStage::offline},
    {"shutdown", JobStage::offline},          {"paused", JobStage::paused},
};

// The keywords of a list, tamed and joined, for the details of a stage the
// table has no words for.
std::optional<std::string> keywords_of(const std::vector<std::string>& keywords) {
  std::string joined;
  for (const auto& k : keywords) {
    auto reason = describe_printer_reason(k);
    // These two keywords only say that the job is on its way, so as details of a stop or a failure
    // they would explain nothing.
    if (!reason || reason->keyword == "job-printing" || reason->keyword == "job-queued") continue;
    if (!joined.empty()) joined += ", ";
    joined += reason->keyword;
    // Checked after appending, so the text may pass the bound by part of the last keyword; the
    // point is to stop a long list, not to cut a word.
    if (joined.size() > 4 * reason_keyword_limit) break;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

std::optional<std::string> printer_keywords(const PrinterInfo& printer) {
  std::vector<std::string> keywords;
  for (const auto& r : printer.reasons) {
    // Warnings are left out here just as in the table match of job_stage(), so a mere warning is
    // never shown as the cause of a stop.
    if (!r.warning) keywords.push_back(r.keyword);
  }
  return keywords_of(keywords);
}

}  // namespace

std::string_view stage_text(JobStage stage) {
  switch (stage) {
    case JobStage::sent:
      return "Sent to printer";
    case JobStage::printed:
      return "Printed";
    case JobStage::paused:
      return "Waiting — printer paused";
    case JobStage::out_of_labels:
      return "Stopped — out of labels";
    case JobStage::offline:
      return "Stopped — printer offline";
    case JobStage::jammed:
      return "Stopped — labels jammed";
    case JobStage::door_open:
      return "Stopped — printer door open";
    case JobStage::stopped:
      return "Stopped at the printer";
    case JobStage::held:
      return "Held in the print queue";
    case JobStage::cancelled:
      return "Cancelled in the print queue";
    case JobStage::failed:
      return "Failed at the printer";
    case JobStage::gone:
      return "Left the print queue";
  }
  // Reached only by a value outside the enumerators. The switch has no default so that a compiler
  // can warn when a new stage lacks its words.
  return "Sent to printer";
}

bool stage_is_final(JobStage stage) {
  return stage == JobStage::printed || stage == JobStage::cancelled || stage == JobStage::failed ||
         stage == JobStage::gone;
}

// Three steps in a fixed order: a job state that is final, then the printer, then the job's own
// stop or hold. A held job on a printer giving "media-empty" is thus out_of_labels, while the same
// job with a null printer is held.
JobStageView job_stage(int job_state, const std::vector<std::string>& job_reasons, const PrinterInfo* printer) {
  switch (job_state) {
    case 0:
      return {JobStage::gone, std::nullopt};
    case ipp_job_completed:
      return {JobStage::printed, std::nullopt};
    case ipp_job_canceled:
      return {JobStage::cancelled, std::nullopt};
    case ipp_job_aborted:
      return {JobStage::failed, keywords_of(job_reasons)};
    default:
      break;
  }
  if (printer != nullptr) {
    for (const auto& [keyword, stage] : reason_stages) {
      const bool given = std::any_of(printer->reasons.begin(), printer->reasons.end(),
                                     [&](const PrinterReason& r) { return r.keyword == keyword && !r.warning; });
      if (given) return {stage, std::nullopt};
    }
    // Tested after the table, so this stage means that no known keyword explains the stop, and the
    // printer's own keywords go along as details.
    if (printer->state == PrinterCondition::stopped) return {JobStage::stopped, printer_keywords(*printer)};
  }
  if (job_state == ipp_job_stopped) return {JobStage::stopped, keywords_of(job_reasons)};
  if (job_state == ipp_job_held) return {JobStage::held, keywords_of(job_reasons)};
  return {JobStage::sent, std::nullopt};
}

void JobFollower::enable(bool on) {
  std::lock_guard lock(m_mutex);
  m_enabled = on;
  if (!on) m_jobs.clear();
}

bool JobFollower::enabled() const {
  std::lock_guard lock(m_mutex);
  return m_enabled;
}

bool JobFollower::follow(FollowedJob job) {
  bool was_idle = false;
  {
    std::lock_guard lock(m_mutex);
    if (!m_enabled || job.cups_id <= 0) return false;
    const bool known =
        std::any_of(m_jobs.begin(), m_jobs.end(), [&](const FollowedJob& j) { return j.cups_id == job.cups_id; });
    // Handing over the same id twice counts as success but keeps one entry, so a job is reported
    // once per look.
    if (known) return true;
    was_idle = m_jobs.empty();
    m_jobs.push_back(std::move(job));
  }
  // Only the first job needs a wake, since the loop polls by itself while the list is not empty.
  // The lock is already released, so the woken loop does not run into it.
  if (was_idle) m_wake.notify_one();
  return true;
}

std::vector<int> JobFollower::followed_ids() const {
  std::lock_guard lock(m_mutex);
  std::vector<int> ids;
  ids.reserve(m_jobs.size());
  for (const auto& j : m_jobs) ids.push_back(j.cups_id);
  return ids;
}

bool JobFollower::idle() const {
  std::lock_guard lock(m_mutex);
  return m_jobs.empty();
}

FollowReport JobFollower::take(const SpoolerView& view) {
  std::vector<PrinterInfo> printers;
  printers.reserve(view.printers.size());
  for (const auto& status : view.printers) {
    PrinterInfo p;
    p.name = status.name;
    apply_status(p, status);
    printers.push_back(std::move(p));
  }
  FollowReport report;
  report.printers = view.printers;
  // Held until the list is replaced below; a job added in between would otherwise be overwritten
  // and lost.
  std::lock_guard lock(m_mutex);
  std::vector<FollowedJob> still;
  for (auto& job : m_jobs) {
    auto info =
        std::find_if(view.jobs.begin(), view.jobs.end(), [&](const IppJobInfo& i) { return i.id == job.cups_id; });
    if (info == view.jobs.end()) {
      // Not asked about in this look (it came after the look began).
      still.push_back(std::move(job));
      continue;
    }
    auto printer =
        std::find_if(printers.begin(), printers.end(), [&](const PrinterInfo& p) { return p.name == job.queue; });
    JobStageView stage = job_stage(info->state, info->reasons, printer == printers.end() ? nullptr : &*printer);
    // Read before the stage is moved into the report. The queue name is copied there, because the
    // job itself may still be moved back into the list.
    const bool done = stage_is_final(stage.stage);
    report.jobs.push_back(JobProgress{job.cups_id, job.queue, std::move(stage)});
    if (!done) still.push_back(std::move(job));
  }
  m_jobs = std::move(still);
  return report;
}

asio::awaitable<void> run_job_follower(std::shared_ptr<JobFollower> follower,
                                       std::shared_ptr<const PrintBackend> backend, FollowTimings timings,
                                       std::function<void(FollowReport)> report) {
  Backoff backoff(timings.backoff_unit, timings.backoff_cap);
  for (;;) {
    if (follower->idle()) {
      // Nothing of ours in any queue: no request until a job is handed over.
      co_await follower->wake().wait();
      // Goes back to the idle check, so a wake that finds the list empty again simply waits once
      // more.
      continue;
    }
    auto view = co_await backend->observe(follower->followed_ids());
    std::chrono::milliseconds delay = timings.poll_interval;
    if (view) {
      if (!backoff.at_start()) logger(log_jobs)->info("following print jobs again");
      backoff.reset();
      report(follower->take(*view));
    } else {
      if (backoff.at_start()) {
        logger(log_jobs)->warn("cannot follow print jobs: {}; trying again with a back-off",
                               log_safe(display_text(view.error())));
      }
      // The back-off can only lengthen the pause: with a poll interval of 1000 ms, a step of 4000
      // ms waits 4000, and a step of 500 ms still waits 1000.
      delay = std::max(delay, backoff.next());
    }
    // With the last job finished there is nothing to pause for; going straight to the wait lets
    // the next job be looked at on arrival instead of after the delay.
    if (follower->idle()) continue;
    co_await sleep_for(delay);
  }
}

}  // namespace agent_core
