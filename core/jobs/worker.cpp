#include "core/jobs/worker.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/backoff.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace agent_core {

using namespace asio::experimental::awaitable_operators;

namespace {

// Longer labels are cut (on a UTF-8 boundary) for the window, the journal
// and the job name; the spooler takes names of at most 255 bytes.
constexpr std::size_t label_limit = 256;
constexpr std::string_view title_prefix = "Crateblossom ";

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

const char* conn_word(ConnState::Kind k) {
  switch (k) {
    case ConnState::Kind::Connecting:
      return "connecting";
    case ConnState::Kind::Online:
      return "online";
    case ConnState::Kind::Offline:
      return "offline";
    case ConnState::Kind::Unauthorized:
      return "unauthorized";
  }
  return "?";
}

// The label of a job as its journal record names it.
std::string label_of(const CreatedJob& job) {
  std::string_view name = job.name;
  if (name.starts_with(title_prefix)) name.remove_prefix(title_prefix.size());
  return std::string(name);
}

// The outcome of a job whose hand-over the scheduler can no longer tell
// anything about: it is never printed again automatically.
JobOutcome outcome_unknown() { return {std::string(outcome_unknown_text), "print_failed", true}; }

// Waits forever; cancelled by the race it is part of.
asio::awaitable<void> forever() {
  for (;;) co_await sleep_for(std::chrono::hours(24));
}

class StoreWorker {
 public:
  StoreWorker(Runtime& runtime, WorkerInputs& in, std::shared_ptr<JobJournal> journal)
      : m_runtime(runtime),
        m_in(in),
        m_journal(std::move(journal)),
        m_poll_backoff(m_in.timings.backoff_unit, m_in.timings.backoff_cap),
        m_ack_backoff(m_in.timings.backoff_unit, m_in.timings.backoff_cap) {}

  asio::awaitable<void> run() {
    send_conn(ConnState::connecting());
    // One writer per store: a worker of this store that is still finishing
    // (a re-pair, a token change, a restart after an update), or another
    // agent process, is waited for; the store shows "connecting" meanwhile.
    auto lease = co_await m_journal->acquire(m_in.stop, m_in.timings.lease_retry);
    if (!lease) co_return;
    report_journal_health();
    if (!co_await reconcile()) co_return;
    // Outcomes an earlier run recorded but could not acknowledge (the agent
    // stopped between the two) go out before the first poll.
    m_pending_acks = m_journal->unacknowledged();

    for (;;) {
      if (m_in.stop.get() || m_runtime.shutting_down()) co_return;
      if (m_journal->broken()) co_await repair_journal();
      if (Clock::now() >= m_next_report_at) {
        const bool keep_going = co_await report_step();
        if (!keep_going) co_return;
      }
      if (!m_pending_acks.empty() && Clock::now() >= m_next_ack_at) {
        const bool token_accepted = co_await send_pending_acks();
        if (!token_accepted) {
          send_conn(ConnState::unauthorized());
          co_return;
        }
      }

      const auto poll_started = Clock::now();
      auto polled = co_await (fetch_jobs(m_in.client, m_in.wait_secs) || m_in.stop.changed() || held_open());
      if (polled.index() == 1) co_return;
      auto& jobs = std::get<0>(polled);

      if (jobs) {
        m_poll_backoff.reset();
        if (!m_online) send_conn(ConnState::online());
        if (jobs->skipped > 0) {
          // Such a job cannot be recorded or acknowledged safely, so it is
          // never printed; the store keeps offering it, and each answer that
          // does says so once.
          logger(log_jobs)->warn("store {}: left out {} job(s) whose id is longer than {} bytes", log_safe(shop()),
                                 jobs->skipped, store_text::max_job_id);
        }
        // The stop channel is not consulted between the jobs of a batch: a
        // batch is finished whole so no job is left half done. A store that
        // refuses the token for an acknowledgement is different: the rest of
        // the batch would print for a store that no longer takes our word
        // for it, and print again once the store is paired anew. So is the
        // agent itself quitting: jobs not yet started are left for the store
        // to deliver again.
        bool token_accepted = true;
        bool any_new = false;
        m_ack_failed = false;
        for (const auto& job : *jobs) {
          if (m_runtime.shutting_down()) co_return;
          const Processed p = co_await process(job);
          any_new = any_new || p.was_new;
          token_accepted = p.token_accepted;
          if (!token_accepted) break;
        }
        if (!token_accepted) {
          send_conn(ConnState::unauthorized());
          co_return;
        }
        if (m_ack_failed) {
          // The store (or the way to it) is failing: the next poll would
          // most likely bring the same jobs again at once, so it waits out
          // the acknowledgement back-off, and the acknowledgements are tried
          // again first.
          const auto delay = m_ack_backoff.next();
          m_next_ack_at = Clock::now() + delay;
          auto slept = co_await (sleep_for(delay) || m_in.stop.changed());
          if (slept.index() == 1) co_return;
        } else if (!any_new) {
          // An empty answer, or one that brought only jobs already finished,
          // that came back before the spacing is up (a store or proxy that
          // does not hold the poll) waits out the rest.
          const auto next_poll = poll_started + m_in.timings.empty_poll_spacing;
          if (Clock::now() < next_poll) {
            auto spaced = co_await (sleep_for(next_poll - Clock::now()) || m_in.stop.changed());
            if (spaced.index() == 1) co_return;
          }
        }
        continue;
      }

      if (is_token_rejected(jobs.error())) {
        send_conn(ConnState::unauthorized());
        co_return;
      }
      if (m_online || m_poll_backoff.at_start()) send_conn(ConnState::offline(display(jobs.error())));
      auto slept = co_await (sleep_for(m_poll_backoff.next()) || m_in.stop.changed());
      if (slept.index() == 1) co_return;
    }
  }

