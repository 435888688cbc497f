#include "core/jobs/print.hpp"

#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/jobs/test_page.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace agent_core {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

PrintError other(std::string message) { return PrintError{PrintError::Other{std::move(message)}}; }

std::string whole_seconds(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::ceil<std::chrono::seconds>(d).count()) + "s";
}

PrintError unavailable(std::string detail) { return PrintError{PrintError::PrintSystemUnavailable{std::move(detail)}}; }

// The lp runs under way on one io_context, shared by every store. A service
// of the context, so waiters die with it: a runtime that shuts down destroys
// the coroutines still queued here instead of leaving them to a later release.
class LpSlots final : public asio::execution_context::service {
 public:
  using key_type = LpSlots;
  static inline asio::execution_context::id id;

  explicit LpSlots(asio::execution_context& context) : service(context) {}

  void set_limit(std::size_t limit) {
    std::vector<std::unique_ptr<Waiter>> woken;
    {
      std::lock_guard lock(m_mutex);
      m_limit = std::max<std::size_t>(1, limit);
      while (m_in_use < m_limit && !m_waiters.empty()) {
        ++m_in_use;
        woken.push_back(std::move(m_waiters.front()));
        m_waiters.pop_front();
      }
    }
    for (auto& w : woken) w->resume();
  }

  // Completes once a slot is ours; release() gives it back.
  asio::awaitable<void> acquire() {
    return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [this](auto handler) {
          auto w = std::make_unique<WaiterFor<decltype(handler)>>(std::move(handler));
          {
            std::lock_guard lock(m_mutex);
            if (m_in_use >= m_limit && !m_shut) {
              m_waiters.push_back(std::move(w));
              return;
            }
            ++m_in_use;
          }
          w->resume();
        },
        asio::use_awaitable);
  }

  void release() {
    std::unique_ptr<Waiter> next;
    {
      std::lock_guard lock(m_mutex);
      if (m_waiters.empty() || m_shut) {
        if (m_in_use > 0) --m_in_use;
        return;
      }
      next = std::move(m_waiters.front());
      m_waiters.pop_front();
    }
    next->resume();
  }

 private:
  // A coroutine waiting for a slot; resume() lets it go on on its own
  // executor.
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void resume() = 0;
  };
  template <class Handler>
  struct WaiterFor final : Waiter {
    explicit WaiterFor(Handler h) : handler(std::move(h)) {}
    void resume() override {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(); });
    }
    Handler handler;
  };

  void shutdown() override {
    std::deque<std::unique_ptr<Waiter>> dropped;
    {
      std::lock_guard lock(m_mutex);
      m_shut = true;
      dropped.swap(m_waiters);
    }
    // Destroying the handlers destroys the waiting coroutines, outside the
    // lock: they may release slots of their own on the way.
  }

  std::mutex m_mutex;
  std::size_t m_limit = default_lp_concurrency;
  std::size_t m_in_use = 0;
  std::deque<std::unique_ptr<Waiter>> m_waiters;
  bool m_shut = false;
};

// Holds one lp slot for as long as it lives.
class LpSlot {
 public:
  explicit LpSlot(LpSlots& slots) : m_slots(&slots) {}
  ~LpSlot() { m_slots->release(); }
  LpSlot(const LpSlot&) = delete;
  LpSlot& operator=(const LpSlot&) = delete;

 private:
  LpSlots* m_slots;
};

asio::awaitable<bool> destination_exists(const std::string& name, const SpoolerTimings& timings) {
  const std::vector<std::string> arguments{"-p", name};
  auto listing = co_await run_lpstat_async(arguments, timings);
  if (!listing.output) co_return false;
  for (const auto& p : parse_printer_list(*listing.output, std::nullopt)) {
    if (p.name == name) co_return true;
  }
  co_return false;
}

asio::awaitable<bool> has_default_destination(const SpoolerTimings& timings) {
  const std::vector<std::string> arguments{"-d"};
  auto answer = co_await run_lpstat_async(arguments, timings);
  co_return answer.output&& default_destination(*answer.output).has_value();
}

