#pragma once

// Shared by the store-record targets: a record a reader accepted is written
// back as JSON by the harness and must read back equal, and the reader must
// only accept documents the strict parser accepts.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "fuzz/fuzz_check.hpp"

namespace fuzz {

using Json = nlohmann::json;

inline Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The reader's verdict on a text must match the strict parser's: no record
// comes out of text that is not one strict JSON document.
inline void check_strict_first(std::string_view text, bool reader_accepted) {
  if (reader_accepted) FUZZ_CHECK(agent_core::json::parse_strict(text).has_value());
}

}  // namespace fuzz