 private:
  struct Processed {
    bool token_accepted = true;
    bool was_new = false;  // not a job already finished
  };

  void send(WorkerEvent e) { m_in.events.send(std::move(e)); }

  const std::string& shop() const { return m_journal->store().shop; }

  void send_conn(ConnState state) {
    m_online = state.kind == ConnState::Kind::Online;
    if (!m_last_conn || m_last_conn->kind != state.kind) {
      if (state.kind == ConnState::Kind::Offline) {
        logger(log_jobs)->info("store {}: offline ({})", log_safe(shop()), log_safe(state.error));
      } else if (state.kind != ConnState::Kind::Connecting) {
        logger(log_jobs)->info("store {}: {}", log_safe(shop()), conn_word(state.kind));
      }
    }
    m_last_conn = state;
    send(std::move(state));
  }

  void report_journal_health() {
    JobJournal::Health h = m_journal->health();
    if (m_last_health && *m_last_health == h) return;
    m_last_health = h;
    send(JournalHealth{h.ok, h.text});
  }

  // Marks the store online once the current poll has been held open for a
  // moment: the store took it, so it is shown online without waiting for the
  // long poll's end. Not during a run of failures, where a slow bad answer
  // would look the same: there only a good answer counts. Never ends by
  // itself.
  asio::awaitable<void> held_open() {
    if (m_poll_backoff.at_start()) {
      co_await sleep_for(m_in.timings.held_poll_online);
      if (!m_online) send_conn(ConnState::online());
    }
    co_await forever();
  }

  asio::awaitable<void> repair_journal() {
    auto repair = [journal = m_journal] { return journal->repair(); };
    co_await m_runtime.blocking(std::move(repair));
    report_journal_health();
  }

  // Waits `delay` unless told to stop; false when stopped (or the agent quits).
  asio::awaitable<bool> wait_or_stop(std::chrono::milliseconds delay) {
    if (m_in.stop.get() || m_in.stop.closed() || m_runtime.shutting_down()) co_return false;
    auto slept = co_await (sleep_for(delay) || m_in.stop.changed());
    co_return slept.index() == 0 && !m_runtime.shutting_down();
  }

  // Asks the scheduler about a hand-over in doubt until it answers. Nothing
  // when told to stop first: the record stays for the next start.
  asio::awaitable<std::optional<Settlement>> settle(const std::string& id, const CreatedJob& job) {
    Backoff backoff(m_in.timings.backoff_unit, m_in.timings.backoff_cap);
    for (;;) {
      auto settled = co_await m_in.backend->settle(job);
      if (settled) co_return *settled;
      const auto delay = backoff.next();
      logger(log_jobs)->warn("job {}: cannot ask the print system about CUPS job {} ({}); next try in {} ms",
                             log_safe(id), job.id, log_safe(display_text(settled.error())), delay.count());
      if (!co_await wait_or_stop(delay)) co_return std::nullopt;
    }
  }

