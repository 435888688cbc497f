#pragma once

// What a store worker tells the application: its connection state, the
// progress of each job, and the printers it reported. The worker knows nothing
// of the application; these events are its only output besides the store.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/jobs/printers.hpp"

namespace agent_core {

// A store's connection state.
struct ConnState {
  enum class Kind { Connecting, Online, Offline, Unauthorized };
  Kind kind = Kind::Connecting;
  std::string error;  // the failure text; only for Offline

  static ConnState connecting() { return {Kind::Connecting, {}}; }
  static ConnState online() { return {Kind::Online, {}}; }
  static ConnState offline(std::string error) { return {Kind::Offline, std::move(error)}; }
  static ConnState unauthorized() { return {Kind::Unauthorized, {}}; }

  bool operator==(const ConnState&) const = default;
};

// A job's progress: everything of a job-log entry but the store it belongs to.
struct JobUpdate {
  std::string id;
  std::string label;
  std::string status;  // "printing", "printed" or "error"
  std::optional<std::string> printer;
  std::optional<std::string> error;
  std::uint64_t at_ms = 0;
  // The CUPS job the label went out as, once the spooler took it; the
  // application follows it from there.
  std::optional<int> cups_job{};

  bool operator==(const JobUpdate&) const = default;
};

// The printers enumerated for a successful report, and the store's answer.
struct PrintersUpdate {
  std::vector<PrinterInfo> printers;
  std::optional<std::string> server_default;

  bool operator==(const PrintersUpdate&) const = default;
};

// Whether the store's job journal reaches the disk. Sent once when the
// worker starts and again at every change; while `ok` is false, `text` says
// what is wrong (a full disk, a directory that cannot be used) and the window
// and `status` should show it as a warning.
struct JournalHealth {
  bool ok = true;
  std::string text;

  bool operator==(const JournalHealth&) const = default;
};

using WorkerEvent = std::variant<JobUpdate, ConnState, PrintersUpdate, JournalHealth>;

}  // namespace agent_core
