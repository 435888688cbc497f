/*
 * Keeps one polling worker running per configured pairing and feeds its events into the app state.
 * A start stops the previous worker, collects token, client and channels, spawns the task, files
 * its handle in the store's runtime entry and leaves an event pump reading. Pairings can vanish
 * and an update can suspend workers while this goes on, so both are checked before the work and
 * again when the handle is filed. A worker refused at that second check is told to stop and handed
 * to retired_workers, from which settle_workers in the updater collects it.
 */
#include "app/worker.hpp"

#include <algorithm>

#include "core/api.hpp"
#include "core/jobs/worker.hpp"

namespace agent_app {

namespace {

// Asks the live configuration, because the Pairing a caller holds may be a copy whose store has
// been removed since.
bool is_configured(App& app, const std::string& device_id) {
  return app.state.with_config([&](const Config& c) {
    return std::any_of(c.pairings.begin(), c.pairings.end(),
                       [&](const Pairing& p) { return p.device_id == device_id; });
  });
}

// Applies a worker's events in the order it sent them; ends when the worker
// has ended and every event it sent was applied.
boost::asio::awaitable<void> event_pump(App& app, agent_core::UnboundedReceiver<agent_core::WorkerEvent> events,
                                        std::string device_id, std::string shop) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) co_return;
    apply_worker_event(app, device_id, shop, *event);
  }
}

}  // namespace

// Opening and pruning journals both go through this one mapping. If they built the identity
// differently, pruning could miss that a journal belongs to a paired store.
agent_core::StoreIdentity store_identity(const Pairing& pairing) {
  return agent_core::StoreIdentity{pairing.api_base, pairing.shop, pairing.device_id};
}

std::shared_ptr<agent_core::JobJournal> journal_of(App& app, const Pairing& pairing) {
  if (app.journal_dir.empty()) return nullptr;
  return agent_core::JobJournal::open(app.journal_dir, store_identity(pairing));
}

void start_worker(App& app, const Pairing& pairing) {
  const std::string& id = pairing.device_id;
  stop_worker(app, id);
  if (!is_configured(app, id)) return;

  // Checking the suspension and creating the entry share one critical section, so settle_workers
  // cannot suspend between them. try_emplace leaves an existing entry as it is.
  const bool suspended = app.state.with_runtime([&](RuntimeState& rt) {
    if (rt.workers_suspended) return true;
    rt.stores.try_emplace(id);
    return false;
  });
  if (suspended) return;

  auto token = agent_core::load_token(app.credentials, app.state.credential_service, pairing);
  if (!token) {
    set_conn_error(app, id, std::string(token_missing_text));
    emit_state(app);
    return;
  }
  auto client = agent_core::ApiClient::create(app.runtime.io(), pairing.api_base, *token, app.timings.api);
  if (!client) {
    set_conn_error(app, id, agent_core::display(client.error()));
    emit_state(app);
    return;
  }

  auto [stop_tx, stop_rx] = agent_core::make_watch(false);
  auto [events_tx, events_rx] = agent_core::make_unbounded<agent_core::WorkerEvent>();
  const std::uint64_t wait = app.state.with_config([](const Config& c) { return c.poll_wait; });

  agent_core::WorkerInputs inputs{std::move(*client),
                                  app.make_print_backend(),
                                  std::move(stop_rx),
                                  std::move(events_tx),
                                  agent_core::clamp_poll_wait(wait),
                                  agent_core::WorkerTimings{app.timings.worker_backoff_unit,
                                                            app.timings.worker_backoff_cap,
                                                            app.timings.report_interval,
                                                            app.timings.report_retry,
                                                            app.timings.worker_empty_poll_spacing},
                                  journal_of(app, pairing)};
  // The worker is spawned before its handle is filed, so a suspension falling in this gap finds no
  // handle to stop. The second check below covers that case.
  Task<void> task = app.runtime.spawn(agent_core::run_store_worker(app.runtime, std::move(inputs)));

  const bool still_configured = is_configured(app, id);
  // A handle replaced here, or a new worker refused here, is dropped only
  // after the lock is released.
  std::optional<WorkerHandle> displaced;
  app.state.with_runtime([&](RuntimeState& rt) {
    auto it = rt.stores.find(id);
    if (it != rt.stores.end() && !rt.workers_suspended && still_configured) {
      displaced = std::move(it->second.worker);
      it->second.worker = WorkerHandle{std::move(stop_tx), task};
      return;
    }
    // Retiring the task under the same lock as the refusal lets settle_workers pick it up when it
    // next empties the list.
    stop_tx.send(true);
    rt.retired_workers.push_back(task);
    // Without this, the entry made above for a store unpaired meanwhile would linger and count in
    // test_print's single-store rule.
    if (!still_configured && it != rt.stores.end()) rt.stores.erase(it);
  });

  // The pump runs even for a worker stopped at once, so its events still land.
  app.runtime.spawn(event_pump(app, std::move(events_rx), id, pairing.shop));
}

void start_all_workers(App& app) {
  // Works on a copy of the pairings, so start_worker is free to read the configuration itself for
  // each one.
  const auto pairings = app.state.with_config([](const Config& c) { return c.pairings; });
  if (!app.journal_dir.empty()) {
    // Journals of stores unpaired while the agent was not running.
    std::vector<agent_core::StoreIdentity> paired;
    for (const auto& p : pairings) paired.push_back(store_identity(p));
    agent_core::prune_journals(app.journal_dir, paired);
  }
  for (const auto& p : pairings) start_worker(app, p);
}

boost::asio::awaitable<std::expected<void, std::string>> test_print(App& app, std::optional<std::string> printer,
                                                                    std::optional<std::string> device_id) {
  if (!printer) {
    printer = app.state.with_runtime([&](RuntimeState& rt) -> std::optional<std::string> {
      const StoreEntry* chosen = nullptr;
      if (device_id) {
        if (auto it = rt.stores.find(*device_id); it != rt.stores.end()) chosen = &it->second;
      }
      // An unknown device_id also falls back to the sole store. With two stores and no match, the
      // printer stays unset.
      if (chosen == nullptr && rt.stores.size() == 1) chosen = &rt.stores.begin()->second;
      return chosen ? chosen->server_default : std::nullopt;
    });
  }
  auto print = [printer] { return agent_core::print_test_page(printer); };
  auto printed = co_await app.runtime.blocking(std::move(print));
  // Two layers can fail: the outer result belongs to the blocking call, the inner one to the
  // printing itself.
  if (!printed) co_return std::unexpected(printed.error());
  if (!*printed) co_return std::unexpected(agent_core::display_text(printed->error()));
  std::expected<void, std::string> ok;
  co_return ok;
}

}  // namespace agent_app
