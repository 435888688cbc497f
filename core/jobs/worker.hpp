#pragma once

// The store worker: the long-running task that serves one paired store. It
// takes the store's journal lease (one writer per store, in the process and
// across processes), settles the hand-overs a previous run left in doubt,
// then long-polls for jobs, hands each one to the spooler once, acknowledges
// it, reports the computer's printers from time to time, and tells the
// application what happened only through WorkerEvents.

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/api.hpp"
#include "core/api_jobs.hpp"
#include "core/jobs/journal.hpp"
#include "core/jobs/print.hpp"
#include "core/jobs/worker_events.hpp"
#include "core/runtime/channels.hpp"
#include "core/runtime/runtime.hpp"

namespace agent_core {

struct WorkerTimings {
  // Back-off after failed polls, failed acknowledgements, a print system
  // that does not answer, and a worker body that failed: 1, 2, 4, ... units,
  // at most the cap.
  std::chrono::milliseconds backoff_unit{1000};
  std::chrono::milliseconds backoff_cap{60000};
  // Printer reports: after a success, and after a failure.
  std::chrono::milliseconds report_interval{300000};
  std::chrono::milliseconds report_retry{30000};
  // The shortest time between the starts of two polls when the first came
  // back empty, so a store or proxy that answers the long poll at once
  // cannot make the worker spin. Polls that brought jobs are not spaced.
  std::chrono::milliseconds empty_poll_spacing{1000};
  // How often a worker whose store's journal another process holds tries
  // to take it over.
  std::chrono::milliseconds lease_retry{1000};
  // A poll the store has held open this long shows the store online: it
  // answered, even if no job comes for the whole long poll.
  std::chrono::milliseconds held_poll_online{1000};
};

struct WorkerInputs {
  ApiClient client;
  std::shared_ptr<const PrintBackend> backend;
  WatchReceiver<bool> stop;
  UnboundedSender<WorkerEvent> events;
  std::uint64_t wait_secs = 20;  // already clamped to 5..25
  WorkerTimings timings;
  // The store's memory of finished jobs, shared with any other worker of
  // the same store; a private in-memory one when absent.
  std::shared_ptr<JobJournal> journal{};
};

// Runs until told to stop or until the store rejects the device token.
// Spooler calls run on the print layer's spooler pool, each with a deadline.
// Once the runtime is shutting down no new job starts; a job already handed
// over is still recorded and acknowledged, and one in doubt is left in the
// journal for the next start to settle. A worker body that throws is started
// again after the back-off, the store shown offline with the error meanwhile.
asio::awaitable<void> run_store_worker(Runtime& runtime, WorkerInputs inputs);

// "Test page" for test jobs; otherwise the order name, the order id or the id.
std::string job_label(const WireJob& job);

// The poll wait a worker uses for a configured value: clamped to 5..25 s.
std::uint64_t clamp_poll_wait(std::uint64_t configured);

}  // namespace agent_core
