#include "core/jobs/print.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/jobs/test_page.hpp"
#include "core/runtime/offload.hpp"

namespace agent_core {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

PrintError other(std::string message) { return PrintError{PrintError::Other{std::move(message)}}; }

PrintError unavailable(std::string detail) { return PrintError{PrintError::PrintSystemUnavailable{std::move(detail)}}; }

// bench_intake --sweep on a two-core machine shared with other builds (10
// stores x 50 jobs, release build; per job against the best of 1, 2, 4 and 8
// bare lp loops in parallel, 38.6 ms): pools of 1, 2, 4, 8 and 16 threads
// took 34.9, 27.9, 34.0, 29.9 and 18.7 ms. The scheduler takes requests one
// by one, but overlapping their round trips pays; a frozen scheduler holds at
// most this many threads, each until its deadline.
constexpr std::size_t spooler_threads = 8;

// The spooler threads of one io_context, shared by every store. A service of
// the context, so they end with it: on shutdown every wait on the scheduler
// is cut short and the pool is joined before the context goes.
class SpoolerPool final : public asio::execution_context::service {
 public:
  using key_type = SpoolerPool;
  static inline asio::execution_context::id id;

  explicit SpoolerPool(asio::execution_context& context) : service(context) {}

  asio::thread_pool::executor_type executor() {
    std::lock_guard lock(m_mutex);
    if (!m_pool) m_pool = std::make_unique<asio::thread_pool>(m_threads);
    return m_pool->get_executor();
  }

  void resize(std::size_t threads) {
    std::unique_ptr<asio::thread_pool> old;
    {
      std::lock_guard lock(m_mutex);
      m_threads = std::max<std::size_t>(1, threads);
      old = std::move(m_pool);
    }
    // The calls already queued on the old pool still run to their end.
    if (old) old->join();
  }

  std::size_t threads() {
    std::lock_guard lock(m_mutex);
    return m_threads;
  }

  const std::atomic<bool>* cancelled() const { return &m_cancelled; }

 private:
  void shutdown() override {
    m_cancelled.store(true);
    std::unique_ptr<asio::thread_pool> pool;
    {
      std::lock_guard lock(m_mutex);
      pool = std::move(m_pool);
    }
    if (pool) pool->join();
  }

  std::mutex m_mutex;  // guards m_pool and m_threads
  std::unique_ptr<asio::thread_pool> m_pool;
  std::size_t m_threads = spooler_threads;
  std::atomic<bool> m_cancelled{false};
};

asio::awaitable<SpoolerPool*> spooler_pool() {
  auto executor = co_await asio::this_coro::executor;
  co_return &asio::use_service<SpoolerPool>(asio::query(executor, asio::execution::context));
}

PrintError from_failure(const IppFailure& f) {
  if (f.transient()) return unavailable(f.text);
  return other("the spooler refused the job: " + f.text);
}

bool says_missing(const IppFailure& f) {
  if (f.kind != IppFailure::Kind::Refused) return false;
  if (f.status == ipp_status_not_found()) return true;
  // Some schedulers answer an unknown queue with client-error-bad-request.
  return f.status == 0x0400 && f.text.find("does not exist") != std::string::npos;
}

}  // namespace

std::string display_text(const PrintError& error) {
  return std::visit(
      Overloaded{
          [](const PrintError::PrinterNotFound& e) { return "printer not found: " + e.name; },
          [](const PrintError::NoPrinter&) { return std::string("no printer available"); },
          [](const PrintError::UnsupportedFormat& e) { return "unsupported job format: " + e.format; },
          [](const PrintError::InvalidDocument& e) { return "invalid document: " + e.text; },
          [](const PrintError::Other& e) { return e.message; },
          [](const PrintError::PrintSystemUnavailable& e) { return "print system unavailable: " + e.detail; },
      },
      error.kind);
}

bool is_print_system_unavailable(const PrintError& error) {
  return std::holds_alternative<PrintError::PrintSystemUnavailable>(error.kind);
}

