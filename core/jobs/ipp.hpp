#pragma once

// The CUPS scheduler spoken to directly over IPP, through libcups. Every call
// here blocks its thread until the scheduler answers or a deadline passes, so
// the print layer runs them on the spooler pool of its own (print.hpp) and
// never on the io threads. Nothing here runs a child process: a job handed
// over is the agent's own request, and nothing is left behind when the agent
// stops.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/jobs/printers.hpp"

namespace agent_core {

// The time limits of spooler calls. A scheduler that hangs (stopped, or busy
// beyond reason) must never hold a thread longer than these.
struct SpoolerTimings {
  // Connecting to the scheduler: its local socket, or the host CUPS_SERVER names.
  std::chrono::milliseconds connect_limit{5000};
  // One request, from its first byte to the end of its answer, a document
  // upload included.
  std::chrono::milliseconds request_limit{30000};
  // The requests of a printer listing: shorter, since the first poll of a
  // store waits for its printer report.
  std::chrono::milliseconds listing_limit{10000};
  // How often a wait on the scheduler looks at its deadline and at a
  // shutdown of the pool.
  std::chrono::milliseconds check_interval{200};
};

// Why a spooler call did not succeed.
struct IppFailure {
  enum class Kind {
    // No connection: the scheduler is stopped, its socket is missing, the
    // connection timed out, or the process ran out of descriptors or memory.
    // Nothing reached the scheduler.
    Unreachable,
    // The request went out (perhaps only partly) and no answer came: a
    // deadline passed or the connection dropped. Whether the scheduler acted
    // on it is not known.
    NoAnswer,
    // The scheduler answered with an error status.
    Refused,
  };
  Kind kind = Kind::Unreachable;
  int status = 0;    // the IPP status code of a Refused answer
  std::string text;  // the scheduler's or the system's message

  // Whether the scheduler could take the same request later: everything but
  // a refusal, and the refusals that say "not now".
  bool transient() const;
};

// The IPP status codes that mean "not now": the scheduler is busy, shutting
// down or short of something.
bool is_transient_ipp_status(int status);

// A queue name the scheduler could hold: 1 to 127 bytes, printable, none of
// the characters CUPS refuses in names (space, '/', '\\', '?', '\'', '"',
// '#'). Anything else cannot name a queue and is never put into a request.
bool is_valid_queue_name(std::string_view name);

// The MIME type a job's document is sent as: "application/pdf" for pdf,
// "application/vnd.cups-raw" (passed to the printer unfiltered) for zpl, epl
// and raw; nothing for any other format (case-sensitive).
std::optional<std::string> document_format_for(std::string_view job_format);

// A job the scheduler created, before any document was sent.
struct CreatedJob {
  int id = 0;
  std::string queue;
  // The wall clock (seconds since the epoch) just before the request went
  // out and just after its answer came: the scheduler's time-at-creation
  // lies between them.
  std::int64_t created_from = 0;
  std::int64_t created_to = 0;
  std::string name;  // job-name
  std::string user;  // requesting-user-name as libcups sends it
};

// What the scheduler says about one job.
struct IppJobInfo {
  int id = 0;
  int state = 0;  // job-state: 3 pending .. 9 completed
  std::vector<std::string> reasons;
  std::string name;
  std::string user;
  std::int64_t created_at = 0;  // time-at-creation
  int documents = 0;            // number-of-documents
};

// One look at the scheduler for the follower: the jobs asked about (a job
// the scheduler no longer knows has job-state 0) and every printer's state.
struct SpoolerView {
  std::vector<IppJobInfo> jobs;
  std::vector<PrinterStatus> printers;
};

// The job states of IPP (job-state).
enum IppJobState : int {
  ipp_job_pending = 3,
  ipp_job_held = 4,
  ipp_job_processing = 5,
  ipp_job_stopped = 6,
  ipp_job_canceled = 7,
  ipp_job_aborted = 8,
  ipp_job_completed = 9,
};

// One connection to the scheduler with a deadline per request. Not shared
// between threads.
class IppConnection {
 public:
  // Connects to the scheduler libcups would use (CUPS_SERVER, client.conf,
  // the local socket). `cancelled`, when given, ends every wait of this
  // connection early once it turns true.
  static std::expected<IppConnection, IppFailure> open(const SpoolerTimings& timings,
                                                       const std::atomic<bool>* cancelled = nullptr);
  ~IppConnection();
  IppConnection(IppConnection&& other) noexcept;
  IppConnection& operator=(IppConnection&&) = delete;
  IppConnection(const IppConnection&) = delete;
  IppConnection& operator=(const IppConnection&) = delete;

  // The spooler's default destination the way lp finds it: LPDEST, PRINTER,
  // the user's lpoptions, then the scheduler's default. Nothing when there
  // is none.
  std::expected<std::optional<std::string>, IppFailure> default_destination();

  // Every printer and class the scheduler knows, in its order, with its
  // state: one CUPS-Get-Printers.
  std::expected<std::vector<PrinterStatus>, IppFailure> printers();

  // The jobs not yet completed on every queue (Get-Jobs, which-jobs
  // not-completed): id, job-state and job-state-reasons, nothing else.
  std::expected<std::vector<IppJobInfo>, IppFailure> unfinished_jobs();

  // The jobs that have finished (Get-Jobs, which-jobs completed: stopped,
  // cancelled, aborted or completed) with a job id of `first_id` or more:
  // id, job-state and job-state-reasons. One request for every job that left
  // the list above since the last look, where Get-Job-Attributes would take
  // one each.
  std::expected<std::vector<IppJobInfo>, IppFailure> finished_jobs(int first_id);

  // Create-Job on `queue`: job-name `title`, `copies` when 2 or more.
  std::expected<CreatedJob, IppFailure> create_job(const std::string& queue, const std::string& title,
                                                   std::uint32_t copies);

  // Send-Document with the whole document as the job's last document.
  std::expected<void, IppFailure> send_document(const CreatedJob& job, const std::string& mime_type,
                                                std::span<const std::uint8_t> document);

  // Get-Job-Attributes; a job the scheduler does not know is Refused with
  // the status client-error-not-found.
  std::expected<IppJobInfo, IppFailure> job_info(int job_id);

  // Cancel-Job.
  std::expected<void, IppFailure> cancel_job(int job_id);

  struct Context;

 private:
  explicit IppConnection(Context* context) : m_context(context) {}
  // Get-Jobs with `which` ("not-completed" or "completed"), from `first_id`
  // on when it is above 0.
  std::expected<std::vector<IppJobInfo>, IppFailure> job_listing(const char* which, int first_id);
  Context* m_context = nullptr;
};

// The IPP status code of client-error-not-found.
int ipp_status_not_found();

}  // namespace agent_core
