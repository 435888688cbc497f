#include "app/pairing/flows.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "app/stores/supervisor.hpp"
#include "core/credentials.hpp"
#include "core/host.hpp"
#include "core/log.hpp"
#include "core/runtime/co_try.hpp"
#include "core/shop.hpp"
#include "core/text.hpp"

namespace agent_app {

namespace {

namespace asio = boost::asio;
using agent_core::ApiError;
using agent_core::Clock;
using agent_core::PairResponse;

// A whole number of service seconds as a duration of this process, saturated
// so an absurd "expires_in" or "retry_in" from the service cannot overflow the
// clock arithmetic (a hundred years is as good as forever here).
Clock::duration service_seconds(std::uint64_t secs, std::chrono::milliseconds unit) {
  constexpr std::uint64_t limit_ms = 100ull * 365 * 24 * 3600 * 1000;
  const auto unit_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(unit.count(), 0));
  std::uint64_t ms = limit_ms;
  if (unit_ms == 0) {
    ms = 0;
  } else if (secs < limit_ms / unit_ms) {
    ms = secs * unit_ms;
  }
  return std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(ms));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string_view expiry_text(bool seen) { return seen ? opened_expiry_text : unopened_expiry_text; }

bool is_configured(App& app, const std::string& device_id) {
  return app.state.with_config([&](const Config& c) {
    return std::any_of(c.pairings.begin(), c.pairings.end(),
                       [&](const Pairing& p) { return p.device_id == device_id; });
  });
}

// Credential-store calls answer over IPC and may block (an unlock prompt), so
// they run on the store's own threads rather than on a runtime thread.
asio::awaitable<std::optional<std::string>> read_token(App& app, Pairing pairing) {
  const auto legacy = app.state.with_config([&](const Config& c) { return agent_core::legacy_entry_rule(c, pairing); });
  auto read = [&app, pairing, legacy] {
    return agent_core::load_token(app.credentials, app.state.credential_service, pairing, legacy);
  };
  auto token = co_await agent_core::run_credential_call(app.credentials, std::move(read));
  if (!token || !*token) co_return std::nullopt;
  auto& loaded = **token;
  if (!loaded) co_return std::nullopt;
  co_return std::move(loaded->token);
}

// The raw entry of a pairing's identity, without the fallbacks; nothing when
// there is none or the store cannot say.
asio::awaitable<std::optional<std::string>> read_entry(App& app, agent_core::TokenKey key) {
  auto read = [&app, key] { return app.credentials.get(key); };
  auto entry = co_await agent_core::run_credential_call(app.credentials, std::move(read));
  if (!entry || !*entry) co_return std::nullopt;
  auto& value = **entry;
  if (!value) co_return std::nullopt;
  co_return std::move(*value);
}

asio::awaitable<std::expected<void, std::string>> write_token(App& app, agent_core::TokenKey key, std::string token) {
  auto write = [&app, key, token] { return agent_core::store_token(app.credentials, key, token); };
  auto stored = co_await agent_core::run_credential_call(app.credentials, std::move(write));
  if (!stored) co_return std::unexpected(stored.error());
  co_return std::move(*stored);
}

// Removes the entry of exactly this pairing's identity, so a store that
// happens to share the device id keeps its own.
asio::awaitable<void> erase_token(App& app, agent_core::TokenKey key) {
  auto erase = [&app, key] { agent_core::delete_token(app.credentials, key); };
  auto erased = co_await agent_core::run_credential_call(app.credentials, std::move(erase));
  (void)erased;  // a stale entry does no harm
}

agent_core::TokenKey key_of(App& app, const Pairing& pairing) {
  return agent_core::token_key(app.state.credential_service, pairing);
}

// A configured pairing of another store (another API base or shop) that has
// this device id. The id names the store's worker, runtime entry and the
// window's "unpair" argument, so a second store with the same id cannot be
// told apart and is refused.
std::optional<Pairing> other_holder(const Config& config, const Pairing& p) {
  for (const Pairing& q : config.pairings) {
    if (q.device_id == p.device_id && (q.api_base != p.api_base || q.shop != p.shop)) return q;
  }
  return std::nullopt;
}

std::string id_taken_text(const Pairing& holder) {
  return "the service gave this computer the device id " + holder.device_id + ", which the connected store " +
         holder.shop + " already uses; disconnect that store first";
}

asio::awaitable<void> revoke_quietly(asio::io_context& io, std::string api_base, std::string token,
                                     agent_core::ApiTimeouts timeouts) {
  auto client = agent_core::ApiClient::create(io, api_base, std::move(token), timeouts);
  if (!client) co_return;
  auto revoked = co_await agent_core::revoke_device(std::move(*client));
  (void)revoked;  // the local change stands whatever the service says
}

asio::awaitable<void> cancel_quietly(asio::io_context& io, std::string api_base, std::string request_id,
                                     std::string poll_token, agent_core::ApiTimeouts timeouts) {
  auto cancelled = co_await agent_core::cancel_agent_pairing(io, std::move(api_base), std::move(request_id),
                                                             std::move(poll_token), timeouts);
  (void)cancelled;  // the local cancel stands whatever the service says
}

// Revokes a device in the background; nothing waits for it.
void start_revocation(App& app, const std::string& api_base, const std::string& token) {
  app.runtime.spawn(revoke_quietly(app.runtime.io(), api_base, token, app.timings.api));
}

// Ends a request that was taken out of the runtime state on a cancel path:
// its poll task stops at its next wait, and the service forgets it.
void withdraw_request(App& app, BrowserRequest request) {
  request.cancel.fire();
  app.runtime.spawn(cancel_quietly(app.runtime.io(), std::move(request.api_base), std::move(request.request_id),
                                   std::move(request.poll_token), app.timings.api));
}

// Waits unless the request is withdrawn first; false when it was.
asio::awaitable<bool> wait_unless_withdrawn(Clock::duration delay, agent_core::OneshotReceiver& cancel) {
  using namespace asio::experimental::awaitable_operators;
  if (cancel.fired()) co_return false;
  auto sleeping = agent_core::sleep_for(delay);
  auto withdrawn = cancel.wait();
  auto first = co_await (std::move(sleeping) || std::move(withdrawn));
  co_return first.index() == 0 && !cancel.fired();
}

// Takes the request out and sets the flow in one step, so a start that lands
// in between cannot have its fresh "waiting" overwritten.
bool finish_request(App& app, std::string_view request_id, PairingFlow flow) {
  std::optional<BrowserRequest> taken;  // dropped (ending its poll task) after the lock
  const bool took = app.state.with_runtime([&](RuntimeState& rt) {
    if (!rt.browser_request || rt.browser_request->request_id != request_id) return false;
    taken = std::exchange(rt.browser_request, std::nullopt);
    rt.pairing = std::move(flow);
    return true;
  });
  return took;
}

PairingFlow error_flow(std::string message) {
  PairingFlow flow;
  flow.state = PairingState::error;
  flow.error = std::move(message);
  return flow;
}

// Shows that the browser could not be opened for the request, in place of
// the approval prompt; the link stays for the merchant to copy. Only this
// request's flow shows it: one withdrawn or ended meanwhile has nothing left
// to show.
void show_launch_failure(App& app, const std::string& request_id, const std::string& why) {
  const bool shown = app.state.with_runtime([&](RuntimeState& rt) {
    if (!rt.browser_request || rt.browser_request->request_id != request_id) return false;
    rt.pairing.state = PairingState::error;
    rt.pairing.error = launch_text(why);
    return true;
  });
  if (shown) emit_state(app);
}

bool passes(const ApiError& e) {
  if (e.kind == ApiError::Kind::Network) return true;
  return e.kind == ApiError::Kind::Server && (e.status == 429 || e.status >= 500);
}

}  // namespace