HandOverResult hand_over_blocking(std::span<const std::uint8_t> document, const std::string& mime_type,
                                  const PrintRequest& request, const HandOverHook& hook, const SpoolerTimings& timings,
                                  const std::atomic<bool>* cancelled) {
  // Once the hook has accepted the job, a record of it exists: from then on
  // any failure of ours leaves the hand-over in doubt rather than failed.
  std::optional<CreatedJob> recorded;
  try {
    if (cancelled != nullptr && cancelled->load()) return unavailable("the agent is stopping");
    auto connection = IppConnection::open(timings, cancelled);
    if (!connection) return unavailable(connection.error().text);

    std::string queue;
    if (request.printer) {
      // A name no queue can have never goes into a request.
      if (!is_valid_queue_name(*request.printer)) return PrintError{PrintError::PrinterNotFound{*request.printer}};
      queue = *request.printer;
    } else {
      auto found = connection->default_destination();
      if (!found) return unavailable(found.error().text);
      const std::optional<std::string>& name = *found;
      if (!name) return PrintError{PrintError::NoPrinter{}};
      queue = *name;
    }

    auto created = connection->create_job(queue, request.title, request.copies);
    if (!created) {
      if (says_missing(created.error())) return PrintError{PrintError::PrinterNotFound{request.printer.value_or("")}};
      return from_failure(created.error());
    }
    if (hook) {
      auto kept = hook(*created);
      if (!kept) {
        // The job has no document and never prints; cancelling it only
        // spares the queue an empty entry until the scheduler drops it.
        (void)connection->cancel_job(created->id);
        return unavailable(kept.error());
      }
    }
    recorded = *created;

    auto sent = connection->send_document(*created, mime_type, document);
    if (sent) return HandedOver{std::move(*created)};
    const IppFailure& f = sent.error();
    if (f.kind != IppFailure::Kind::Refused) return HandOverInDoubt{std::move(*created), f.text};
    // The scheduler answered: it did not take the document, so the job stays
    // empty. It is cancelled so it does not linger.
    (void)connection->cancel_job(created->id);
    if (f.transient()) return unavailable(f.text);
    return other("the spooler refused the document: " + f.text);
  } catch (const std::bad_alloc&) {
    if (recorded) return HandOverInDoubt{std::move(*recorded), "out of memory"};
    return unavailable("out of memory");
  } catch (const std::exception& e) {
    if (recorded) return HandOverInDoubt{std::move(*recorded), e.what()};
    return unavailable(e.what());
  }
}

// How a job created by a hand-over looks to the scheduler afterwards, as
// observed on CUPS 2.4 (a private cupsd, Get-Job-Attributes):
//
//  - Create-Job answered, no document sent yet: job-state pending-held (4),
//    job-state-reasons job-incoming, number-of-documents 0. Other jobs of
//    the queue print past it.
//  - The connection dropped in the middle of Send-Document (the client
//    killed, or its deadline passed and it hung up): the same as above; the
//    part of the document that arrived is thrown away.
//  - Left like that for MultipleOperationTimeout (900 s by default): job-state
//    aborted (8), processing-to-stop-point, still no document.
//  - Send-Document complete: number-of-documents 1, then processing (5) and
//    completed (9).
//  - With PreserveJobHistory No (Debian's cupsd.conf ships Yes) a job is
//    forgotten moments after it completes: client-error-not-found.
//
// Hence the table:
//  - not found, or a job whose name, owner or creation time differs from the
//    record (a spool reset that reuses the id): Unknown;
//  - one document or more, in any state: HandedOver (a job cancelled or
//    aborted by someone after it got its document was handed over all the
//    same, as lp's success would have said);
//  - no document, still pending, held or processing: it may be a document
//    still arriving on the dead connection, so it is cancelled first and
//    asked again; cancelled or aborted then (or forgotten at once, as a
//    scheduler without history does with a cancelled job): NotHandedOver;
//    completed (the document won the race): HandedOver; cancelled with a
//    document (it arrived just before our cancel, which may have come too
//    late for the printer): Unknown;
//  - no document, cancelled, aborted or completed: NotHandedOver.
std::expected<Settlement, PrintError> settle_blocking(const CreatedJob& job, const SpoolerTimings& timings,
                                                      const std::atomic<bool>* cancelled) {
  if (cancelled != nullptr && cancelled->load()) return std::unexpected(unavailable("the agent is stopping"));
  auto connection = IppConnection::open(timings, cancelled);
  if (!connection) return std::unexpected(unavailable(connection.error().text));

  const auto ask = [&]() -> std::expected<std::optional<IppJobInfo>, PrintError> {
    auto info = connection->job_info(job.id);
    if (info) return std::optional<IppJobInfo>(std::move(*info));
    const IppFailure& f = info.error();
    if (f.kind == IppFailure::Kind::Refused && !f.transient()) return std::optional<IppJobInfo>();
    return std::unexpected(unavailable(f.text));
  };
  auto info = ask();
  if (!info) return std::unexpected(std::move(info.error()));
  // CUPS counts time-at-creation in whole seconds; allow one either side.
  const auto same_job = [&](const IppJobInfo& i) {
    return i.name == job.name && i.user == job.user && i.created_at >= job.created_from - 1 &&
           i.created_at <= job.created_to + 1;
  };
  const std::optional<IppJobInfo>& first = *info;
  if (!first || !same_job(*first)) return Settlement::Unknown;
  const IppJobInfo& now = *first;
  if (now.documents > 0) return Settlement::HandedOver;
  if (now.state == ipp_job_canceled || now.state == ipp_job_aborted || now.state == ipp_job_completed) {
    return Settlement::NotHandedOver;
  }

  auto cancel = connection->cancel_job(job.id);
  if (!cancel && cancel.error().transient()) return std::unexpected(unavailable(cancel.error().text));
  auto after = ask();
  if (!after) return std::unexpected(std::move(after.error()));
  const std::optional<IppJobInfo>& second = *after;
  // Without a job history the scheduler forgets a job the moment it is
  // cancelled: gone right after our own cancel is cancelled.
  if (!second && cancel) return Settlement::NotHandedOver;
  if (!second || !same_job(*second)) return Settlement::Unknown;
  if (second->state == ipp_job_completed) return Settlement::HandedOver;
  // The document arrived between the two questions (a request that sat whole
  // in the socket of a scheduler that was frozen): our cancel may have come
  // too late to keep the label from the printer, and printing it again could
  // make a second one.
  if (second->documents > 0) return Settlement::Unknown;
  if (second->state == ipp_job_canceled || second->state == ipp_job_aborted) return Settlement::NotHandedOver;
  return std::unexpected(unavailable("the CUPS scheduler did not cancel job " + std::to_string(job.id) + " yet"));
}

