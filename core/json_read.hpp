#pragma once

// Strict JSON reading shared by every record the agent reads from outside:
// the configuration file, store answers and the release feed.
//
// Rules: keys are matched exactly, unknown keys are skipped, a key given twice
// anywhere in the document is an error, wrong types are errors, unsigned fields
// reject negative and fractional numbers, and optional fields accept null as
// absent (unless a field says otherwise).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace agent_core::json {

using Json = nlohmann::json;

// Nesting deeper than this is refused, so hostile input cannot exhaust the stack.
inline constexpr int max_depth = 128;

// Parses one JSON document. The text must be valid UTF-8, hold exactly one
// value (only whitespace may follow it), no object may repeat a key and the
// nesting may not exceed max_depth. The error text says what was wrong.
std::expected<Json, std::string> parse_strict(std::string_view text);

// Reads the fields of one JSON object. Every accessor records the first error it
// meets and returns a harmless default from then on, so a record reader reads
// all of its fields and checks ok() once at the end:
//
//   Fields f(value);
//   WireJob job{.id = f.string("id"), .printer = f.opt_string("printer")};
//   if (!f.ok()) return std::unexpected(f.error());
class Fields {
 public:
  explicit Fields(const Json& value);

  bool ok() const { return m_error.empty(); }
  const std::string& error() const { return m_error; }

  // True when the key is present (null counts as present).
  bool has(std::string_view key) const;

  // A required string.
  std::string string(std::string_view key);
  // A string that may be missing (then `fallback`); null is a type error.
  std::string string_or(std::string_view key, std::string fallback);
  // A string that may be missing or null; both mean absent.
  std::optional<std::string> opt_string(std::string_view key);

  // A boolean that may be missing (then `fallback`); null is a type error.
  bool boolean_or(std::string_view key, bool fallback);

  // A required unsigned 64-bit integer.
  std::uint64_t u64(std::string_view key);
  // An unsigned 64-bit integer that may be missing (then `fallback`); null is a type error.
  std::uint64_t u64_or(std::string_view key, std::uint64_t fallback);
  // An unsigned 64-bit integer that may be missing or null.
  std::optional<std::uint64_t> opt_u64(std::string_view key);
  // An unsigned 32-bit integer that may be missing or null; larger numbers are errors.
  std::optional<std::uint32_t> opt_u32(std::string_view key);

  // A required array; nullptr (and an error) when missing or not an array.
  const Json* array(std::string_view key);
  // An array that may be missing (nullptr); null is a type error.
  const Json* array_or_missing(std::string_view key);
  // An object that may be missing (nullptr); null is a type error.
  const Json* object_or_missing(std::string_view key);

  // Records an error found by the caller (for example in a nested record).
  void fail(std::string text);

 private:
  const Json* find(std::string_view key) const;
  std::optional<std::uint64_t> read_u64(std::string_view key, const Json& v);
  void type_error(std::string_view key, std::string_view expected, const Json& found);

  const Json& m_value;
  std::string m_error;
};

// The JSON type name used in error texts ("string", "number", "null", ...).
std::string_view type_name(const Json& value);

}  // namespace agent_core::json
