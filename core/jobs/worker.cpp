#include "core/jobs/worker.hpp"

#include <algorithm>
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
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool is_token_rejected(const ApiError& e) { return e.kind == ApiError::Kind::TokenRejected; }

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
  StoreWorker(Runtime& runtime, WorkerInputs in)
      : m_runtime(runtime),
        m_in(std::move(in)),
        m_journal(m_in.journal ? m_in.journal : std::make_shared<JobJournal>()),
        // Outcomes an earlier run recorded but could not acknowledge (the
        // agent stopped between the two) go out before the first poll.
        m_pending_acks(m_journal->unacknowledged()) {}

  asio::awaitable<void> run() {
    send(ConnState::connecting());
    for (;;) {
      if (m_in.stop.get() || m_runtime.shutting_down()) co_return;
      if (Clock::now() >= m_next_report_at) {
        const bool keep_going = co_await report_step();
        if (!keep_going) co_return;
      }
      if (!m_pending_acks.empty()) {
        const bool token_accepted = co_await send_pending_acks();
        if (!token_accepted) {
          send(ConnState::unauthorized());
          co_return;
        }
      }

      const auto poll_started = Clock::now();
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
        // for it, and print again once the store is paired anew. So is the
        // agent itself quitting: jobs not yet started are left for the store
        // to deliver again.
        bool token_accepted = true;
        for (const auto& job : *jobs) {
          if (m_runtime.shutting_down()) co_return;
          token_accepted = co_await process(job);
          if (!token_accepted) break;
        }
        if (!token_accepted) {
          send(ConnState::unauthorized());
          co_return;
        }
        if (jobs->empty()) {
          // An empty answer that came back before the spacing is up (a
          // store or proxy that does not hold the poll) waits out the rest.
          const auto next_poll = poll_started + m_in.timings.empty_poll_spacing;
          if (Clock::now() < next_poll) {
            auto spaced = co_await (sleep_for(next_poll - Clock::now()) || m_in.stop.changed());
            if (spaced.index() == 1) co_return;
          }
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
      const auto cap =
          std::max<std::uint64_t>(1, static_cast<std::uint64_t>(m_in.timings.backoff_cap / m_in.timings.backoff_unit));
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

  // Sends the acknowledgements an earlier run recorded but never sent;
  // false when the store refused the device token. Those the store cannot
  // take now stay for the next round (it delivers such a job again anyway).
  asio::awaitable<bool> send_pending_acks() {
    std::vector<JournalEntry> left;
    bool token_accepted = true;
    for (auto& entry : m_pending_acks) {
      if (!token_accepted || m_runtime.shutting_down()) {
        left.push_back(std::move(entry));
        continue;
      }
      const JobOutcome& o = entry.outcome;
      auto acked = co_await ack_job(m_in.client, entry.id, o.failed ? AckStatus::Error : AckStatus::Printed, o.error,
                                    o.error_code);
      if (acked) {
        m_journal->mark_acknowledged(entry.id);
        continue;
      }
      logger(log_jobs)->warn("ack for job {} failed: {}", entry.id, display(acked.error()));
      if (is_token_rejected(acked.error())) token_accepted = false;
      // A store that answers, but not with success, will not take it later
      // either, so it is not asked again at every start; only a store out
      // of reach is asked again.
      const bool out_of_reach = acked.error().kind == ApiError::Kind::Network ||
                                (acked.error().kind == ApiError::Kind::Server && acked.error().status >= 500);
      if (out_of_reach || !token_accepted) {
        left.push_back(std::move(entry));
      } else {
        m_journal->mark_acknowledged(entry.id);
      }
    }
    m_pending_acks = std::move(left);
    co_return token_accepted;
  }

  void drop_pending(const std::string& id) {
    std::erase_if(m_pending_acks, [&](const JournalEntry& e) { return e.id == id; });
  }

  // Handles one job; false when the store refused the device token for its
  // acknowledgement.
  asio::awaitable<bool> process(const WireJob& job) {
    if (auto remembered = m_journal->find(job.id)) {
      // Delivered again (its acknowledgement was probably lost, maybe before
      // a restart): send the same acknowledgement instead of printing a
      // second label.
      const JobOutcome& o = *remembered;
      auto acked = co_await ack_job(m_in.client, job.id, o.failed ? AckStatus::Error : AckStatus::Printed, o.error,
                                    o.error_code);
      if (acked) {
        m_journal->mark_acknowledged(job.id);
        drop_pending(job.id);
      } else {
        logger(log_jobs)->warn("re-ack for job {} failed: {}", log_safe(job.id), log_safe(display(acked.error())));
      }
      co_return acked || !is_token_rejected(acked.error());
    }

    const std::string label = job_label(job);
    const std::optional<std::string> printer = job.printer ? job.printer : m_server_default;
    send(JobUpdate{job.id, label, "printing", printer, std::nullopt, wall_ms()});

    JobOutcome outcome;
    // Only outcomes where lp ran or the document itself was judged are
    // remembered: a job whose download failed is fetched and printed when
    // the store delivers it again.
    bool remembered = false;
    auto document = co_await download_document(m_in.client, job.url);
    if (!document) {
      outcome = {"download failed: " + display(document.error()), "download_failed", true};
    } else if (m_runtime.shutting_down()) {
      // Quitting before lp ran: the store delivers the job again later.
      co_return true;
    } else {
      const std::uint32_t copies = std::clamp<std::uint32_t>(job.copies.value_or(1), 1, 5);
      PrintRequest request{"Crateblossom " + label, printer, copies};
      // While the spooler's scheduler is down or restarting the job stays in
      // hand: it is tried again with the poll back-off until the scheduler
      // answers, and only then printed and acknowledged. A stop meanwhile
      // leaves it unacknowledged, so the store delivers it again.
      const auto cap =
          std::max<std::uint64_t>(1, static_cast<std::uint64_t>(m_in.timings.backoff_cap / m_in.timings.backoff_unit));
      std::expected<std::expected<void, PrintError>, std::string> printed;
      for (std::uint64_t wait = 1;; wait = std::min<std::uint64_t>(wait * 2, cap)) {
        printed = co_await Runtime::guarded(
            print_job_document(*m_in.backend, job.format, document_bytes(*document), request));
        if (!printed || *printed || !is_print_system_unavailable(printed->error())) break;
        if (m_in.stop.get() || m_in.stop.closed()) co_return true;
        logger(log_jobs)->warn("job {} is waiting for the print system ({}); next try in {}s", log_safe(job.id),
                               display_text(printed->error()),
                               std::chrono::ceil<std::chrono::seconds>(m_in.timings.backoff_unit * wait).count());
        if (wait == 1) send(JobUpdate{job.id, label, "printing", printer, "Waiting for the print system…", wall_ms()});
        auto slept = co_await (sleep_for(m_in.timings.backoff_unit * wait) || m_in.stop.changed());
        if (slept.index() == 1) co_return true;
      }
      document->clear();
      document->shrink_to_fit();
      // The outcome goes into the journal's file the moment lp has returned,
      // before anything else can happen to this job, so that a stop of the
      // agent at any later instant cannot print it twice.
      // (One small append to the file; its sync runs later on the blocking
      // pool.)
      remembered = true;
      if (!printed) {
        // Whether lp ran is unknown, so the job counts as finished.
        outcome = {"print task panicked: " + printed.error(), "print_failed", true};
      } else if (!*printed) {
        outcome = {display_text(printed->error()), error_code_for(printed->error()), true};
      }
      m_journal->record(job.id, outcome);
    }

    // The record is in the journal's file already; its sync to the disk
    // (which only a power cut needs) runs while the acknowledgement travels.
    auto ack = ack_job(m_in.client, job.id, outcome.failed ? AckStatus::Error : AckStatus::Printed, outcome.error,
                       outcome.error_code);
    auto sync = [journal = m_journal] { journal->sync(); };
    auto synced = m_runtime.blocking(std::move(sync));
    auto [acked, sync_done] = co_await (std::move(ack) && std::move(synced));
    (void)sync_done;  // a failed sync already made the journal fall back to memory
    if (!acked) logger(log_jobs)->warn("ack for job {} failed: {}", log_safe(job.id), log_safe(display(acked.error())));
    if (acked && remembered) m_journal->mark_acknowledged(job.id);

    send(JobUpdate{job.id, label, outcome.failed ? "error" : "printed", printer, outcome.error, wall_ms()});
    if (m_journal->needs_compaction()) {
      auto compact = [journal = m_journal] { journal->compact_if_needed(); };
      co_await m_runtime.blocking(std::move(compact));
    }
    co_return acked || !is_token_rejected(acked.error());
  }

  Runtime& m_runtime;
  WorkerInputs m_in;
  std::optional<std::string> m_server_default;
  Clock::time_point m_next_report_at = Clock::now();
  std::uint64_t m_backoff = 1;
  bool m_online = false;
  std::shared_ptr<JobJournal> m_journal;
  std::vector<JournalEntry> m_pending_acks;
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