std::expected<std::vector<PrinterInfo>, PrintError> list_printers_blocking(const SpoolerTimings& timings,
                                                                           const std::atomic<bool>* cancelled) {
  SpoolerTimings listing = timings;
  listing.request_limit = timings.listing_limit;
  auto connection = IppConnection::open(listing, cancelled);
  if (!connection) return std::unexpected(unavailable(connection.error().text));
  auto printers = connection->printers();
  if (!printers) return std::unexpected(from_failure(printers.error()));
  auto default_name = connection->default_destination();
  if (!default_name) return std::unexpected(from_failure(default_name.error()));
  return printer_list(*printers, *default_name);
}

std::expected<SpoolerView, PrintError> observe_blocking(const std::vector<int>& cups_ids, const SpoolerTimings& timings,
                                                        const std::atomic<bool>* cancelled) {
  // A look at the scheduler is cut short like a listing: the follower asks
  // again soon anyway.
  SpoolerTimings looking = timings;
  looking.request_limit = timings.listing_limit;
  auto connection = IppConnection::open(looking, cancelled);
  if (!connection) return std::unexpected(unavailable(connection.error().text));
  SpoolerView view;
  auto unfinished = connection->unfinished_jobs();
  if (!unfinished) return std::unexpected(from_failure(unfinished.error()));
  auto in = [](const std::vector<IppJobInfo>& jobs, int id) {
    return std::find_if(jobs.begin(), jobs.end(), [&](const IppJobInfo& j) { return j.id == id; });
  };
  // The jobs that finished since the last look, all in one listing.
  int first_left = 0;
  for (int id : cups_ids) {
    if (in(*unfinished, id) == unfinished->end() && (first_left == 0 || id < first_left)) first_left = id;
  }
  std::vector<IppJobInfo> finished;
  if (first_left > 0) {
    auto listed = connection->finished_jobs(first_left);
    if (!listed) return std::unexpected(from_failure(listed.error()));
    finished = std::move(*listed);
  }
  for (int id : cups_ids) {
    if (auto found = in(*unfinished, id); found != unfinished->end()) {
      view.jobs.push_back(*found);
      continue;
    }
    if (auto found = in(finished, id); found != finished.end()) {
      view.jobs.push_back(*found);
      continue;
    }
    // In neither listing: forgotten, or back in the queue since (a restarted
    // job). Its own record says which.
    auto info = connection->job_info(id);
    if (info) {
      view.jobs.push_back(std::move(*info));
    } else if (info.error().kind == IppFailure::Kind::Refused && !info.error().transient()) {
      IppJobInfo unknown;
      unknown.id = id;
      view.jobs.push_back(std::move(unknown));
    } else {
      return std::unexpected(from_failure(info.error()));
    }
  }
  auto printers = connection->printers();
  if (!printers) return std::unexpected(from_failure(printers.error()));
  view.printers = std::move(*printers);
  return view;
}