  // Settles every hand-over an earlier run left without an outcome (the
  // agent was killed or stopped in the middle), before the first poll. False
  // when told to stop first.
  asio::awaitable<bool> reconcile() {
    for (const HandOverRecord& r : m_journal->in_flight()) {
      auto settled = co_await settle(r.id, r.job);
      if (!settled) co_return false;
      const std::string label = label_of(r.job);
      switch (*settled) {
        case Settlement::HandedOver: {
          const JobOutcome printed{};
          m_journal->record(r.id, printed);
          logger(log_jobs)->info("job {} ({}) on {}: CUPS job {} had its document before the restart: printed",
                                 log_safe(r.id), log_safe(label), log_safe(r.job.queue), r.job.id);
          send(JobUpdate{r.id, label, "printed", r.job.queue, std::nullopt, wall_ms()});
          break;
        }
        case Settlement::NotHandedOver:
          m_journal->withdraw(r.id);
          logger(log_jobs)->info("job {} ({}) on {}: CUPS job {} never got its document; printed when delivered again",
                                 log_safe(r.id), log_safe(label), log_safe(r.job.queue), r.job.id);
          break;
        case Settlement::Unknown: {
          const JobOutcome unknown = outcome_unknown();
          m_journal->record(r.id, unknown);
          logger(log_jobs)->warn("job {} ({}) on {}: CUPS job {} is unknown to the print system: {}", log_safe(r.id),
                                 log_safe(label), log_safe(r.job.queue), r.job.id, outcome_unknown_text);
          send(JobUpdate{r.id, label, "error", r.job.queue, unknown.error, wall_ms()});
          break;
        }
      }
    }
    auto sync = [journal = m_journal] { journal->sync(); };
    co_await m_runtime.blocking(std::move(sync));
    report_journal_health();
    co_return true;
  }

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
      // The store took the report: it is reachable and takes our token.
      if (!m_online) send_conn(ConnState::online());
      send(PrintersUpdate{std::move(*printers), m_server_default});
      co_return true;
    }
    if (is_token_rejected(reported.error())) {
      send_conn(ConnState::unauthorized());
      co_return false;
    }
    m_next_report_at = Clock::now() + m_in.timings.report_retry;
    logger(log_jobs)->warn("printer report failed: {}", log_safe(display(reported.error())));
    co_return true;
  }

  static bool out_of_reach(const ApiError& e) {
    return e.kind == ApiError::Kind::Network || (e.kind == ApiError::Kind::Server && e.status >= 500);
  }

  void keep_pending(const std::string& id, const JobOutcome& outcome) {
    for (const auto& e : m_pending_acks) {
      if (e.id == id) return;
    }
    m_pending_acks.push_back(JournalEntry{id, outcome, false});
  }

  void drop_pending(const std::string& id) {
    std::erase_if(m_pending_acks, [&](const JournalEntry& e) { return e.id == id; });
  }

  // Sends the acknowledgements not yet taken; false when the store refused
  // the device token. Those the store cannot take now stay for the next
  // round, after the back-off.
  asio::awaitable<bool> send_pending_acks() {
    std::vector<JournalEntry> left;
    bool token_accepted = true;
    bool failed = false;
    for (auto& entry : m_pending_acks) {
      if (!token_accepted || failed || m_runtime.shutting_down()) {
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
      logger(log_jobs)->warn("ack for job {} failed: {}", log_safe(entry.id), log_safe(display(acked.error())));
      if (is_token_rejected(acked.error())) token_accepted = false;
      // A store that answers, but not with success, will not take it later
      // either, so it is not asked again at every start; only a store out
      // of reach is asked again.
      if (out_of_reach(acked.error()) || !token_accepted) {
        failed = true;
        left.push_back(std::move(entry));
      } else {
        m_journal->mark_acknowledged(entry.id);
      }
    }
    m_pending_acks = std::move(left);
    if (failed) {
      m_next_ack_at = Clock::now() + m_ack_backoff.next();
    } else if (m_pending_acks.empty()) {
      m_ack_backoff.reset();
    }
    co_return token_accepted;
  }

  // Acknowledges a job; a failure that may pass is kept for the retries.
  // False when the store refused the device token.
  asio::awaitable<bool> acknowledge(const std::string& id, const JobOutcome& outcome, bool remembered) {
    auto acked = co_await ack_job(m_in.client, id, outcome.failed ? AckStatus::Error : AckStatus::Printed,
                                  outcome.error, outcome.error_code);
    co_return after_ack(id, outcome, remembered, acked);
  }

  bool after_ack(const std::string& id, const JobOutcome& outcome, bool remembered,
                 const std::expected<void, ApiError>& acked) {
    if (acked) {
      if (remembered) m_journal->mark_acknowledged(id);
      drop_pending(id);
      return true;
    }
    logger(log_jobs)->warn("ack for job {} failed: {}", log_safe(id), log_safe(display(acked.error())));
    if (is_token_rejected(acked.error())) return false;
    m_ack_failed = true;
    if (!remembered) return true;
    if (out_of_reach(acked.error())) {
      keep_pending(id, outcome);
    } else {
      // A store that answers, but not with success, will not take it later
      // either: the next start does not ask it again. It delivers the job
      // again if it wants it, and gets the same answer.
      m_journal->mark_acknowledged(id);
    }
    return true;
  }

  // Hands the document over until the spooler gives a final answer. Nothing
  // when told to stop (or the agent quits) while the print system is out of
  // reach: the job is then left with the store, or, if its hand-over is in
  // doubt, with the journal for the next start.
  // How a hand-over ended: its outcome, and the CUPS job it made, if any.
  struct HandOverEnd {
    JobOutcome outcome;
    std::optional<CreatedJob> job;
  };

  asio::awaitable<std::optional<HandOverEnd>> hand_over(const WireJob& job, const std::string& label,
                                                        const std::string& document, const std::string& mime_type,
                                                        const PrintRequest& request) {
    Backoff backoff(m_in.timings.backoff_unit, m_in.timings.backoff_cap);
    bool told_waiting = false;
    for (;;) {
      auto journal = m_journal;
      const std::string id = job.id;
      HandOverHook hook = [journal, id](const CreatedJob& created) { return journal->begin_hand_over(id, created); };
      HandOverResult result =
          co_await m_in.backend->hand_over(document_bytes(document), mime_type, request, std::move(hook));

      if (auto* done = std::get_if<HandedOver>(&result)) co_return HandOverEnd{JobOutcome{}, done->job};
      if (auto* doubt = std::get_if<HandOverInDoubt>(&result)) {
        logger(log_jobs)->warn("job {}: the hand-over of CUPS job {} is in doubt ({}); asking the print system",
                               log_safe(job.id), doubt->job.id, log_safe(doubt->detail));
        auto settled = co_await settle(job.id, doubt->job);
        if (!settled) co_return std::nullopt;
        if (*settled == Settlement::HandedOver) co_return HandOverEnd{JobOutcome{}, doubt->job};
        if (*settled == Settlement::Unknown) co_return HandOverEnd{outcome_unknown(), doubt->job};
        // The job never got its document: the hand-over starts over.
        m_journal->withdraw(job.id);
        continue;
      }
      const PrintError& error = std::get<PrintError>(result);
      if (!is_print_system_unavailable(error)) {
        co_return HandOverEnd{JobOutcome{display_text(error), std::string(error_code_for(error)), true}, std::nullopt};
      }
      // While the scheduler is down, hung or busy, or the journal cannot
      // make the record durable, the job stays in hand: it is tried again
      // with the back-off and only then handed over and acknowledged.
      const auto delay = backoff.next();
      logger(log_jobs)->warn("job {} is waiting for the print system ({}); next try in {} ms", log_safe(job.id),
                             log_safe(display_text(error)), delay.count());
      report_journal_health();
      if (!told_waiting) {
        told_waiting = true;
        send(JobUpdate{job.id, label, "printing", request.printer, "Waiting for the print system…", wall_ms()});
      }
      if (!co_await wait_or_stop(delay)) co_return std::nullopt;
      if (m_journal->broken()) co_await repair_journal();
    }
  }

  // Handles one job; says whether the store still takes the device token
  // and whether the job was new.
  asio::awaitable<Processed> process(const WireJob& job) {
    if (auto remembered = m_journal->find(job.id)) {
      // Delivered again (its acknowledgement was probably lost, maybe before
      // a restart): send the same acknowledgement instead of printing a
      // second label.
      const JobOutcome& o = *remembered;
      auto acked = co_await ack_job(m_in.client, job.id, o.failed ? AckStatus::Error : AckStatus::Printed, o.error,
                                    o.error_code);
      co_return Processed{after_ack(job.id, o, true, acked), false};
    }

    const std::string label = cap_utf8(job_label(job), label_limit);
    const std::optional<std::string> printer = job.printer ? job.printer : m_server_default;
    send(JobUpdate{job.id, label, "printing", printer, std::nullopt, wall_ms()});

    JobOutcome outcome;
    std::optional<CreatedJob> cups_job;
    // Only outcomes where the spooler was asked or the document itself was
    // judged are remembered: a job whose download failed is fetched and
    // printed when the store delivers it again.
    bool remembered = false;
    auto document = co_await download_document(m_in.client, job.url);
    if (!document) {
      outcome = {"download failed: " + display(document.error()), "download_failed", true};
    } else if (m_runtime.shutting_down()) {
      // Quitting before the hand-over began: the store delivers the job
      // again later.
      co_return Processed{true, true};
    } else {
      const std::uint32_t copies = std::clamp<std::uint32_t>(job.copies.value_or(1), 1, 5);
      const PrintRequest request{cap_utf8(std::string(title_prefix) + label, journal_name_limit), printer, copies};
      const auto mime_type = document_format_for(job.format);
      if (!mime_type) {
        const PrintError unsupported{PrintError::UnsupportedFormat{job.format}};
        outcome = {display_text(unsupported), error_code_for(unsupported), true};
      } else {
        auto handed = co_await hand_over(job, label, *document, *mime_type, request);
        if (!handed) co_return Processed{true, true};
        outcome = std::move(handed->outcome);
        cups_job = std::move(handed->job);
      }
      document->clear();
      document->shrink_to_fit();
      // The outcome goes into the journal's file the moment it is known,
      // before anything else can happen to this job, so that a stop of the
      // agent at any later instant cannot print it twice. (One small append;
      // its sync runs later on the blocking pool.)
      remembered = true;
      m_journal->record(job.id, outcome);
    }
    // One line per job: which store job, which label, where, which CUPS job
    // and how it ended.
    logger(log_jobs)->info("job {} ({}) on {}: {}, {}", log_safe(job.id), log_safe(label),
                           log_safe(cups_job ? cups_job->queue : printer.value_or("the default printer")),
                           cups_job ? "CUPS job " + std::to_string(cups_job->id) : std::string("no CUPS job"),
                           outcome.failed ? log_safe(outcome.error.value_or("")) : std::string("printed"));

    // The record is in the journal's file already; its sync to the disk
    // (which only a power cut needs) runs while the acknowledgement travels.
    auto ack = ack_job(m_in.client, job.id, outcome.failed ? AckStatus::Error : AckStatus::Printed, outcome.error,
                       outcome.error_code);
    auto sync = [journal = m_journal] { journal->sync(); };
    auto synced = m_runtime.blocking(std::move(sync));
    auto [acked, sync_done] = co_await (std::move(ack) && std::move(synced));
    (void)sync_done;  // a failed sync shows in the journal's health
    const bool token_accepted = after_ack(job.id, outcome, remembered, acked);
    report_journal_health();

    // A label the spooler took names the queue it went to and its CUPS job,
    // so it can be followed to the paper.
    JobUpdate done{job.id, label, outcome.failed ? "error" : "printed", printer, outcome.error, wall_ms()};
    if (cups_job && !outcome.failed) {
      done.printer = cups_job->queue;
      done.cups_job = cups_job->id;
    }
    send(std::move(done));
    if (m_journal->needs_compaction()) {
      auto compact = [journal = m_journal] { journal->compact_if_needed(); };
      co_await m_runtime.blocking(std::move(compact));
    }
    co_return Processed{token_accepted, true};
  }

  Runtime& m_runtime;
  WorkerInputs& m_in;
  std::shared_ptr<JobJournal> m_journal;
  std::optional<std::string> m_server_default;
  Clock::time_point m_next_report_at = Clock::now();
  Clock::time_point m_next_ack_at = Clock::now();
  Backoff m_poll_backoff;
  Backoff m_ack_backoff;
  bool m_online = false;
  bool m_ack_failed = false;  // an acknowledgement of the current batch failed
  std::optional<ConnState> m_last_conn;
  std::optional<JobJournal::Health> m_last_health;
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
  // The store's memory outlives a worker body that failed, so a restart
  // neither prints a finished job again nor waits for its own lease.
  auto journal = inputs.journal ? inputs.journal : std::make_shared<JobJournal>();
  Backoff restart(inputs.timings.backoff_unit, inputs.timings.backoff_cap);
  for (;;) {
    std::string failure;
    try {
      StoreWorker worker(runtime, inputs, journal);
      co_await worker.run();
      co_return;
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      failure = e.what();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // Never a stale "online": the store shows the failure until the worker
    // is back.
    logger(log_jobs)->error("store worker failed: {}; starting it again", log_safe(failure));
    inputs.events.send(ConnState::offline("store worker failed: " + failure));
    if (inputs.stop.get() || inputs.stop.closed() || runtime.shutting_down()) co_return;
    auto slept = co_await (sleep_for(restart.next()) || inputs.stop.changed());
    if (slept.index() == 1) co_return;
  }
}

}  // namespace agent_core
