/*
 * Talks IPP to the CUPS scheduler over a single libcups connection and turns its answers into
 * plain structs or an IppFailure. Most operations build a request and pass it to Context::call(),
 * which sends it, frees it and tells a refusal from a missing answer; default_destination() lets
 * libcups do the asking and sorts the outcome itself. Printing takes two steps in order:
 * create_job(), then send_document() with the CreatedJob it returned. The deadline and the
 * timed-out flag live in the shared Context and restart with each request, so a connection carries
 * one request at a time.
 */
#include "core/jobs/ipp.hpp"

#include <cups/cups.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "core/text.hpp"

namespace agent_core {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Wall time for the bracket around a job's creation. Deadlines use the steady clock instead, which
// a change of the system time cannot move.
std::int64_t wall_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The printer URI libcups itself builds for a local queue. Classes answer
// under /printers/ as well.
std::string printer_uri(const std::string& queue) {
  // Large enough for a name that passes is_valid_queue_name(): 127 bytes, each percent-encoded as
  // three characters, make 381 plus the short prefix.
  char uri[1024];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/printers/%s",
                   queue.c_str());
  return uri;
}

std::string job_uri(int job_id) {
  char uri[1024];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/jobs/%d", job_id);
  return uri;
}

// Copies the first value, so the text outlives the response. A missing attribute and one without
// text both come back as an empty string.
std::string attribute_text(ipp_t* response, const char* name, ipp_tag_t tag) {
  ipp_attribute_t* a = ippFindAttribute(response, name, tag);
  if (a == nullptr) return {};
  const char* s = ippGetString(a, 0, nullptr);
  return s == nullptr ? std::string() : std::string(s);
}

int attribute_int(ipp_t* response, const char* name, ipp_tag_t tag, int fallback) {
  ipp_attribute_t* a = ippFindAttribute(response, name, tag);
  return a == nullptr ? fallback : ippGetInteger(a, 0);
}

// Walks the groups of `tag` in an answer that lists several objects (one
// group per printer or job): `take(name, attribute)` for each attribute of a
// group, `end()` after each group.
template <class Take, class End>
void walk_groups(ipp_t* response, ipp_tag_t tag, Take take, End end) {
  bool inside = false;
  for (ipp_attribute_t* a = ippFirstAttribute(response); a != nullptr; a = ippNextAttribute(response)) {
    const char* n = ippGetName(a);
    // libcups puts a nameless attribute between neighbouring groups, even of the same tag, and
    // that is what separates two printers or jobs. For A, separator, B, `end` runs once at the
    // separator and once after the loop; `inside` keeps it from running for an empty stretch.
    if (ippGetGroupTag(a) != tag || n == nullptr) {
      if (inside) end();
      inside = false;
      continue;
    }
    inside = true;
    take(std::string_view(n), a);
  }
  // The last group may have no separator behind it, so without this its object would be lost.
  if (inside) end();
}

std::vector<std::string> strings_of(ipp_attribute_t* a) {
  std::vector<std::string> values;
  for (int i = 0; i < ippGetCount(a); ++i) {
    if (const char* v = ippGetString(a, i, nullptr)) values.emplace_back(v);
  }
  return values;
}

// A listing the scheduler answers with not-found has nothing in it.
template <class T>
bool empty_listing(const std::expected<T, IppFailure>& response) {
  return !response && response.error().kind == IppFailure::Kind::Refused &&
         response.error().status == IPP_STATUS_ERROR_NOT_FOUND;
}

// Sole owner of an answer. Copying is off because two owners would delete the same response twice;
// strings and attributes read from it are valid only while it lives.
struct IppResponse {
  explicit IppResponse(ipp_t* r) : p(r) {}
  ~IppResponse() {
    if (p != nullptr) ippDelete(p);
  }
  IppResponse(const IppResponse&) = delete;
  IppResponse& operator=(const IppResponse&) = delete;
  ipp_t* p;
};

}  // namespace

bool is_transient_ipp_status(int status) {
  return status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE || status == IPP_STATUS_ERROR_BUSY ||
         status == IPP_STATUS_ERROR_TEMPORARY;
}

