#pragma once

// Small text helpers for bytes that come from outside (tool output, node names).

#include <string>
#include <string_view>
#include <vector>

namespace agent_core {

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD the way
// the WHATWG decoder does (one replacement per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Unicode White_Space test for one code point.
bool is_unicode_space(char32_t cp);

// Trims Unicode white space from both ends of valid UTF-8 text.
std::string_view trim(std::string_view text);

// Splits valid UTF-8 text at runs of Unicode white space, skipping empty words.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Removes every trailing '/'.
std::string_view trim_trailing_slashes(std::string_view text);

// Text from outside (a store's answer, a document, a feed, tool output) made
// safe for one log line: control bytes (below 0x20 and 0x7f), C1 control
// characters and bytes that are not valid UTF-8 are written as \xNN, so a
// forged newline or terminal escape cannot start a line of its own or repaint
// the terminal. Valid UTF-8 text is kept as it is.
std::string log_safe(std::string_view text);

// `text` whole when it has at most `max_bytes` bytes; otherwise its start, cut
// where no UTF-8 sequence is split, followed by "…" (U+2026), together at most
// `max_bytes` bytes. For text from outside that is shown or kept (a store's
// order name, an error message) and must stay small whatever was sent.
std::string cut_text(std::string_view text, std::size_t max_bytes);

// The system's text for an errno value (what strerror gives), safe to call on
// any thread: strerror may hand every thread the same buffer.
std::string system_error_text(int err);

}  // namespace agent_core
