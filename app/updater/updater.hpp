#pragma once

// The update loop and one update check: find a newer signed release on the
// feed of the first paired store's server, download and verify it, stop every
// store worker and wait for them to finish their jobs, install the new
// version and restart. If the workers do not finish in time, or the install
// fails, the workers are started again and the update waits for the next check.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/state/state.hpp"
#include "build_info.hpp"

namespace agent_app::updater {

inline constexpr std::string_view feed_path = "/downloads/print-agent/latest.json";
inline constexpr std::string_view postponed_text = "a print job is still running \u2014 update postponed";
using agent_app::package_manager_text;

// What the updater works with besides its timings (AppTimings::updater).
struct UpdaterSettings {
  // Base64 of the minisign public key file that release signatures must match.
  std::string public_key = std::string(agent_core::build::release_pubkey);
  // The program folder; the running executable's folder when empty.
  std::filesystem::path program_dir;
  // A build for a package manager never updates itself.
  bool package_managed = agent_core::build::package_managed;
  // The file every release must carry at its top.
  std::string executable_name = "crateblossom-print";
  // CA bundle for the feed and the download; the system's when unset (curl
  // also honours CURL_CA_BUNDLE then).
  std::optional<std::string> ca_file;
};

// Starts the update loop on the runtime; called once by the setup step. For
// tests of the whole program, CB_UPDATE_FIRST_CHECK_MS (milliseconds) replaces
// the first wait; nothing else reads it.
void start_update_loop(App& app, UpdaterSettings settings = {});

// Waits the first delay (then the interval after every check) or for
// `update_trigger`, whichever comes first, and runs one check each time:
// automatic after a wait, manual after a trigger. Never returns.
boost::asio::awaitable<void> update_loop(App& app, UpdaterSettings settings);

// The feed URL: the first pairing's API base (the default one when there is
// no pairing or it is blank), trailing slashes removed, then the feed path.
std::string feed_url(App& app);

// One whole check, reported through set_update_status and the log. When an
// update installs, it ends by restarting the program.
boost::asio::awaitable<void> run_update_check(App& app, bool manual, UpdaterSettings settings);

// The outcome of waiting for the stopped workers: either all ended, or the
// deadline passed and `outstanding` holds the tasks still running.
struct SettleResult {
  bool settled = false;
  std::vector<agent_core::Task<void>> outstanding;
};

// Suspends worker starts, stops every running worker and waits (last first)
// until every stopped or retired worker task has ended, or the deadline.
boost::asio::awaitable<SettleResult> settle_workers(App& app, agent_core::Clock::time_point deadline);

// Lifts the suspension and starts a worker for every configured pairing.
void resume_workers(App& app);

// A duration as whole seconds with the unit: "600s".
std::string seconds_text(std::chrono::milliseconds d);

}  // namespace agent_app::updater
