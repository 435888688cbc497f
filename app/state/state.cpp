#include "app/state/state.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "app/state/snapshot_json.hpp"
#include "build_info.hpp"
#include "core/host.hpp"
#include "core/log.hpp"

namespace agent_app {

namespace {

// Which of the two state locks the current thread holds.
thread_local unsigned t_locks_held = 0;

// Set while the current thread runs an emit; `t_emit_again` records an emit
// asked for meanwhile by a listener on this thread.
thread_local bool t_emitting = false;
thread_local bool t_emit_again = false;

JobStatus status_of(const agent_core::JobUpdate& job) {
  if (auto status = job_status_named(job.status)) return *status;
  // The worker only ever reports the three states; anything else is shown as
  // a failure rather than as a job still printing.
  agent_core::logger(agent_core::log_app)->warn("a job was reported in an unknown state \"{}\"", job.status);
  return JobStatus::error;
}

}  // namespace

AppState::LockGuard::LockGuard(std::mutex& m, Lock which) : m_mutex(m) {
  if (t_locks_held != 0) {
    // A second state lock on one thread is a programming error that could
    // deadlock under load; stop at once where it happened.
    std::abort();
  }
  m_mutex.lock();
  t_locks_held = static_cast<unsigned>(which);
}

AppState::LockGuard::~LockGuard() {
  t_locks_held = 0;
  m_mutex.unlock();
}

void AppState::in_emit_order(const std::function<void()>& build_and_deliver) {
  if (t_locks_held != 0) std::abort();  // would invert the lock order
  if (t_emitting) {
    t_emit_again = true;
    return;
  }
  std::lock_guard lk(m_emit_mutex);
  t_emitting = true;
  do {
    t_emit_again = false;
    try {
      build_and_deliver();
    } catch (const std::exception& e) {
      // Delivery is best-effort; the state change itself stands.
      agent_core::logger(agent_core::log_app)->warn("delivering a state change failed: {}", e.what());
    } catch (...) {
      agent_core::logger(agent_core::log_app)->warn("delivering a state change failed");
    }
  } while (t_emit_again);
  t_emitting = false;
}

AppState::AppState(std::filesystem::path path, std::string service, Config config)
    : config_path(std::move(path)), credential_service(std::move(service)), m_config(std::move(config)) {}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

UiState snapshot(App& app) {
  struct ConfigCopy {
    std::vector<Pairing> pairings;
    std::optional<std::string> last_api_base;
  };
  ConfigCopy cfg = app.state.with_config([](const Config& c) { return ConfigCopy{c.pairings, c.last_api_base}; });

  UiState ui;
  ui.version = std::string(agent_core::build::version);
  ui.hostname = agent_core::device_name();
  ui.default_api_base = std::string(agent_core::build::default_api_base);
  ui.last_api_base = cfg.last_api_base;
  ui.paired = std::any_of(cfg.pairings.begin(), cfg.pairings.end(),
                          [](const Pairing& p) { return !p.device_id.empty() && !p.api_base.empty(); });
  // The shell may take a moment to answer (it reads a file, or asks the
  // session), so it is asked before the runtime lock is taken.
  ui.autostart = app.shell.autostart_enabled().value_or(false);

  app.state.with_runtime([&](RuntimeState& rt) {
    for (const auto& p : cfg.pairings) {
      ShopSummary s{p.device_id, p.shop, p.device_name, p.api_base, std::nullopt, std::nullopt};
      if (auto it = rt.stores.find(p.device_id); it != rt.stores.end()) {
        s.conn = it->second.conn;
        s.server_default = it->second.server_default;
        s.journal_warning = it->second.journal_warning;
      }
      ui.shops.push_back(std::move(s));
    }
    ui.printers = rt.printers;
    ui.log.assign(rt.job_log.begin(), rt.job_log.end());
    ui.pairing = rt.pairing;
    ui.update = rt.update;
  });
  return ui;
}

void emit_state(App& app) {
  // Emits run on many threads. Building and delivering under one lock keeps a
  // snapshot built before a change from reaching the window after the
  // snapshot built after it.
  app.state.in_emit_order([&app] {
    const UiState ui = snapshot(app);
    app.shell.emit(ui, to_json(ui));
  });
}

void stop_worker(App& app, const std::string& device_id) {
  // The stop sender is dropped after the lock is released.
  std::optional<WorkerHandle> handle;
  app.state.with_runtime([&](RuntimeState& rt) {
    auto it = rt.stores.find(device_id);
    if (it == rt.stores.end() || !it->second.worker) return;
    handle = std::move(it->second.worker);
    it->second.worker.reset();
    handle->stop.send(true);
    rt.retired_workers.push_back(handle->task);
  });
}

void set_conn_error(App& app, const std::string& device_id, const std::string& text) {
  app.state.with_runtime([&](RuntimeState& rt) {
    if (auto it = rt.stores.find(device_id); it != rt.stores.end()) it->second.conn = ConnState::offline(text);
  });
}

void apply_worker_event(App& app, const std::string& device_id, const std::string& shop, std::uint64_t generation,
                        const agent_core::WorkerEvent& event) {
  const auto* job = std::get_if<agent_core::JobUpdate>(&event);
  const JobStatus status = job != nullptr ? status_of(*job) : JobStatus::printing;
  app.state.with_runtime([&](RuntimeState& rt) {
    const auto current = [&]() -> StoreEntry* {
      auto it = rt.stores.find(device_id);
      if (it == rt.stores.end() || !it->second.worker || it->second.worker->generation != generation) return nullptr;
      return &it->second;
    };
    if (job != nullptr) {
      auto it = std::find_if(rt.job_log.begin(), rt.job_log.end(),
                             [&](const JobLogEntry& e) { return e.device_id == device_id && e.id == job->id; });
      if (it != rt.job_log.end()) {
        it->id = job->id;
        it->label = job->label;
        it->status = status;
        it->printer = job->printer;
        it->error = job->error;
        it->at_ms = job->at_ms;
      } else {
        rt.job_log.push_front(
            JobLogEntry{shop, device_id, job->id, job->label, status, job->printer, job->error, job->at_ms});
        if (rt.job_log.size() > RuntimeState::job_log_limit) rt.job_log.resize(RuntimeState::job_log_limit);
      }
    } else if (const auto* conn = std::get_if<ConnState>(&event)) {
      if (auto* entry = current()) entry->conn = *conn;
    } else if (const auto* printers = std::get_if<agent_core::PrintersUpdate>(&event)) {
      rt.printers = printers->printers;
      if (auto* entry = current()) entry->server_default = printers->server_default;
    } else if (const auto* health = std::get_if<agent_core::JournalHealth>(&event)) {
      // Every worker of a store shares its journal, so a replaced worker
      // still finishing its batch tells the truth about it too.
      if (auto it = rt.stores.find(device_id); it != rt.stores.end()) {
        it->second.journal_warning = health->ok ? std::nullopt : std::optional<std::string>(health->text);
      }
    }
  });
  emit_state(app);
}

void forget_store(App& app, const std::string& device_id) {
  std::optional<StoreEntry> removed;  // dropped (stopping any worker) after the lock
  app.state.with_runtime([&](RuntimeState& rt) {
    if (auto it = rt.stores.find(device_id); it != rt.stores.end()) {
      removed = std::move(it->second);
      rt.stores.erase(it);
    }
    std::erase_if(rt.job_log, [&](const JobLogEntry& e) { return e.device_id == device_id; });
  });
}

void set_update_status(App& app, UpdateStatus status) {
  app.state.with_runtime([&](RuntimeState& rt) { rt.update = std::move(status); });
  emit_state(app);
}

void request_update_check(App& app) {
  app.state.with_runtime([](RuntimeState& rt) {
    const UpdateState s = rt.update.state;
    if (s == UpdateState::idle || s == UpdateState::error || s == UpdateState::uptodate ||
        s == UpdateState::package_managed)
      rt.update = UpdateStatus{UpdateState::checking, std::nullopt, std::nullopt};
  });
  app.state.update_trigger.notify_one();
  emit_state(app);
}

}  // namespace agent_app
