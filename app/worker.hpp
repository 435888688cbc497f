#pragma once

// Starting and restarting store workers, their event pumps, and the test print.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/state.hpp"
#include "core/jobs/journal.hpp"

namespace agent_app {

inline constexpr std::string_view token_missing_text = "device token missing: disconnect this store and pair it again";

// Starts (or restarts) the worker of one pairing. Never waits for the network.
void start_worker(App& app, const Pairing& pairing);

// The job journal of a pairing's store, or none when the app keeps no
// journals.
agent_core::StoreIdentity store_identity(const Pairing& pairing);
std::shared_ptr<agent_core::JobJournal> journal_of(App& app, const Pairing& pairing);

// Starts a worker for every configured pairing, in configuration order, after
// removing the journals of stores no longer paired.
void start_all_workers(App& app);

// The "test_print" body: prints the built-in test page on `printer`, or on
// the default printer of the chosen store, or on the spooler's default.
// Sends nothing to any store and emits nothing.
boost::asio::awaitable<std::expected<void, std::string>> test_print(App& app, std::optional<std::string> printer,
                                                                    std::optional<std::string> device_id);

}  // namespace agent_app