std::string refusal_text(std::string_view code) {
  return "The store declined the pairing (" + std::string(code) + ").";
}

std::string launch_text(std::string_view why) {
  return "Couldn't open your browser (" + std::string(why) + "). Copy the link below and open it yourself.";
}

std::string failed_save_text(std::string_view why) {
  return "Couldn't save the connection (" + std::string(why) + "). Nothing was changed. Try again.";
}

std::string unpair_save_text(std::string_view why) {
  return "Couldn't save the change (" + std::string(why) + "). The store is still connected.";
}

std::uint64_t hiccup_delay(std::uint64_t failures, std::uint64_t interval, std::uint64_t cap) {
  const std::uint64_t factor = saturating_add(failures, 2);
  if (interval != 0 && factor > cap / interval) return cap;
  return std::min(factor * interval, cap);
}

bool take_browser_request(App& app, std::string_view request_id) {
  std::optional<BrowserRequest> taken;  // dropped (ending its poll task) after the lock
  return app.state.with_runtime([&](RuntimeState& rt) {
    if (!rt.browser_request || rt.browser_request->request_id != request_id) return false;
    taken = std::exchange(rt.browser_request, std::nullopt);
    return true;
  });
}

void fail_browser_pairing(App& app, std::string_view request_id, std::string message) {
  if (finish_request(app, request_id, error_flow(std::move(message)))) emit_state(app);
}