// Failing to reach the scheduler or to get its answer is always worth another try; a refusal is so
// only for the statuses that mean "later".
bool IppFailure::transient() const { return kind != Kind::Refused || is_transient_ipp_status(status); }

int ipp_status_not_found() { return IPP_STATUS_ERROR_NOT_FOUND; }

bool is_valid_queue_name(std::string_view name) {
  if (name.empty() || name.size() > 127) return false;
  for (unsigned char c : name) {
    // The byte is unsigned so that UTF-8 names pass: "é" is 0xC3 0xA9, which as signed char would
    // be negative and count as a control character. Slash, question mark and hash would change the
    // meaning of the printer URI.
    if (c <= ' ' || c == 0x7f || c == '/' || c == '\\' || c == '?' || c == '\'' || c == '"' || c == '#') return false;
  }
  return true;
}

// The match is exact and case-sensitive, so "PDF" gives nothing. The raw type makes CUPS pass the
// bytes to the printer without filtering them, as printer languages need.
std::optional<std::string> document_format_for(std::string_view job_format) {
  if (job_format == "pdf") return std::string("application/pdf");
  if (job_format == "zpl" || job_format == "epl" || job_format == "raw") return std::string("application/vnd.cups-raw");
  return std::nullopt;
}

// One connection and the deadline of the request under way. libcups calls
// `still_waiting` whenever a wait on the socket has gone check_interval
// without progress; answering 0 makes the wait fail, which ends the request.
struct IppConnection::Context {
  http_t* http = nullptr;
  SpoolerTimings timings;
  const std::atomic<bool>* cancelled = nullptr;
  SteadyClock::time_point deadline{};
  bool timed_out = false;

  static int still_waiting(http_t*, void* data) {
    auto* self = static_cast<Context*>(data);
    if ((self->cancelled != nullptr && self->cancelled->load()) || SteadyClock::now() >= self->deadline) {
      // Set for a stop of the agent as well as for a passed deadline; no_answer() looks at the
      // cancel flag again to choose the words.
      self->timed_out = true;
      return 0;
    }
    return 1;
  }

  // Must run before each request: an old deadline would end the new one at its first wait, and an
  // old timed_out would give a later failure the wrong cause.
  void start_request() {
    deadline = SteadyClock::now() + timings.request_limit;
    timed_out = false;
  }

  IppFailure no_answer() const {
    std::string why;
    // Comes first because ending the wait makes the libcups call fail too, and its own error would
    // hide the real reason.
    if (timed_out) {
      why =
          cancelled != nullptr && cancelled->load() ? "the agent is stopping" : "the scheduler did not answer in time";
    } else {
      const int err = httpError(http);
      why = err != 0 ? system_error_text(err) : std::string(cupsLastErrorString());
    }
    return IppFailure{IppFailure::Kind::NoAnswer, 0, "no answer from the CUPS scheduler (" + why + ")"};
  }

