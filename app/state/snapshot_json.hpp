#pragma once

// The one JSON form of the snapshot and of the records in it: written by the
// agent for the window, the control socket and command answers, and read
// back by the command line and the service status line.
//
// Writing: compact, keys in their fixed order, every key always present, an
// absent value as null. Texts from outside (node names, printer names, server
// messages) that are not valid UTF-8 get U+FFFD for each bad byte instead of
// failing the snapshot.
//
// Reading: keys matched exactly, unknown keys skipped (an answer may carry
// more beside the snapshot), a duplicate key, a missing key, an unknown state
// name or a wrong type is an error.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/state/snapshot.hpp"

namespace agent_app {

// The wire names of the states ("printing", "waiting", "uptodate", ...), and
// the state a name stands for.
std::string_view name_of(JobStatus status);
std::string_view name_of(JobStage stage);
std::string_view name_of(PrinterCondition state);
std::string_view name_of(PairingState state);
std::string_view name_of(UpdateState state);
std::string_view name_of(ConnState::Kind kind);
std::optional<JobStatus> job_status_named(std::string_view name);

std::string to_json(const UiState& ui);
// The snapshot's keys in their order, then "new_pairing".
std::string to_json(const PairAnswer& answer);
std::string to_json(const std::vector<PrinterInfo>& printers);

std::expected<UiState, std::string> ui_state_from_json(std::string_view text);
std::expected<PairAnswer, std::string> pair_answer_from_json(std::string_view text);

}  // namespace agent_app
