#pragma once

// The answer of one command, as every face receives it.

#include <expected>
#include <functional>
#include <string>

namespace agent_app {

// A successful answer as JSON text. Kept as text so the snapshot's fixed key
// order reaches every face intact.
struct JsonText {
  std::string text;

  bool operator==(const JsonText&) const = default;
};

// The answer of one command: the result, or the error string to show.
using CommandAnswer = std::expected<JsonText, std::string>;

// Called exactly once per command, on the calling thread for synchronous
// commands and on a runtime thread for task commands.
using Reply = std::function<void(CommandAnswer)>;

}  // namespace agent_app