  // Sends `request` (taking it over) with an optional body and reads the
  // answer. A refusal carries the scheduler's status and message.
  std::expected<std::unique_ptr<IppResponse>, IppFailure> call(ipp_t* request,
                                                               std::span<const std::uint8_t> body = {}) {
    start_request();
    // Announced to the server as the length of the whole message, so the loop below has to write
    // exactly body.size() bytes: 200 bytes of IPP and a document of 100000 are announced as
    // 100200.
    const std::size_t length = ippLength(request) + body.size();
    const http_status_t sent = cupsSendRequest(http, request, "/", length);
    if (sent != HTTP_STATUS_CONTINUE) {
      // Neither cupsSendRequest nor cupsGetResponse frees the request, unlike cupsDoRequest, so
      // each way out of this method deletes it.
      ippDelete(request);
      return std::unexpected(no_answer());
    }
    constexpr std::size_t chunk = std::size_t{64} * 1024;
    // A document of 150000 bytes goes out as 65536, 65536 and 18928. An empty body skips the loop,
    // which is how the requests without a document pass through.
    for (std::size_t at = 0; at < body.size(); at += chunk) {
      const std::size_t n = std::min(chunk, body.size() - at);
      if (cupsWriteRequestData(http, reinterpret_cast<const char*>(body.data() + at), n) != HTTP_STATUS_CONTINUE) {
        ippDelete(request);
        return std::unexpected(no_answer());
      }
    }
    ipp_t* response = cupsGetResponse(http, "/");
    ippDelete(request);
    if (response == nullptr) {
      // libcups makes up a status when the answer was no IPP at all; only
      // an IPP answer is the scheduler's word.
      const ipp_status_t last = cupsLastError();
      // Each test rules out a case in which the scheduler did not speak: a wait that was ended, a
      // status that is no error, a broken HTTP exchange, a socket error. The internal error is
      // left out because libcups also sets it for failures of its own.
      if (!timed_out && last >= IPP_STATUS_ERROR_BAD_REQUEST && httpGetStatus(http) != HTTP_STATUS_ERROR &&
          httpError(http) == 0 && last != IPP_STATUS_ERROR_INTERNAL) {
        return std::unexpected(
            IppFailure{IppFailure::Kind::Refused, static_cast<int>(last), std::string(cupsLastErrorString())});
      }
      return std::unexpected(no_answer());
    }
    // Owned before the status is looked at, so the refusal below frees the answer as well.
    auto owned = std::make_unique<IppResponse>(response);
    const int status = ippGetStatusCode(response);
    // Lower codes count as success, among them the one saying that some attributes were ignored.
    if (status >= IPP_STATUS_ERROR_BAD_REQUEST) {
      return std::unexpected(IppFailure{IppFailure::Kind::Refused, status, std::string(cupsLastErrorString())});
    }
    return owned;
  }
};

std::expected<IppConnection, IppFailure> IppConnection::open(const SpoolerTimings& timings,
                                                             const std::atomic<bool>* cancelled) {
  // libcups remembers the server per thread; a CUPS_SERVER changed since
  // (a test's private spooler, a service started with another one) counts.
  thread_local std::string server_env;
  const char* env = std::getenv("CUPS_SERVER");
  // An unset variable and an empty one compare equal. The reset has to come before cupsServer()
  // below, which then works out the server afresh.
  if ((env == nullptr ? std::string() : std::string(env)) != server_env) {
    server_env = env == nullptr ? std::string() : std::string(env);
    cupsSetServer(nullptr);
  }
  // On the heap because libcups keeps a raw pointer to it for still_waiting(); the address must
  // stay the same when the IppConnection is moved.
  auto context = std::make_unique<Context>();
  context->timings = timings;
  context->cancelled = cancelled;
  // Cleared so that a leftover from some earlier call is not reported as the reason for a failed
  // connection.
  errno = 0;
  // The last argument, libcups' own cancel flag, is null: connecting is bounded by connect_limit
  // alone, and `cancelled` counts from the first request on.
  context->http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                               static_cast<int>(timings.connect_limit.count()), nullptr);
  if (context->http == nullptr) {
    // Saved at once, since building the message may itself change errno.
    const int err = errno;
    std::string why = err != 0 ? system_error_text(err) : std::string("no connection");
    return std::unexpected(
        IppFailure{IppFailure::Kind::Unreachable, 0, "cannot reach the CUPS scheduler (" + why + ")"});
  }
  // libcups takes seconds: 250 ms become 0.25, and anything under 10 ms is raised to 0.01. The
  // interval also sets how late a silent scheduler is noticed, up to about one interval past the
  // deadline.
  const double seconds = std::max(0.01, static_cast<double>(timings.check_interval.count()) / 1000.0);
  httpSetTimeout(context->http, seconds, &Context::still_waiting, context.get());
  // From here the IppConnection owns the context and deletes it in its destructor.
  return IppConnection(context.release());
}

IppConnection::~IppConnection() {
  if (m_context == nullptr) return;
  // Closed before the context is deleted, because the connection still refers to it through the
  // timeout callback.
  if (m_context->http != nullptr) httpClose(m_context->http);
  delete m_context;
}

// Leaves the source with a null context, which its destructor skips, so the connection is closed
// once. A moved-from object must not be used for requests.
IppConnection::IppConnection(IppConnection&& other) noexcept : m_context(std::exchange(other.m_context, nullptr)) {}