void cancel_browser_pairing(App& app) {
  std::optional<BrowserRequest> taken;
  app.state.with_runtime([&](RuntimeState& rt) {
    rt.pairing = PairingFlow{};
    taken = std::exchange(rt.browser_request, std::nullopt);
  });
  if (taken) withdraw_request(app, std::move(*taken));
  emit_state(app);
}

asio::awaitable<void> forget_pairing(App& app, Pairing pairing) {
  stop_worker(app, pairing.device_id);
  auto token = co_await read_token(app, pairing);
  co_await erase_token(app, key_of(app, pairing));
  {
    decltype(RuntimeState::stores)::node_type removed;  // dropped after the lock
    app.state.with_runtime([&](RuntimeState& rt) { removed = rt.stores.extract(pairing.device_id); });
  }
  if (token) start_revocation(app, pairing.api_base, *token);
}

asio::awaitable<std::expected<Pairing, std::string>> add_connection(App& app, std::string api_base,
                                                                    std::string device_name, PairResponse response) {
  Pairing pairing;
  pairing.api_base = api_base;
  pairing.device_id = response.device_id;
  pairing.shop = response.shop;
  pairing.device_name = response.name.value_or(device_name);
  const agent_core::TokenKey key = key_of(app, pairing);

  // The device id is the service's choice: another store may have handed
  // out the same one. Its worker, entry and device must not be touched, and
  // the new device is of no use here, so it is revoked again.
  if (auto holder = app.state.with_config([&](const Config& c) { return other_holder(c, pairing); })) {
    start_revocation(app, api_base, response.token);
    emit_state(app);
    co_return std::unexpected(failed_save_text(id_taken_text(*holder)));
  }

  // The service may hand out a device id this agent already holds for this
  // same store (a re-pair). Its token entry is about to be overwritten, so
  // keep the old secret to put back if the new pairing cannot be saved, and
  // never let a clean-up of that id delete the entry or revoke the device.
  const bool id_in_use = is_configured(app, response.device_id);
  std::optional<std::string> previous_entry;
  if (id_in_use) previous_entry = co_await read_entry(app, key);

  auto stored = co_await write_token(app, key, response.token);
  if (!stored) {
    if (!id_in_use) start_revocation(app, api_base, response.token);
    emit_state(app);
    co_return std::unexpected(failed_save_text(stored.error()));
  }

  std::optional<Pairing> holder;
  // What the new pairing replaced, if anything.
  auto saved = app.state.change_config([&](Config& config) -> std::optional<std::optional<Pairing>> {
    // Checked again where it counts: another pairing may have been added
    // while the token was being stored.
    holder = other_holder(config, pairing);
    if (holder) return std::nullopt;
    return config.upsert(pairing);
  });

  if (holder) {
    co_await erase_token(app, key);
    start_revocation(app, api_base, response.token);
    emit_state(app);
    co_return std::unexpected(failed_save_text(id_taken_text(*holder)));
  }
  if (!saved) {
    if (id_in_use) {
      // The id still belongs to a connected store: give it its token back and
      // leave its worker and its device alone.
      if (previous_entry) {
        auto restored = co_await write_token(app, key, *previous_entry);
        (void)restored;
      } else {
        co_await erase_token(app, key);
      }
    } else {
      co_await forget_pairing(app, pairing);
    }
    emit_state(app);
    co_return std::unexpected(failed_save_text(saved.error()));
  }

  // A replaced record that carries the new device id is the new pairing's own
  // worker, entry and device; start_worker below restarts the worker with the
  // new token.
  if (std::optional<Pairing> replaced = saved->value_or(std::nullopt);
      replaced && replaced->device_id != pairing.device_id) {
    co_await forget_pairing(app, std::move(*replaced));
  }
  agent_core::logger(agent_core::log_app)
      ->info("paired {} (device {})", agent_core::log_safe(pairing.shop), agent_core::log_safe(pairing.device_id));
  start_worker(app, pairing);
  emit_state(app);
  co_return pairing;
}

