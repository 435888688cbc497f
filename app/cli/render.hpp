#pragma once

// What the command line prints: the agent's state for a person, and the
// changes between two states, one line each.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/snapshot.hpp"

namespace agent_app::cli {

// Colours for a terminal; none for a pipe, a dumb terminal or NO_COLOR.
struct Style {
  bool colour = false;

  std::string paint(std::string_view text, const char* code) const;
  std::string bold(std::string_view t) const { return paint(t, "1"); }
  std::string green(std::string_view t) const { return paint(t, "32"); }
  std::string red(std::string_view t) const { return paint(t, "31"); }
  std::string yellow(std::string_view t) const { return paint(t, "33"); }
  std::string dim(std::string_view t) const { return paint(t, "2"); }
};

// Text from outside (stores, the spooler, the update feed, the agent's error
// texts) made safe for a terminal: every control character (C0, DEL, C1)
// and every byte that is not UTF-8 is written as "\xNN" (the log's own
// escaping), so no such text can move the cursor, clear a line, recolour or
// retitle the terminal. Every line the command line prints puts outside text
// through this.
std::string terminal_text(std::string_view text);
// The same for JSON text, whose encoder escapes C0 controls already: DEL and
// C1 controls become "\u007f"-style escapes, which leaves the JSON valid and
// equal in meaning.
std::string terminal_json(std::string_view json);

// The style for output on descriptor `fd`.
Style style_for(int fd);

// "HH:MM:SS" of a time in milliseconds since the Unix epoch, local time.
std::string clock_time(std::uint64_t at_ms);

std::string status_text(const UiState& state, const Style& s);
std::string printer_list(const UiState& state);
std::string update_text(const UpdateStatus& update);

// What changed from `before` (none: the first state seen) to `after`. Job
// lines carry no time of their own: "watch" stamps each line.
std::vector<std::string> changes(const UiState* before, const UiState& after, const Style& s);

}  // namespace agent_app::cli