// Three outcomes: a name, an empty optional when there is no default printer, and a failure when
// the scheduler could not be asked.
std::expected<std::optional<std::string>, IppFailure> IppConnection::default_destination() {
  // This one bypasses call(), so it has to start its own deadline.
  m_context->start_request();
  cups_dest_t* dest = cupsGetNamedDest(m_context->http, nullptr, nullptr);
  if (dest != nullptr) {
    std::string name = dest->name;
    cupsFreeDests(1, dest);
    return std::optional<std::string>(std::move(name));
  }
  // A null destination means either "no default" or "no answer", and only the error state left
  // behind tells them apart.
  const ipp_status_t last = cupsLastError();
  if (m_context->timed_out || httpError(m_context->http) != 0 || last == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE ||
      last == IPP_STATUS_ERROR_INTERNAL) {
    return std::unexpected(m_context->no_answer());
  }
  return std::optional<std::string>();
}

std::expected<std::vector<PrinterStatus>, IppFailure> IppConnection::printers() {
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  static const char* const wanted[] = {"printer-name", "printer-type", "printer-state", "printer-state-reasons",
                                       "printer-is-accepting-jobs"};
  // The count must match the array above: a smaller one drops attributes from the request, a
  // larger one reads past its end.
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 5, nullptr, wanted);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  auto response = m_context->call(request);
  std::vector<PrinterStatus> printers;
  // No printers at all is an empty list, not a failure.
  if (empty_listing(response)) return printers;
  if (!response) return std::unexpected(std::move(response.error()));
  PrinterStatus current;
  walk_groups((*response)->p, IPP_TAG_PRINTER,
              [&](std::string_view n, ipp_attribute_t* a) {
                // The value type is checked before reading, so an attribute of an unexpected type
                // is passed over and the field keeps its default.
                if (n == "printer-name" && ippGetValueTag(a) == IPP_TAG_NAME) {
                  if (const char* v = ippGetString(a, 0, nullptr)) current.name = v;
                } else if (n == "printer-state" && ippGetValueTag(a) == IPP_TAG_ENUM) {
                  current.state = ippGetInteger(a, 0);
                } else if (n == "printer-is-accepting-jobs" && ippGetValueTag(a) == IPP_TAG_BOOLEAN) {
                  current.accepting = ippGetBoolean(a, 0) != 0;
                } else if (n == "printer-state-reasons") {
                  current.reasons = strings_of(a);
                }
              },
              [&] {
                // A printer without a name cannot be asked for anything.
                if (!current.name.empty()) printers.push_back(std::move(current));
                // All groups share this one object; without the reset, a printer that omits an
                // attribute would show the value of the printer before it.
                current = PrinterStatus{};
              });
  return printers;
}

std::expected<std::vector<IppJobInfo>, IppFailure> IppConnection::unfinished_jobs() {
  return job_listing("not-completed", 0);
}

std::expected<std::vector<IppJobInfo>, IppFailure> IppConnection::finished_jobs(int first_id) {
  return job_listing("completed", first_id);
}

std::expected<std::vector<IppJobInfo>, IppFailure> IppConnection::job_listing(const char* which, int first_id) {
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
  // Names the scheduler rather than a queue, so the listing covers the jobs of every queue.
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, which);
  // Zero, as unfinished_jobs() passes, means no lower bound. With 120, the scheduler leaves out
  // job 119 and those before it.
  if (first_id > 0) ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "first-job-id", first_id);
  static const char* const wanted[] = {"job-id", "job-state", "job-state-reasons"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr, wanted);
  auto response = m_context->call(request);
  std::vector<IppJobInfo> jobs;
  if (empty_listing(response)) return jobs;
  if (!response) return std::unexpected(std::move(response.error()));
  IppJobInfo current;
  walk_groups((*response)->p, IPP_TAG_JOB,
              [&](std::string_view n, ipp_attribute_t* a) {
                if (n == "job-id" && ippGetValueTag(a) == IPP_TAG_INTEGER) {
                  current.id = ippGetInteger(a, 0);
                } else if (n == "job-state" && ippGetValueTag(a) == IPP_TAG_ENUM) {
                  current.state = ippGetInteger(a, 0);
                } else if (n == "job-state-reasons") {
                  current.reasons = strings_of(a);
                }
              },
              [&] {
                // Job ids start at 1, so an id still at or below zero means the group had no
                // usable one, and nothing could be matched to it.
                if (current.id > 0) jobs.push_back(std::move(current));
                current = IppJobInfo{};
              });
  return jobs;
}

