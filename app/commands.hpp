#pragma once

// The command surface the window talks to: nine named commands with a JSON
// object of camel-case arguments, each answered once with a JSON value or with
// one error string the window shows unchanged.
//
// Synchronous commands ("get_state", "set_autostart", "check_for_updates",
// "open_pairing_url", "cancel_browser_pair") run on the calling thread and
// answer before dispatch returns; they never wait for the network or the
// spooler. Task commands ("pair", "pair_via_browser", "unpair", "test_print")
// run on the task runtime and answer from there when they end. An unknown
// name or a bad argument is refused before any body runs.
//
// Nothing here knows Qt: the window's bridge and the tests call the same
// dispatcher, from any thread.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/state.hpp"

namespace agent_app {

// A successful answer as JSON text. Kept as text so the snapshot's fixed key
// order reaches the window intact.
struct JsonText {
  std::string text;

  bool operator==(const JsonText&) const = default;
};

// The answer of one command: the result, or the error string to show.
using CommandAnswer = std::expected<JsonText, std::string>;

// Called exactly once per command, on the calling thread for synchronous
// commands and on a runtime thread for task commands.
using Reply = std::function<void(CommandAnswer)>;

// The command names, in the order the window's table lists them.
inline constexpr std::string_view command_names[] = {
    "get_state", "pair",       "pair_via_browser", "open_pairing_url",  "cancel_browser_pair",
    "unpair",    "test_print", "set_autostart",    "check_for_updates",
};

// Runs one command. `args` is the call's argument object (null counts as an
// empty object). A bad call is answered at once with its error.
void dispatch(App& app, std::string_view name, const nlohmann::json& args, Reply reply);

}  // namespace agent_app