asio::awaitable<std::expected<SpoolerView, PrintError>> PrintBackend::observe(std::vector<int>) const {
  co_return std::unexpected(PrintError{PrintError::Other{"this print layer cannot follow jobs"}});
}

asio::awaitable<std::expected<SpoolerView, PrintError>> CupsBackend::observe(std::vector<int> cups_ids) const {
  SpoolerPool* pool = co_await spooler_pool();
  const SpoolerTimings timings = m_timings;
  const std::atomic<bool>* cancelled = pool->cancelled();
  auto call = [cups_ids = std::move(cups_ids), timings, cancelled] {
    return observe_blocking(cups_ids, timings, cancelled);
  };
  auto seen = co_await run_on(pool->executor(), std::move(call));
  if (!seen) co_return std::unexpected(unavailable(seen.error()));
  co_return std::move(*seen);
}

asio::awaitable<std::expected<std::vector<PrinterInfo>, PrintError>> CupsBackend::list_printers() const {
  SpoolerPool* pool = co_await spooler_pool();
  const SpoolerTimings timings = m_timings;
  const std::atomic<bool>* cancelled = pool->cancelled();
  auto call = [timings, cancelled] { return list_printers_blocking(timings, cancelled); };
  auto listed = co_await run_on(pool->executor(), std::move(call));
  if (!listed) co_return std::unexpected(unavailable(listed.error()));
  co_return std::move(*listed);
}

asio::awaitable<HandOverResult> CupsBackend::hand_over(std::span<const std::uint8_t> document, std::string mime_type,
                                                       PrintRequest request, HandOverHook hook) const {
  SpoolerPool* pool = co_await spooler_pool();
  const SpoolerTimings timings = m_timings;
  const std::atomic<bool>* cancelled = pool->cancelled();
  auto call = [document, mime_type = std::move(mime_type), request = std::move(request), hook = std::move(hook),
               timings,
               cancelled] { return hand_over_blocking(document, mime_type, request, hook, timings, cancelled); };
  auto result = co_await run_on(pool->executor(), std::move(call));
  // hand_over_blocking catches what it throws; only a failure to run it at
  // all lands here, before anything reached the scheduler.
  if (!result) co_return unavailable(result.error());
  co_return std::move(*result);
}

asio::awaitable<std::expected<Settlement, PrintError>> CupsBackend::settle(CreatedJob job) const {
  SpoolerPool* pool = co_await spooler_pool();
  const SpoolerTimings timings = m_timings;
  const std::atomic<bool>* cancelled = pool->cancelled();
  auto call = [job = std::move(job), timings, cancelled] { return settle_blocking(job, timings, cancelled); };
  auto settled = co_await run_on(pool->executor(), std::move(call));
  if (!settled) co_return std::unexpected(unavailable(settled.error()));
  co_return std::move(*settled);
}

std::size_t default_spooler_concurrency() { return spooler_threads; }

void set_spooler_concurrency(asio::execution_context& context, std::size_t threads) {
  asio::use_service<SpoolerPool>(context).resize(threads);
}

std::size_t spooler_concurrency(asio::execution_context& context) {
  return asio::use_service<SpoolerPool>(context).threads();
}

asio::awaitable<std::expected<void, PrintError>> print_job_document(const PrintBackend& backend,
                                                                    std::string_view format,
                                                                    std::span<const std::uint8_t> document,
                                                                    const PrintRequest& request) {
  auto mime_type = document_format_for(format);
  if (!mime_type) co_return std::unexpected(PrintError{PrintError::UnsupportedFormat{std::string(format)}});
  HandOverHook no_record;
  HandOverResult result = co_await backend.hand_over(document, std::move(*mime_type), request, std::move(no_record));
  if (std::holds_alternative<HandedOver>(result)) co_return std::expected<void, PrintError>{};
  if (auto* e = std::get_if<PrintError>(&result)) co_return std::unexpected(std::move(*e));
  auto& doubt = std::get<HandOverInDoubt>(result);
  auto settled = co_await backend.settle(doubt.job);
  if (settled && *settled == Settlement::HandedOver) co_return std::expected<void, PrintError>{};
  if (settled && *settled == Settlement::NotHandedOver) co_return std::unexpected(unavailable(doubt.detail));
  co_return std::unexpected(other(std::string(outcome_unknown_text)));
}

asio::awaitable<std::expected<void, PrintError>> print_test_page(const std::optional<std::string>& printer) {
  const PrintRequest request{"Crateblossom test page", printer, 1};
  const CupsBackend backend;
  co_return co_await print_job_document(backend, "pdf", test_page_pdf(), request);
}

}  // namespace agent_core
