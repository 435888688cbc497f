#include "app/stores/supervisor.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/api.hpp"
#include "core/backoff.hpp"
#include "core/credentials.hpp"
#include "core/jobs/worker.hpp"
#include "core/log.hpp"

namespace agent_app {

namespace {

bool is_configured(App& app, const std::string& device_id) {
  return app.state.with_config([&](const Config& c) {
    return std::any_of(c.pairings.begin(), c.pairings.end(),
                       [&](const Pairing& p) { return p.device_id == device_id; });
  });
}

// Applies a worker's events in the order it sent them; ends when the worker
// has ended and every event it sent was applied.
boost::asio::awaitable<void> event_pump(App& app, agent_core::UnboundedReceiver<agent_core::WorkerEvent> events,
                                        std::string device_id, std::string shop, std::uint64_t generation) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) co_return;
    apply_worker_event(app, device_id, shop, generation, *event);
  }
}

// "credential store unavailable: <why>"
std::string unavailable_text(std::string_view why) { return "credential store unavailable: " + std::string(why); }

// Moves a token that an older agent kept in the configuration file into the
// credential store, then rewrites the file without it. When the store already
// holds a token for the pairing, that one is used anyway, so the file's copy
// just goes. A store that cannot take it leaves the file as it is.
boost::asio::awaitable<void> move_file_token(App& app, Pairing pairing, agent_core::LoadedToken loaded) {
  if (!pairing.token) co_return;
  if (loaded.source == agent_core::TokenSource::config_file) {
    const auto key = agent_core::token_key(app.state.credential_service, pairing);
    auto write = [&app, key, token = loaded.token] { return agent_core::store_token(app.credentials, key, token); };
    auto stored = co_await agent_core::run_credential_call(app.credentials, std::move(write));
    if (!stored || !*stored) co_return;
  }
  const std::string file_token = *pairing.token;
  auto changed = app.state.change_config([&](Config& config) -> std::optional<bool> {
    if (!config.drop_file_token(pairing, file_token)) return std::nullopt;
    return true;
  });
  auto log = agent_core::logger(agent_core::log_app);
  if (!changed) {
    log->warn("could not rewrite the configuration file without the device token of {}: {}", pairing.shop,
              changed.error());
  } else if (*changed) {
    log->info("moved the device token of {} from the configuration file to {}", pairing.shop,
              app.credentials.location());
  }
}

// The task of one pairing: reads its token (retrying, with the worker's
// back-off, while the credential store cannot answer), then runs its worker.
boost::asio::awaitable<void> run_pairing(App& app, Pairing pairing, agent_core::WatchReceiver<bool> stop,
                                         agent_core::UnboundedSender<agent_core::WorkerEvent> events,
                                         std::uint64_t wait_secs) {
  using namespace boost::asio::experimental::awaitable_operators;
  agent_core::Backoff backoff(app.timings.worker_backoff_unit, app.timings.worker_backoff_cap);
  bool reported = false;
  std::optional<agent_core::LoadedToken> token;
  for (;;) {
    if (stop.get()) co_return;
    const auto legacy =
        app.state.with_config([&](const Config& c) { return agent_core::legacy_entry_rule(c, pairing); });
    auto load = [&app, service = app.state.credential_service, pairing, legacy] {
      return agent_core::load_token(app.credentials, service, pairing, legacy);
    };
    auto loaded = agent_core::flatten(co_await agent_core::run_credential_call(app.credentials, std::move(load)));
    if (loaded) {
      token = std::move(*loaded);
      break;
    }
    const std::string& error = loaded.error();
    // A keyring that is locked or not up yet (at sign-in the agent may start
    // before it) is not a missing token: show why, and ask again later.
    if (!reported) {
      reported = true;
      agent_core::logger(agent_core::log_app)
          ->warn("credential store unavailable for {} (retrying): {}", pairing.shop, error);
      events.send(agent_core::ConnState::offline(unavailable_text(error)));
    }
    auto slept = co_await (agent_core::sleep_for(backoff.next()) || stop.changed());
    if (slept.index() == 1) co_return;
  }
  if (!token) {
    events.send(agent_core::ConnState::offline(std::string(token_missing_text)));
    co_return;
  }
  if (pairing.token) co_await move_file_token(app, pairing, *token);

  auto client = agent_core::ApiClient::create(app.runtime.io(), pairing.api_base, token->token, app.timings.api);
  if (!client) {
    events.send(agent_core::ConnState::offline(agent_core::display(client.error())));
    co_return;
  }
  agent_core::WorkerInputs inputs{
      std::move(*client),
      app.make_print_backend(),
      std::move(stop),
      std::move(events),
      wait_secs,
      agent_core::WorkerTimings{app.timings.worker_backoff_unit, app.timings.worker_backoff_cap,
                                app.timings.report_interval, app.timings.report_retry,
                                app.timings.worker_empty_poll_spacing},
      journal_of(app, pairing)};
  co_await agent_core::run_store_worker(app.runtime, std::move(inputs));
}