std::expected<CreatedJob, IppFailure> IppConnection::create_job(const std::string& queue, const std::string& title,
                                                                std::uint32_t copies) {
  CreatedJob job;
  job.queue = queue;
  job.name = title;
  // Queue and user are kept in the result because send_document() must name the same ones again.
  job.user = cupsUser();
  ipp_t* request = ippNewRequest(IPP_OP_CREATE_JOB);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer_uri(queue).c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, job.user.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title.c_str());
  // Zero and one both leave the attribute out, so the queue's own default applies.
  if (copies >= 2) ippAddInteger(request, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", static_cast<int>(copies));
  // Together with created_to this brackets the request: a job made by it should carry a creation
  // time between the two, both ends included, as long as the clock is not changed meanwhile.
  job.created_from = wall_seconds();
  auto response = m_context->call(request);
  job.created_to = wall_seconds();
  if (!response) return std::unexpected(std::move(response.error()));
  job.id = attribute_int((*response)->p, "job-id", IPP_TAG_INTEGER, 0);
  // A missing job-id arrives here as the fallback 0. The internal status chosen is not among the
  // transient ones, so transient() is false for this failure.
  if (job.id <= 0) {
    return std::unexpected(IppFailure{IppFailure::Kind::Refused, IPP_STATUS_ERROR_INTERNAL,
                                      "the CUPS scheduler created a job without a job id"});
  }
  return job;
}

std::expected<void, IppFailure> IppConnection::send_document(const CreatedJob& job, const std::string& mime_type,
                                                             std::span<const std::uint8_t> document) {
  ipp_t* request = ippNewRequest(IPP_OP_SEND_DOCUMENT);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer_uri(job.queue).c_str());
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job.id);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, job.user.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, mime_type.c_str());
  // Closes the job. Without it the scheduler would keep waiting for further documents; as it is,
  // each job takes exactly one.
  ippAddBoolean(request, IPP_TAG_OPERATION, "last-document", 1);
  auto response = m_context->call(request, document);
  if (!response) return std::unexpected(std::move(response.error()));
  return {};
}

std::expected<IppJobInfo, IppFailure> IppConnection::job_info(int job_id) {
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, job_uri(job_id).c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  static const char* const wanted[] = {"job-state",        "job-state-reasons",         "job-name",
                                       "time-at-creation", "job-originating-user-name", "number-of-documents"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 6, nullptr, wanted);
  auto response = m_context->call(request);
  if (!response) return std::unexpected(std::move(response.error()));
  ipp_t* r = (*response)->p;
  IppJobInfo info;
  // Taken from the argument, as the request does not ask for the id.
  info.id = job_id;
  // A missing state becomes 0, the value job_stage() reads as a job the scheduler no longer knows.
  info.state = attribute_int(r, "job-state", IPP_TAG_ENUM, 0);
  if (ipp_attribute_t* a = ippFindAttribute(r, "job-state-reasons", IPP_TAG_KEYWORD)) info.reasons = strings_of(a);
  info.name = attribute_text(r, "job-name", IPP_TAG_NAME);
  info.user = attribute_text(r, "job-originating-user-name", IPP_TAG_NAME);
  info.created_at = attribute_int(r, "time-at-creation", IPP_TAG_INTEGER, 0);
  info.documents = attribute_int(r, "number-of-documents", IPP_TAG_INTEGER, 0);
  return info;
}

// A job that has already finished cannot be cancelled; the scheduler's answer then comes back as a
// Refused failure, not as success.
std::expected<void, IppFailure> IppConnection::cancel_job(int job_id) {
  ipp_t* request = ippNewRequest(IPP_OP_CANCEL_JOB);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, job_uri(job_id).c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  auto response = m_context->call(request);
  if (!response) return std::unexpected(std::move(response.error()));
  return {};
}

}  // namespace agent_core
