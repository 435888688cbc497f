#include "core/jobs/worker.hpp"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/host.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace agent_core {

using namespace asio::experimental::awaitable_operators;

namespace {

std::uint64_t wall_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool is_token_rejected(const ApiError& e) { return e.kind == ApiError::Kind::TokenRejected; }

// The remembered result of a finished job.
struct JobOutcome {
  std::optional<std::string> error;
  std::optional<std::string> error_code;
  bool failed = false;
};

const char* error_code_for(const PrintError& e) {
  return std::visit(
      [](const auto& k) -> const char* {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, PrintError::PrinterNotFound>) return "printer_not_found";
        if constexpr (std::is_same_v<K, PrintError::NoPrinter>) return "no_printer";
        if constexpr (std::is_same_v<K, PrintError::UnsupportedFormat>) return "unsupported_format";
        if constexpr (std::is_same_v<K, PrintError::InvalidDocument>) return "invalid_document";
        return "print_failed";
      },
      e.kind);
}

class StoreWorker {
 public:
  StoreWorker(Runtime& runtime, WorkerInputs in) : m_runtime(runtime), m_in(std::move(in)) {}

  asio::awaitable<void> run() {
    send(ConnState::connecting());
    for (;;) {
      if (m_in.stop.get()) co_return;
      if (Clock::now() >= m_next_report_at) {
        const bool keep_going = co_await report_step();
        if (!keep_going) co_return;
      }

      auto polled = co_await (fetch_jobs(m_in.client, m_in.wait_secs) || m_in.stop.changed());
      if (polled.index() == 1) co_return;
      auto& jobs = std::get<0>(polled);

      if (jobs) {
        m_backoff = 1;
        if (!m_online) {
          m_online = true;
          send(ConnState::online());
        }
        // The stop channel is not consulted between the jobs of a batch: a
        // batch is finished whole so no job is left half done. A store that
        // refuses the token for an acknowledgement is different: the rest of
        // the batch would print for a store that no longer takes our word
        // for it, and print again once the store is paired anew.
        bool token_accepted = true;
        for (const auto& job : *jobs) {
          token_accepted = co_await process(job);
          if (!token_accepted) break;
        }
        if (!token_accepted) {
          send(ConnState::unauthorized());
          co_return;
        }
        continue;
      }

      if (is_token_rejected(jobs.error())) {
        send(ConnState::unauthorized());
        co_return;
      }
      if (m_online || m_backoff == 1) {
        m_online = false;
        send(ConnState::offline(display(jobs.error())));
      }
      auto slept = co_await (sleep_for(m_in.timings.backoff_unit * m_backoff) || m_in.stop.changed());
      if (slept.index() == 1) co_return;
      const auto cap = std::max<std::uint64_t>(
          1, static_cast<std::uint64_t>(m_in.timings.backoff_cap / m_in.timings.backoff_unit));
      m_backoff = std::min<std::uint64_t>(m_backoff * 2, cap);
    }
  }

 private:
  void send(WorkerEvent e) { m_in.events.send(std::move(e)); }

  // Reports the printers; false when the store rejected the device token and
  // the worker must end.
  asio::awaitable<bool> report_step() {
    auto listed = co_await Runtime::guarded(m_in.backend->list_printers());
    std::expected<std::vector<PrinterInfo>, PrintError> printers =
        listed ? std::move(*listed) : std::unexpected(PrintError{PrintError::Other{listed.error()}});
    if (!printers) {
      m_next_report_at = Clock::now() + m_in.timings.report_retry;
      logger(log_jobs)->warn("printer enumeration failed: {}", log_safe(display_text(printers.error())));
      co_return true;
    }

    auto reported = co_await report_printers(m_in.client, *printers);
    if (reported) {
      m_server_default = *reported;
      m_next_report_at = Clock::now() + m_in.timings.report_interval;
      send(PrintersUpdate{std::move(*printers), m_server_default});
      co_return true;
    }
    if (is_token_rejected(reported.error())) {
      send(ConnState::unauthorized());
      co_return false;
    }
    m_next_report_at = Clock::now() + m_in.timings.report_retry;
    logger(log_jobs)->warn("printer report failed: {}", log_safe(display(reported.error())));
    co_return true;
  }

