#pragma once

// The application's one shared state, the snapshot the window renders, and the
// operations that change the state.
//
// Two locks guard it: `config` (the persisted configuration) and `runtime`
// (everything that lives only while the agent runs). No code path holds both
// at once: whoever needs both takes config, copies what it needs, releases it
// and only then takes runtime. No lock is held across a network, spooler or UI
// call, except that the configuration file is written while config is held.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/shell.hpp"
#include "app/updater/timings.hpp"
#include "core/api.hpp"
#include "core/config.hpp"
#include "core/credentials.hpp"
#include "core/jobs/print.hpp"
#include "core/jobs/printers.hpp"
#include "core/jobs/worker_events.hpp"
#include "core/runtime/channels.hpp"
#include "core/runtime/runtime.hpp"

namespace agent_app {

using agent_core::Config;
using agent_core::ConnState;
using agent_core::Pairing;
using agent_core::PrinterInfo;
using agent_core::Task;

// One entry of the recent-jobs log, identified by (device_id, id).
struct JobLogEntry {
  std::string shop;
  std::string device_id;
  std::string id;
  std::string label;
  std::string status;  // "printing", "printed" or "error"
  std::optional<std::string> printer;
  std::optional<std::string> error;
  std::uint64_t at_ms = 0;

  bool operator==(const JobLogEntry&) const = default;
};

// The browser-pairing sub-state the window shows.
struct PairingFlow {
  std::string state = "idle";  // "idle", "waiting" or "error"
  std::optional<std::string> error;
  std::optional<std::string> user_code;
  std::optional<std::string> browser_url;

  bool operator==(const PairingFlow&) const = default;
};

// The updater sub-state the window shows.
struct UpdateStatus {
  std::string state = "idle";  // "idle", "checking", "downloading", "uptodate", "installing", "error"
  std::optional<std::string> version;
  std::optional<std::string> error;

  bool operator==(const UpdateStatus&) const = default;
};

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
  Task<void> update_loop;  // the update checks; ended at shutdown
  PairingFlow pairing;
  std::optional<BrowserRequest> browser_request;
  UpdateStatus update;
  std::unordered_map<std::string, StoreEntry> stores;  // by device id
  bool workers_suspended = false;
  std::uint64_t last_worker_generation = 0;  // one more for every worker started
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

// Timing of the browser-pairing status poll. The service counts in whole
// seconds ("interval", "retry_in", "expires_in"); `second` is how long one of
// them lasts here, so tests can run a whole schedule in milliseconds.
struct PairingTimings {
  std::chrono::milliseconds second{1000};
  std::uint64_t expiry_grace_secs = 360;  // polling goes on this long past the announced expiry
  std::uint64_t retry_cap_secs = 30;      // longest wait after a passing failure
  std::uint64_t min_delay_secs = 1;       // shortest wait between two polls
  // Told every wait the poll task chooses, in seconds, before it waits; lets a
  // test read the schedule instead of timing it.
  std::function<void(std::uint64_t)> on_wait;
};

// Timing constants of the application layer, shrunk by tests.
struct AppTimings {
  std::chrono::milliseconds worker_backoff_unit{1000};
  std::chrono::milliseconds worker_backoff_cap{60000};
  std::chrono::milliseconds report_interval{300000};
  std::chrono::milliseconds report_retry{30000};
  std::chrono::milliseconds worker_empty_poll_spacing{1000};
  agent_core::ApiTimeouts api;
  PairingTimings pairing;
  updater::UpdaterTimings updater;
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
};

// ---------------------------------------------------------------------------
// The snapshot

struct ShopSummary {
  std::string device_id;
  std::string shop;
  std::string device_name;
  std::string api_base;
  std::optional<ConnState> conn;
  std::optional<std::string> server_default;
};

struct UiState {
  std::string version;
  std::string hostname;
  bool paired = false;
  std::vector<ShopSummary> shops;
  std::string default_api_base;
  std::optional<std::string> last_api_base;
  std::vector<PrinterInfo> printers;
  std::vector<JobLogEntry> log;
  bool autostart = false;
  PairingFlow pairing;
  UpdateStatus update;
};

// The compact JSON form, keys in their fixed order, absent values as null.
std::string to_json(const UiState& ui);

// ---------------------------------------------------------------------------
// Operations

// Builds the snapshot: copies under config, then under runtime.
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