asio::awaitable<void> poll_browser_pairing(App& app, std::string api_base, std::string request_id,
                                           std::string poll_token, std::string device_name, std::uint64_t expires_in,
                                           std::uint64_t interval, agent_core::OneshotReceiver cancel) {
  const PairingTimings timings = app.timings.pairing;
  auto client = agent_core::http_client(app.runtime.io(), app.timings.api.pairing, app.timings.api.connect);
  if (!client) {
    fail_browser_pairing(app, request_id, agent_core::display(client.error()));
    co_return;
  }

  interval = std::max(interval, timings.min_delay_secs);
  const auto deadline =
      Clock::now() + service_seconds(saturating_add(expires_in, timings.expiry_grace_secs), timings.second);
  bool seen = false;
  std::uint64_t failures = 0;
  std::uint64_t delay = interval;

  for (;;) {
    if (timings.on_wait) timings.on_wait(delay);
    if (!co_await wait_unless_withdrawn(service_seconds(delay, timings.second), cancel)) co_return;
    if (Clock::now() >= deadline) {
      fail_browser_pairing(app, request_id, std::string(expiry_text(seen)));
      co_return;
    }

    auto status = co_await agent_core::agent_pairing_status(*client, api_base, request_id, poll_token);
    if (status) {
      if (const auto* pending = std::get_if<agent_core::PairingPending>(&status->state)) {
        seen = seen || pending->seen;
        failures = 0;
        delay = std::max(pending->retry_in.value_or(interval), timings.min_delay_secs);
        continue;
      }
      if (const auto* failed = std::get_if<agent_core::PairingFailed>(&status->state)) {
        fail_browser_pairing(
            app, request_id,
            failed->code == "companion_disabled" ? std::string(switched_off_text) : refusal_text(failed->code));
        co_return;
      }
      auto& approved = std::get<agent_core::PairingApproved>(status->state);
      // Whoever takes the request out owns its outcome; a withdrawn request's
      // approval is dropped and nothing is stored.
      if (!take_browser_request(app, request_id)) co_return;
      auto added = co_await add_connection(app, api_base, device_name, std::move(approved.pair));
      PairingFlow flow;
      if (!added) flow = error_flow(added.error());
      app.state.with_runtime([&](RuntimeState& rt) {
        // A browser pairing started meanwhile owns the flow now.
        if (!rt.browser_request) rt.pairing = std::move(flow);
      });
      emit_state(app);
      co_return;
    }

    const ApiError& error = status.error();
    if (passes(error)) {
      delay = hiccup_delay(failures, interval, timings.retry_cap_secs);
      delay = std::max(delay, timings.min_delay_secs);
      ++failures;
      agent_core::logger(agent_core::log_app)->warn("pairing poll hiccup (retrying): {}", agent_core::display(error));
      continue;
    }
    if (error.kind == ApiError::Kind::Server && error.status == 404) {
      fail_browser_pairing(app, request_id, std::string(expiry_text(seen)));
      co_return;
    }
    fail_browser_pairing(app, request_id, agent_core::display(error));
    co_return;
  }
}

