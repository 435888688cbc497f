#pragma once

// The snapshot every face renders: the window, the control socket, the
// command line and the service manager's status line. The same types hold
// the state behind it (the job log, the pairing flow, the update status).
//
// Its one JSON form (fixed key order, absent values as null) is written and
// read in app/state/snapshot_json.*; nothing else names its keys.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/jobs/printers.hpp"
#include "core/jobs/worker_events.hpp"

namespace agent_app {

using agent_core::ConnState;
using agent_core::JobStage;
using agent_core::PrinterCondition;
using agent_core::PrinterInfo;
using agent_core::PrinterReason;

enum class JobStatus { printing, printed, error };

// One entry of the recent-jobs log, identified by (device_id, id).
struct JobLogEntry {
  std::string shop;
  std::string device_id;
  std::string id;
  std::string label;
  JobStatus status = JobStatus::printing;
  std::optional<std::string> printer;
  std::optional<std::string> error;
  std::uint64_t at_ms = 0;
  // Once the spooler took the label: its CUPS job, and where it is now
  // (the stage, its words, and for a reason without words its keywords).
  // None for a job never handed over, or when this agent cannot follow jobs.
  std::optional<std::uint64_t> cups_job{};
  std::optional<JobStage> stage{};
  std::optional<std::string> stage_text{};
  std::optional<std::string> stage_detail{};

  bool operator==(const JobLogEntry&) const = default;
};

enum class PairingState { idle, waiting, error };

// The browser-pairing sub-state the window shows.
struct PairingFlow {
  PairingState state = PairingState::idle;
  std::optional<std::string> error;
  std::optional<std::string> user_code;
  std::optional<std::string> browser_url;

  bool operator==(const PairingFlow&) const = default;
};

// package_managed: the system's package manager updates this installation,
// so the agent never installs a release itself; that is no failure.
enum class UpdateState { idle, checking, downloading, uptodate, installing, error, package_managed };

inline constexpr std::string_view package_manager_text =
    "Updates for this installation come from the system's package manager.";

// The updater sub-state the window shows.
struct UpdateStatus {
  UpdateState state = UpdateState::idle;
  std::optional<std::string> version;
  std::optional<std::string> error;

  bool operator==(const UpdateStatus&) const = default;
};

// One paired store as the faces list it.
struct ShopSummary {
  std::string device_id;
  std::string shop;
  std::string device_name;
  std::string api_base;
  std::optional<ConnState> conn;  // none until the store's worker reports
  std::optional<std::string> server_default;
  // Why the store's job journal cannot keep what was printed (a full disk,
  // a directory it may not use); none while it can.
  std::optional<std::string> journal_warning{};

  bool operator==(const ShopSummary&) const = default;
};

struct UiState {
  std::string version;
  std::string hostname;
  bool paired = false;
  std::vector<ShopSummary> shops;
  std::string default_api_base;
  std::optional<std::string> last_api_base;
  std::vector<PrinterInfo> printers;
  std::vector<JobLogEntry> log;  // newest first
  bool autostart = false;
  PairingFlow pairing;
  UpdateStatus update;

  bool operator==(const UiState&) const = default;
};

// The store a "pair" call just connected, answered beside the snapshot so
// that no face has to compare two snapshots to find it.
struct NewPairing {
  std::string device_id;
  std::string shop;
  std::string device_name;
  std::string api_base;

  bool operator==(const NewPairing&) const = default;
};

// The answer of "pair": the snapshot taken after the change, and the store
// it added.
struct PairAnswer {
  UiState state;
  NewPairing new_pairing;

  bool operator==(const PairAnswer&) const = default;
};

}  // namespace agent_app
