#pragma once

// The application's one shared state and the operations that change it.
//
// Two locks guard it: `config` (the persisted configuration) and `runtime`
// (everything that lives only while the agent runs). No code path holds both
// at once: whoever needs both takes config, copies what it needs, releases it
// and only then takes runtime. No lock is held across a network, spooler or UI
// call, except that the configuration file is written while config is held.

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/shell.hpp"
#include "app/state/printer_health.hpp"
#include "app/state/snapshot.hpp"
#include "app/state/snapshot_json.hpp"
#include "app/state/timings.hpp"
#include "core/config.hpp"
#include "core/credentials.hpp"
#include "core/jobs/follow.hpp"
#include "core/jobs/print.hpp"
#include "core/jobs/worker_events.hpp"
#include "core/runtime/channels.hpp"
#include "core/runtime/runtime.hpp"

namespace agent_app {

using agent_core::Config;
using agent_core::Pairing;
using agent_core::Task;

// A running store worker: sending true on `stop` (or dropping it) tells the
// worker to end; dropping `task` only detaches it.
struct WorkerHandle {
  agent_core::WatchSender<bool> stop;
  Task<void> task;
  // Tells this worker's events from those of a worker of the same store that
  // it replaced, which may still be finishing a batch.
  std::uint64_t generation = 0;
};

struct StoreEntry {
  std::optional<std::string> server_default;
  std::optional<ConnState> conn;
  // The latest journal health any worker of the store reported, while bad.
  std::optional<std::string> journal_warning;
  std::optional<WorkerHandle> worker;
};

// The pending browser pairing. Whoever takes it out of RuntimeState owns the
// outcome of the request; dropping it ends its poll task.
struct BrowserRequest {
  std::string request_id;
  std::string poll_token;
  std::string api_base;
  agent_core::OneshotSender cancel;
};

struct RuntimeState {
  static constexpr std::size_t job_log_limit = 100;

  std::vector<PrinterInfo> printers;
  std::deque<JobLogEntry> job_log;  // newest first
  std::vector<Task<void>> retired_workers;
  // The event pumps of every worker started; each ends once its worker has
  // ended and every event it sent was applied.
  std::vector<Task<void>> event_pumps;
  Task<void> update_loop;  // the update checks; ended at shutdown
  PairingFlow pairing;
  std::optional<BrowserRequest> browser_request;
  UpdateStatus update;
  std::unordered_map<std::string, StoreEntry> stores;  // by device id
  bool workers_suspended = false;
  std::uint64_t last_worker_generation = 0;  // one more for every worker started
  // The loop that follows handed-over jobs; started with the first worker.
  Task<void> follow_loop;
  bool follow_started = false;
  // Printers stopped while our labels waited, told to the merchant once
  // per episode; a printer leaves the set when it prints again.
  std::set<std::string> printers_alerted;
};

class AppState {
 public:
  AppState(std::filesystem::path config_path, std::string credential_service, Config config);

  const std::filesystem::path config_path;
  const std::string credential_service;
  // Wakes the update loop; a request made while nobody waits is remembered.
  agent_core::Notify update_trigger;

  // Runs `f` with the configuration under the config lock.
  template <class F>
  decltype(auto) with_config(F&& f) {
    LockGuard guard(m_config_mutex, Lock::config);
    return std::forward<F>(f)(m_config);
  }

  // Changes the configuration and writes config.json, as one step under the
  // config lock. `edit` changes the configuration in place and answers what
  // its caller needs to know, or nothing when it changed nothing (then the
  // file is not written). A failed write puts back exactly the configuration
  // the edit started from (the same stores in the same places, the same
  // remembered API base) and answers the write's error.
  template <class Edit>
  auto change_config(Edit&& edit) -> std::expected<std::invoke_result_t<Edit&, Config&>, std::string> {
    LockGuard guard(m_config_mutex, Lock::config);
    Config before = m_config;
    auto result = edit(m_config);
    if (!result) return result;
    if (auto saved = m_config.save(config_path); !saved) {
      m_config = std::move(before);
      return std::unexpected(saved.error());
    }
    return result;
  }

