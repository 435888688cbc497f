#include "app/state/state.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "app/platform/notify.hpp"
#include "app/state/snapshot_json.hpp"
#include "build_info.hpp"
#include "core/host.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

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

// Puts where a followed job is into its log entry; true when that changed.
bool set_stage(JobLogEntry& entry, const agent_core::JobStageView& view) {
  std::optional<std::string> text(std::string(agent_core::stage_text(view.stage)));
  if (entry.stage == view.stage && entry.stage_text == text && entry.stage_detail == view.detail) return false;
  entry.stage = view.stage;
  entry.stage_text = std::move(text);
  entry.stage_detail = view.detail;
  return true;
}

// Our labels still in each queue: handed over, followed and not finished.
void count_waiting(const std::deque<JobLogEntry>& log, std::vector<PrinterInfo>& printers) {
  for (auto& p : printers) {
    p.waiting = static_cast<std::uint64_t>(std::count_if(log.begin(), log.end(), [&](const JobLogEntry& e) {
      return e.stage && !agent_core::stage_is_final(*e.stage) && e.printer == p.name;
    }));
  }
}

// Replaces the printers with `next` (waiting counts filled in here) and
// answers the alerts; logs one line per printer whose state changed.
std::vector<PrinterAlert> take_printers(RuntimeState& rt, std::vector<PrinterInfo> next) {
  count_waiting(rt.job_log, next);
  for (const auto& line : printer_change_lines(rt.printers, next)) {
    agent_core::logger(agent_core::log_app)->info("printer {}", agent_core::log_safe(line));
  }
  rt.printers = std::move(next);
  return printer_alerts(rt.printers, rt.printers_alerted);
}

void tell(App& app, const std::vector<PrinterAlert>& alerts) {
  for (const auto& alert : alerts) {
    agent_core::logger(agent_core::log_app)->warn("{}", agent_core::log_safe(alert.text));
    if (app.tell_alert) {
      app.tell_alert(alert);
    } else {
      send_desktop_notification(app.runtime, alert.title, alert.text);
    }
  }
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
    count_waiting(rt.job_log, ui.printers);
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
  // A label the spooler took is followed from here on, if this agent's
  // print layer can follow jobs.
  std::optional<agent_core::FollowedJob> to_follow;
  if (job != nullptr && status == JobStatus::printed && job->cups_job && job->printer && app.follower->enabled()) {
    to_follow = agent_core::FollowedJob{*job->cups_job, *job->printer};
  }
  std::vector<PrinterAlert> alerts;
  app.state.with_runtime([&](RuntimeState& rt) {
    const auto current = [&]() -> StoreEntry* {
      auto it = rt.stores.find(device_id);
      if (it == rt.stores.end() || !it->second.worker || it->second.worker->generation != generation) return nullptr;
      return &it->second;
    };
    if (job != nullptr) {
      auto it = std::find_if(rt.job_log.begin(), rt.job_log.end(),
                             [&](const JobLogEntry& e) { return e.device_id == device_id && e.id == job->id; });
      if (it == rt.job_log.end()) {
        rt.job_log.push_front(JobLogEntry{shop, device_id, job->id, job->label, status, job->printer, job->error, 0});
        if (rt.job_log.size() > RuntimeState::job_log_limit) rt.job_log.resize(RuntimeState::job_log_limit);
        it = rt.job_log.begin();
      }
      JobLogEntry& e = *it;
      e.label = job->label;
      e.status = status;
      e.printer = job->printer;
      e.error = job->error;
      e.at_ms = job->at_ms;
      if (to_follow) {
        if (e.cups_job != static_cast<std::uint64_t>(to_follow->cups_id)) {
          e.cups_job = static_cast<std::uint64_t>(to_follow->cups_id);
          set_stage(e, agent_core::JobStageView{});
        }
      } else if (status != JobStatus::printed || !job->cups_job) {
        // Printing (again) or failed: nothing of an earlier hand-over holds.
        e.cups_job.reset();
        e.stage.reset();
        e.stage_text.reset();
        e.stage_detail.reset();
      }
    } else if (const auto* conn = std::get_if<ConnState>(&event)) {
      if (auto* entry = current()) entry->conn = *conn;
    } else if (const auto* printers = std::get_if<agent_core::PrintersUpdate>(&event)) {
      alerts = take_printers(rt, printers->printers);
      if (auto* entry = current()) entry->server_default = printers->server_default;
    } else if (const auto* health = std::get_if<agent_core::JournalHealth>(&event)) {
      // Every worker of a store shares its journal, so a replaced worker
      // still finishing its batch tells the truth about it too.
      if (auto it = rt.stores.find(device_id); it != rt.stores.end()) {
        it->second.journal_warning = health->ok ? std::nullopt : std::optional<std::string>(health->text);
      }
    }
  });
  // Followed only once its entry says "Sent to printer", so the first look's
  // answer always finds the entry.
  if (to_follow) app.follower->follow(*to_follow);
  tell(app, alerts);
  emit_state(app);
}

std::vector<PrinterAlert> apply_follow_report(App& app, const agent_core::FollowReport& report) {
  bool changed = false;
  std::vector<PrinterAlert> alerts;
  app.state.with_runtime([&](RuntimeState& rt) {
    for (const auto& progress : report.jobs) {
      for (auto& e : rt.job_log) {
        if (e.cups_job == static_cast<std::uint64_t>(progress.cups_id) && e.printer == progress.queue) {
          changed = set_stage(e, progress.stage) || changed;
        }
      }
    }
    // The printers as the scheduler lists them now: a queue deleted since
    // the last listing goes, a new one comes (the default stays marked).
    std::vector<PrinterInfo> next;
    next.reserve(report.printers.size());
    for (const auto& status : report.printers) {
      auto old = std::find_if(rt.printers.begin(), rt.printers.end(),
                              [&](const PrinterInfo& p) { return p.name == status.name; });
      PrinterInfo p = old != rt.printers.end() ? *old : PrinterInfo{};
      p.name = status.name;
      agent_core::apply_status(p, status);
      next.push_back(std::move(p));
    }
    std::vector<PrinterInfo> before = rt.printers;
    count_waiting(rt.job_log, before);
    alerts = take_printers(rt, std::move(next));
    changed = changed || rt.printers != before;
  });
  tell(app, alerts);
  if (changed) emit_state(app);
  return alerts;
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