asio::awaitable<std::expected<PairAnswer, std::string>> pair_with_code_flow(App& app, std::string code,
                                                                            std::optional<std::string> api_base) {
  std::optional<std::string_view> typed;
  if (api_base) typed = *api_base;
  std::string base = agent_core::resolve_api_base(typed);
  std::string name = agent_core::device_name();
  cancel_browser_pairing(app);

  std::string trimmed(agent_core::trim(code));
  auto paired = co_await agent_core::pair_with_code(app.runtime.io(), base, std::move(trimmed), name, app.timings.api);
  if (!paired) co_return std::unexpected(agent_core::display(paired.error()));

  CO_TRY(const Pairing added, co_await add_connection(app, base, name, std::move(*paired)));
  co_return PairAnswer{snapshot(app), NewPairing{added.device_id, added.shop, added.device_name, added.api_base}};
}

asio::awaitable<std::expected<UiState, std::string>> pair_via_browser_flow(App& app, std::string shop,
                                                                           std::optional<std::string> api_base) {
  std::optional<std::string_view> typed;
  if (api_base) typed = *api_base;
  std::string base = agent_core::resolve_api_base(typed);
  auto domain = agent_core::normalize_shop(shop);
  if (!domain) co_return std::unexpected(domain.error());
  std::string name = agent_core::device_name();
  cancel_browser_pairing(app);

  auto started = co_await agent_core::start_agent_pairing(app.runtime.io(), base, *domain, name, app.timings.api);
  if (!started) co_return std::unexpected(agent_core::display(started.error()));

  auto [cancel_tx, cancel_rx] = agent_core::make_oneshot();
  BrowserRequest request{started->request_id, started->poll_token, base, std::move(cancel_tx)};
  PairingFlow waiting;
  waiting.state = PairingState::waiting;
  waiting.user_code = started->user_code;
  waiting.browser_url = started->browser_url;

  // Two starts may overlap: the one that stores its request last wins, and
  // the other request is withdrawn and cancelled at the service.
  std::optional<BrowserRequest> earlier;
  app.state.with_runtime([&](RuntimeState& rt) {
    earlier = std::exchange(rt.browser_request, std::move(request));
    rt.pairing = std::move(waiting);
  });
  if (earlier) withdraw_request(app, std::move(*earlier));

  // "waiting" and the approval poll come first: the browser may take its
  // time to appear, and the merchant can copy the link meanwhile.
  emit_state(app);
  app.runtime.spawn(poll_browser_pairing(app, base, started->request_id, started->poll_token, name, started->expires_in,
                                         std::max<std::uint64_t>(started->interval, 1), std::move(cancel_rx)));

  std::string url = started->browser_url;
  // The opener may learn only later that no browser could open the link
  // (it launched in the background); the window then says so just the same.
  auto late = [&app, request_id = started->request_id](const std::string& why) {
    show_launch_failure(app, request_id, why);
  };
  auto open = [&app, url, late] { return app.shell.open_url_watched(url, late); };
  const auto opened = agent_core::flatten(co_await app.runtime.blocking(std::move(open)));
  if (!opened) show_launch_failure(app, started->request_id, opened.error());
  co_return snapshot(app);
}

asio::awaitable<std::expected<UiState, std::string>> unpair_flow(App& app, std::string device_id) {
  // A failed save leaves the store in its place in the list.
  auto removal = app.state.change_config([&](Config& config) { return config.remove(device_id); });
  if (!removal) co_return std::unexpected(unpair_save_text(removal.error()));
  std::optional<Pairing> taken = std::move(*removal);
  if (!taken) co_return snapshot(app);
  const Pairing removed = std::move(*taken);

  stop_worker(app, device_id);
  auto token = co_await read_token(app, removed);
  if (token) {
    auto client = agent_core::ApiClient::create(app.runtime.io(), removed.api_base, *token, app.timings.api);
    if (client) {
      auto revoked = co_await agent_core::revoke_device(std::move(*client));
      (void)revoked;  // unpairing stands even when the service cannot be told
    }
  }
  co_await erase_token(app, key_of(app, removed));
  if (!app.journal_dir.empty()) agent_core::remove_journal(app.journal_dir, store_identity(removed));
  forget_store(app, device_id);
  agent_core::logger(agent_core::log_app)
      ->info("unpaired {} (device {})", agent_core::log_safe(removed.shop), agent_core::log_safe(removed.device_id));
  emit_state(app);
  co_return snapshot(app);
}

}  // namespace agent_app