  // Runs `f` with the runtime state under the runtime lock.
  template <class F>
  decltype(auto) with_runtime(F&& f) {
    LockGuard guard(m_runtime_mutex, Lock::runtime);
    return std::forward<F>(f)(m_runtime);
  }

  // Runs `build_and_deliver` with no other emit in between (see emit_state).
  // Refuses to run with a state lock held; a call made from inside a running
  // emit on the same thread (a listener that emits) is folded into one more
  // round of the running emit instead.
  void in_emit_order(const std::function<void()>& build_and_deliver);

 private:
  enum class Lock : unsigned { config = 1, runtime = 2 };

  // Takes one of the two locks and refuses (by aborting in every build) to
  // take it while the calling thread already holds either, which would break
  // the one-lock-at-a-time rule and could deadlock.
  class LockGuard {
   public:
    LockGuard(std::mutex& m, Lock which);
    ~LockGuard();
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

   private:
    std::mutex& m_mutex;
  };

  // config lock: the persisted configuration.
  std::mutex m_config_mutex;
  Config m_config;

  // runtime lock: the state that lives only while the agent runs.
  std::mutex m_runtime_mutex;
  RuntimeState m_runtime;

  // emit lock: one snapshot is built and delivered at a time, so snapshots
  // reach the window in the order they were built. Always taken first, never
  // while config or runtime is held.
  std::mutex m_emit_mutex;
};

// The application handle: the state and the services every operation reaches
// through it. Lives from setup to process exit.
struct App {
  AppState state;
  agent_core::Runtime& runtime;
  Shell& shell;
  agent_core::CredentialStore& credentials;
  // Makes the print backend of one new worker (the CUPS tools in the product).
  std::function<std::shared_ptr<const agent_core::PrintBackend>()> make_print_backend;
  AppTimings timings;
  // Where each store's job journal lives; empty keeps the memory of
  // finished jobs in each worker only.
  std::filesystem::path journal_dir{};
  // The jobs of every store followed after their hand-over.
  std::shared_ptr<agent_core::JobFollower> follower = std::make_shared<agent_core::JobFollower>();
  // How a printer alert reaches the merchant besides the log and the
  // snapshot: a desktop notification when empty.
  std::function<void(const PrinterAlert&)> tell_alert{};
};

// ---------------------------------------------------------------------------
// Operations

// Builds the snapshot: copies under config, asks the shell about the
// start-at-sign-in entry with no lock held, then copies under runtime.
UiState snapshot(App& app);

// Broadcasts the snapshot as "agent-state". Call with no lock held. Emits
// from several threads are delivered one after another, each built after the
// previous one was delivered, so the window never sees an older state after
// a newer one and the last snapshot it gets is the newest.
void emit_state(App& app);

// Takes the running worker out of its entry, tells it to stop and parks its
// task in retired_workers. Does not emit.
void stop_worker(App& app, const std::string& device_id);

// Marks the store offline with `text`. Does not emit.
void set_conn_error(App& app, const std::string& device_id, const std::string& text);

// Applies one event of the worker of store (device_id, shop) started as
// `generation`, then emits. Job progress and the printer list are facts
// whichever worker saw them; the store's connection state and default
// printer are taken only from the store's current worker, so a replaced or
// stopped worker that is still finishing its batch cannot overwrite them.
void apply_worker_event(App& app, const std::string& device_id, const std::string& shop, std::uint64_t generation,
                        const agent_core::WorkerEvent& event);

// Applies one look of the job follower: the stage of each followed job and
// every printer's state. Emits when anything changed, logs one line per
// printer whose state changed, and answers the alerts to tell the merchant.
std::vector<PrinterAlert> apply_follow_report(App& app, const agent_core::FollowReport& report);

// Removes the store's entry and its jobs from the log. Does not emit.
void forget_store(App& app, const std::string& device_id);

// Replaces the update status, then emits.
void set_update_status(App& app, UpdateStatus status);

// Moves the update status to "checking" unless a check is already under way,
// wakes the update loop, then emits.
void request_update_check(App& app);

// Milliseconds since the Unix epoch, 0 if the clock reads earlier.
std::uint64_t now_ms();

}  // namespace agent_app
