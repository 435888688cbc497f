#pragma once

// Pairing this computer with a store (by a dashboard code, or by approving it
// in the browser), replacing an earlier pairing of the same store, and
// unpairing. A browser pairing is a handshake between the command that started
// it and its poll task: whoever takes the pending request out of the runtime
// state decides what the flow shows next.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/state/state.hpp"
#include "core/api.hpp"
#include "core/runtime/channels.hpp"

namespace agent_app {

// Fixed texts shown in the pairing view.
inline constexpr std::string_view unopened_expiry_text =
    "The link expired without being approved. Check that the shop address is spelled correctly, that Crateblossom "
    "is installed on that store, that you're logged into that store in your browser, and that your plan includes "
    "Zezer Evezo.";
inline constexpr std::string_view opened_expiry_text =
    "The approval page was opened but not approved before the link expired. Ask the person with admin access to "
    "that store to click Connect, then try again.";
inline constexpr std::string_view switched_off_text =
    "Companion devices are switched off for this store. Enable them on the dashboard's Zezer Evezo page, then try "
    "again.";

// "The store declined the pairing (<code>)."
std::string refusal_text(std::string_view code);
// "Couldn't open your browser (<why>). Copy the link below and open it yourself."
std::string launch_text(std::string_view why);
// "Couldn't save the connection (<why>). Nothing was changed. Try again."
std::string failed_save_text(std::string_view why);
// "Couldn't save the change (<why>). The store is still connected."
std::string unpair_save_text(std::string_view why);

// Body of "pair": pairs with a dashboard code against the typed API base (the
// default when blank). Any browser pairing in progress ends first, even when
// the code is then refused. Answers the snapshot taken after the change and
// the store it added.
boost::asio::awaitable<std::expected<PairAnswer, std::string>> pair_with_code_flow(App& app, std::string code,
                                                                                   std::optional<std::string> api_base);

// Body of "pair_via_browser": asks the service for a pairing request for the
// typed shop, opens its approval page and starts the poll task. An invalid
// shop address changes nothing.
boost::asio::awaitable<std::expected<UiState, std::string>> pair_via_browser_flow(App& app, std::string shop,
                                                                                  std::optional<std::string> api_base);

// Body of "unpair": removes the store from the file, stops its worker, revokes
// its device (waiting up to the store client's time-out; failures ignored),
// deletes its token and forgets its jobs. An unknown id changes nothing.
boost::asio::awaitable<std::expected<UiState, std::string>> unpair_flow(App& app, std::string device_id);

// Stores the token, saves the new pairing (in the place of an earlier pairing
// of the same shop and API base) and starts its worker. A refused token or a
// failed save leaves the configuration as it was, revokes the new device and
// answers the failed-save text. Emits either way. Answers the pairing saved.
boost::asio::awaitable<std::expected<Pairing, std::string>> add_connection(App& app, std::string api_base,
                                                                           std::string device_name,
                                                                           agent_core::PairResponse response);

// Cleans up after a pairing that left the configuration (or never reached
// it): stops its worker, deletes its token, drops its runtime entry and
// revokes its device in the background. Does not emit.
boost::asio::awaitable<void> forget_pairing(App& app, Pairing pairing);

// Ends any browser pairing: the flow turns idle, the pending request's poll
// task ends at its next wait and the request is cancelled at the service in
// the background. Emits, also when nothing was pending. Never blocks.
void cancel_browser_pairing(App& app);

// Takes the pending request out when its id matches byte for byte.
bool take_browser_request(App& app, std::string_view request_id);

// Ends the request with `message` shown in the flow, if it is still pending.
void fail_browser_pairing(App& app, std::string_view request_id, std::string message);

// The poll task of one browser request. Ends when the request is approved,
// refused, expires, fails, or is withdrawn (`cancel` fires or is dropped).
boost::asio::awaitable<void> poll_browser_pairing(App& app, std::string api_base, std::string request_id,
                                                  std::string poll_token, std::string device_name,
                                                  std::uint64_t expires_in, std::uint64_t interval,
                                                  agent_core::OneshotReceiver cancel);

// The wait before the poll after a passing failure: (failures + 2) intervals,
// at most `cap` seconds.
std::uint64_t hiccup_delay(std::uint64_t failures, std::uint64_t interval, std::uint64_t cap);

}  // namespace agent_app