// Starts the one loop that follows every store's handed-over jobs, when the
// print layer can follow jobs at all and the loop is not running. It runs
// while some store has a worker (stop_worker retires it with the last one).
void start_follow_loop(App& app) {
  if (app.runtime.shutting_down()) return;
  if (app.state.with_runtime([](RuntimeState& rt) { return rt.follow_started; })) return;
  std::shared_ptr<const agent_core::PrintBackend> backend = app.make_print_backend();
  app.follower->enable(backend != nullptr && backend->follows_jobs());
  if (!app.follower->enabled()) return;
  auto report = [&app](const agent_core::FollowReport& r) { (void)apply_follow_report(app, r); };
  app.state.with_runtime([&](RuntimeState& rt) {
    // Spawning only posts the loop's start, so it may happen under the lock,
    // which keeps a start and a retirement from crossing.
    if (std::exchange(rt.follow_started, true)) return;
    rt.follow_loop = app.runtime.spawn(
        agent_core::run_job_follower(app.follower, std::move(backend), app.timings.follow, std::move(report)));
  });
}

}  // namespace

Task<void> stop_follow_loop(App& app) {
  Task<void> loop = app.state.with_runtime([](RuntimeState& rt) {
    rt.follow_started = false;
    return std::exchange(rt.follow_loop, Task<void>{});
  });
  if (loop.valid()) loop.cancel();
  return loop;
}

agent_core::StoreIdentity store_identity(const Pairing& pairing) {
  return agent_core::StoreIdentity{pairing.api_base, pairing.shop, pairing.device_id};
}

std::shared_ptr<agent_core::JobJournal> journal_of(App& app, const Pairing& pairing) {
  // Without a state directory the journal is kept in memory, but shared all
  // the same: its lease is what keeps the old and the new worker of a
  // re-paired store from handing over the same job.
  if (app.journal_dir.empty()) return agent_core::JobJournal::open_in_memory(store_identity(pairing));
  return agent_core::JobJournal::open(app.journal_dir, store_identity(pairing));
}

void start_worker(App& app, const Pairing& pairing) {
  const std::string& id = pairing.device_id;
  stop_worker(app, id);
  if (!is_configured(app, id)) return;

  const bool suspended = app.state.with_runtime([&](RuntimeState& rt) {
    if (rt.workers_suspended) return true;
    rt.stores.try_emplace(id);
    return false;
  });
  if (suspended) return;
  start_follow_loop(app);

  auto [stop_tx, stop_rx] = agent_core::make_watch(false);
  auto [events_tx, events_rx] = agent_core::make_unbounded<agent_core::WorkerEvent>();
  const std::uint64_t wait = app.state.with_config([](const Config& c) { return c.poll_wait; });

  // The token is read inside the task, on the credential store's own
  // threads: the store may block (an unlock prompt, a keyring still starting)
  // and this may be the UI thread. Until it answers, the task is the store's
  // worker, so stopping and the updater's wait treat it like one.
  Task<void> task = app.runtime.spawn(
      run_pairing(app, pairing, std::move(stop_rx), std::move(events_tx), agent_core::clamp_poll_wait(wait)));

  const bool still_configured = is_configured(app, id);
  // A handle replaced here, or a new worker refused here, is dropped only
  // after the lock is released.
  std::optional<WorkerHandle> displaced;
  const std::uint64_t generation = app.state.with_runtime([&](RuntimeState& rt) {
    const std::uint64_t gen = ++rt.last_worker_generation;
    auto it = rt.stores.find(id);
    if (it != rt.stores.end() && !rt.workers_suspended && still_configured) {
      // Another start of this store got here first: its worker goes the way
      // of every stopped one, so an update still waits for it to settle.
      displaced = std::move(it->second.worker);
      if (displaced) {
        displaced->stop.send(true);
        rt.retired_workers.push_back(displaced->task);
      }
      it->second.worker = WorkerHandle{std::move(stop_tx), task, gen};
      return gen;
    }
    stop_tx.send(true);
    rt.retired_workers.push_back(task);
    if (!still_configured && it != rt.stores.end()) rt.stores.erase(it);
    return gen;
  });

  // The pump runs even for a worker stopped at once, so its job events still
  // land; its connection states are ignored, as it is not the store's worker.
  Task<void> pump = app.runtime.spawn(event_pump(app, std::move(events_rx), id, pairing.shop, generation));
  app.state.with_runtime([&](RuntimeState& rt) {
    std::erase_if(rt.event_pumps, [](const Task<void>& t) { return t.finished(); });
    rt.event_pumps.push_back(std::move(pump));
  });
}

void start_all_workers(App& app) {
  const auto pairings = app.state.with_config([](const Config& c) { return c.pairings; });
  if (!app.journal_dir.empty()) {
    // Journals of stores unpaired while the agent was not running.
    std::vector<agent_core::StoreIdentity> paired;
    paired.reserve(pairings.size());
    for (const auto& p : pairings) paired.push_back(store_identity(p));
    agent_core::prune_journals(app.journal_dir, paired);
  }
  for (const auto& p : pairings) start_worker(app, p);
}

}  // namespace agent_app
