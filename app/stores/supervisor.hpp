#pragma once

// Supervising the store workers: starting and restarting the worker of each
// pairing (after reading its token), and the event pump that applies what a
// worker reports to the shared state. The worker itself is the core's
// (core/jobs/worker.*); this is the application's side of it.

#include <memory>
#include <string_view>

#include "app/state/state.hpp"
#include "core/jobs/journal.hpp"

namespace agent_app {

inline constexpr std::string_view token_missing_text = "device token missing: disconnect this store and pair it again";

// Starts (or restarts) the worker of one pairing. Never waits for the network.
void start_worker(App& app, const Pairing& pairing);

// Starts a worker for every configured pairing, in configuration order, after
// removing the journals of stores no longer paired.
void start_all_workers(App& app);

// Ends the loop that follows handed-over jobs and hands back its task (not
// valid when none ran) to await before the runtime stops: it is cancelled at
// its wait, or after a look under way. A loop left parked on the follower's
// wake-up would outlive the runtime. A worker started later starts it again,
// unless the agent is shutting down.
Task<void> stop_follow_loop(App& app);

// The job journal of a pairing's store: its file under the journal
// directory, or one kept in memory when the app has no such directory.
agent_core::StoreIdentity store_identity(const Pairing& pairing);
std::shared_ptr<agent_core::JobJournal> journal_of(App& app, const Pairing& pairing);

}  // namespace agent_app