  // Handles one job; false when the store refused the device token for its
  // acknowledgement.
  asio::awaitable<bool> process(const WireJob& job) {
    if (auto it = m_finished.find(job.id); it != m_finished.end()) {
      // Delivered again (its acknowledgement was probably lost): send the
      // same acknowledgement instead of printing a second label.
      const JobOutcome o = it->second;
      auto acked = co_await ack_job(m_in.client, job.id, o.failed ? AckStatus::Error : AckStatus::Printed, o.error,
                                    o.error_code);
      if (!acked) {
        logger(log_jobs)->warn("re-ack for job {} failed: {}", log_safe(job.id), log_safe(display(acked.error())));
      }
      co_return acked || !is_token_rejected(acked.error());
    }

    const std::string label = job_label(job);
    const std::optional<std::string> printer = job.printer ? job.printer : m_server_default;
    send(JobUpdate{job.id, label, "printing", printer, std::nullopt, wall_ms()});

    JobOutcome outcome;
    auto document = co_await download_document(m_in.client, job.url);
    if (!document) {
      outcome = {"download failed: " + display(document.error()), "download_failed", true};
    } else {
      const std::uint32_t copies = std::clamp<std::uint32_t>(job.copies.value_or(1), 1, 5);
      PrintRequest request{"Crateblossom " + label, printer, copies};
      // While the spooler's scheduler is down or restarting the job stays in
      // hand: it is tried again with the poll back-off until the scheduler
      // answers, and only then printed and acknowledged. A stop meanwhile
      // leaves it unacknowledged, so the store delivers it again.
      const auto cap = std::max<std::uint64_t>(
          1, static_cast<std::uint64_t>(m_in.timings.backoff_cap / m_in.timings.backoff_unit));
      std::expected<std::expected<void, PrintError>, std::string> printed;
      for (std::uint64_t wait = 1;; wait = std::min<std::uint64_t>(wait * 2, cap)) {
        printed = co_await Runtime::guarded(print_job_document(*m_in.backend, job.format, document_bytes(*document), request));
        if (!printed || *printed || !is_print_system_unavailable(printed->error())) break;
        if (m_in.stop.get() || m_in.stop.closed()) co_return true;
        logger(log_jobs)->warn("job {} is waiting for the print system ({}); next try in {}s", job.id,
                               display_text(printed->error()),
                               std::chrono::ceil<std::chrono::seconds>(m_in.timings.backoff_unit * wait).count());
        if (wait == 1) send(JobUpdate{job.id, label, "printing", printer, "Waiting for the print system…", wall_ms()});
        auto slept = co_await (sleep_for(m_in.timings.backoff_unit * wait) || m_in.stop.changed());
        if (slept.index() == 1) co_return true;
      }
      document->clear();
      document->shrink_to_fit();
      if (!printed) {
        outcome = {"print task panicked: " + printed.error(), "print_failed", true};
      } else if (!*printed) {
        outcome = {display_text(printed->error()), error_code_for(printed->error()), true};
      }
    }

    auto acked = co_await ack_job(m_in.client, job.id, outcome.failed ? AckStatus::Error : AckStatus::Printed,
                                  outcome.error, outcome.error_code);
    if (!acked) {
      logger(log_jobs)->warn("ack for job {} failed: {}", log_safe(job.id), log_safe(display(acked.error())));
    }

    send(JobUpdate{job.id, label, outcome.failed ? "error" : "printed", printer, outcome.error, wall_ms()});
    remember(job.id, std::move(outcome));
    co_return acked || !is_token_rejected(acked.error());
  }

  void remember(const std::string& id, JobOutcome outcome) {
    if (m_order.size() >= finished_jobs_limit) {
      m_finished.erase(m_order.front());
      m_order.pop_front();
    }
    m_order.push_back(id);
    m_finished[id] = std::move(outcome);
  }

  Runtime& m_runtime;
  WorkerInputs m_in;
  std::optional<std::string> m_server_default;
  Clock::time_point m_next_report_at = Clock::now();
  std::uint64_t m_backoff = 1;
  bool m_online = false;
  std::unordered_map<std::string, JobOutcome> m_finished;
  std::deque<std::string> m_order;
};

}  // namespace

std::string job_label(const WireJob& job) {
  if (job.type == "test") return "Test page";
  if (job.order_name) return *job.order_name;
  if (job.order_id) return *job.order_id;
  return job.id;
}

std::uint64_t clamp_poll_wait(std::uint64_t configured) { return std::clamp<std::uint64_t>(configured, 5, 25); }

asio::awaitable<void> run_store_worker(Runtime& runtime, WorkerInputs inputs) {
  StoreWorker worker(runtime, std::move(inputs));
  co_await worker.run();
}

}  // namespace agent_core