// With the scheduler stopped, lp cannot look anything up and says that the
// queue does not exist (or that there is no default). Before such a failure
// is believed, the scheduler itself is asked; and since lp may have failed in
// the moment before a restarting scheduler came back, a queue that exists now
// was not missing a moment ago either.
asio::awaitable<std::optional<PrintError>> print_system_failure(const PrintRequest& request, const PrintError& failure,
                                                                const SpoolerTimings& timings) {
  const bool not_found = std::holds_alternative<PrintError::PrinterNotFound>(failure.kind);
  const auto* other_failure = std::get_if<PrintError::Other>(&failure.kind);
  const bool no_default =
      other_failure != nullptr && other_failure->message.find("No default destination") != std::string::npos;
  const bool unreachable =
      other_failure != nullptr && other_failure->message.find("Unable to connect") != std::string::npos;
  // Only a failure that lp meets before it hands the document over (it could
  // not look the queue up, or not reach the scheduler at all) is worth another
  // try: a failure later on may come after the scheduler kept the job as it
  // stopped, and trying again would print that label twice.
  if (!not_found && !no_default && !unreachable) co_return std::nullopt;
  switch (co_await scheduler_state_async(timings)) {
    case SchedulerState::NotRunning:
      co_return unavailable("the CUPS scheduler is not running");
    case SchedulerState::Unknown:
      co_return std::nullopt;
    case SchedulerState::Running:
      break;
  }
  bool back = false;
  if (request.printer) {
    if (not_found && !request.printer->empty()) back = co_await destination_exists(*request.printer, timings);
  } else if (not_found || no_default) {
    back = co_await has_default_destination(timings);
  }
  if (back) co_return unavailable("the CUPS scheduler was restarting");
  co_return std::nullopt;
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

std::vector<std::string> lp_arguments(const PrintRequest& request, std::span<const std::string> extra_options) {
  std::vector<std::string> args{"-s", "-t", request.title};
  if (request.printer) {
    // Passed on unchanged, even when empty: lp then reports the destination
    // as unknown instead of silently using the default.
    args.push_back("-d");
    args.push_back(*request.printer);
  }
  if (request.copies >= 2) {
    args.push_back("-n");
    args.push_back(std::to_string(request.copies));
  }
  args.insert(args.end(), extra_options.begin(), extra_options.end());
  return args;
}

asio::awaitable<std::expected<void, PrintError>> run_lp_async(std::span<const std::uint8_t> document,
                                                              const PrintRequest& request,
                                                              std::span<const std::string> extra_options,
                                                              const SpoolerTimings& timings) {
  SpawnOptions options;
  options.argv.push_back("lp");
  for (auto& arg : lp_arguments(request, extra_options)) options.argv.push_back(std::move(arg));
  options.stdin_mode = StreamMode::Pipe;
  options.stdout_mode = StreamMode::Null;
  options.stderr_mode = StreamMode::Pipe;
  // English messages whatever the user's language, so an unknown destination
  // is recognised as such (see cups_tool_environment).
  options.extra_env = cups_tool_environment();

  auto& slots = asio::use_service<LpSlots>(asio::query(co_await asio::this_coro::executor, asio::execution::context));
  co_await slots.acquire();
  std::optional<LpSlot> slot(std::in_place, slots);

  // Stderr is drained while the document is written, so an lp that complains
  // at length before reading can't stall us; the outcome is the same as
  // writing first and reading stderr afterwards.
  const AsyncRunLimits no_limit;
  auto run = co_await run_process_async(options, document, no_limit);
  slot.reset();
  if (!run) co_return std::unexpected(other("could not run lp: " + run.error()));
  const Communication& io = run->io;
  if (!run->status) co_return std::unexpected(other("lp did not finish: " + run->status.error()));

  if (run->status->success()) {
    if (!io.write_error) co_return std::expected<void, PrintError>{};
    co_return std::unexpected(other("lp exited ok but its input was cut short: " + *io.write_error));
  }

  std::string decoded = utf8_lossy(io.err);
  std::string err_text(trim(decoded));
  PrintError failure;
  if (err_text.find("unknown destination") != std::string::npos ||
      err_text.find("does not exist") != std::string::npos) {
    failure = PrintError{PrintError::PrinterNotFound{request.printer.value_or(std::string{})}};
  } else if (!err_text.empty() || !io.write_error) {
    failure = other("lp failed: " + err_text);
  } else {
    failure = other("lp failed while reading input: " + *io.write_error);
  }
  if (auto down = co_await print_system_failure(request, failure, timings)) co_return std::unexpected(std::move(*down));
  co_return std::unexpected(std::move(failure));
}

std::expected<void, PrintError> run_lp(std::span<const std::uint8_t> document, const PrintRequest& request,
                                       std::span<const std::string> extra_options) {
  const SpoolerTimings timings;
  return run_to_completion(run_lp_async(document, request, extra_options, timings));
}

void set_lp_concurrency(asio::execution_context& context, std::size_t limit) {
  asio::use_service<LpSlots>(context).set_limit(limit);
}

asio::awaitable<std::expected<std::vector<PrinterInfo>, PrintError>> CupsBackend::list_printers() const {
  const SpoolerTimings timings = m_timings;
  const std::vector<std::string> list_option{"-p"};
  auto listing = co_await run_lpstat_async(list_option, timings);
  if (listing.timed_out) {
    co_return std::unexpected(other("lpstat -p did not answer within " + whole_seconds(timings.lpstat_limit)));
  }
  // A scheduler that is down lists nothing; that is a failed enumeration, not
  // a computer without printers, so the store keeps the list it has.
  if (!listing.output && co_await scheduler_state_async(timings) == SchedulerState::NotRunning) {
    co_return std::unexpected(unavailable("the CUPS scheduler is not running"));
  }
  const std::vector<std::string> default_option{"-d"};
  auto d = co_await run_lpstat_async(default_option, timings);
  if (d.timed_out) {
    co_return std::unexpected(other("lpstat -d did not answer within " + whole_seconds(timings.lpstat_limit)));
  }
  std::optional<std::string> default_name;
  if (d.output) default_name = default_destination(*d.output);
  co_return parse_printer_list(listing.output.value_or(std::string{}), default_name);
}

asio::awaitable<std::expected<void, PrintError>> CupsBackend::print_document(std::span<const std::uint8_t> document,
                                                                             const PrintRequest& request) const {
  const SpoolerTimings timings = m_timings;
  co_return co_await run_lp_async(document, request, {}, timings);
}

asio::awaitable<std::expected<void, PrintError>> CupsBackend::print_raw(std::span<const std::uint8_t> document,
                                                                        const PrintRequest& request) const {
  static const std::array<std::string, 2> raw{"-o", "raw"};
  const SpoolerTimings timings = m_timings;
  co_return co_await run_lp_async(document, request, raw, timings);
}

asio::awaitable<std::expected<void, PrintError>> print_job_document(const PrintBackend& backend,
                                                                    std::string_view format,
                                                                    std::span<const std::uint8_t> document,
                                                                    const PrintRequest& request) {
  if (format == "pdf") co_return co_await backend.print_document(document, request);
  if (format == "zpl" || format == "epl" || format == "raw") co_return co_await backend.print_raw(document, request);
  co_return std::unexpected(PrintError{PrintError::UnsupportedFormat{std::string(format)}});
}

asio::awaitable<std::expected<void, PrintError>> print_test_page(const std::optional<std::string>& printer) {
  const PrintRequest request{"Crateblossom test page", printer, 1};
  const SpoolerTimings timings;
  co_return co_await run_lp_async(test_page_pdf(), request, {}, timings);
}

}  // namespace agent_core
