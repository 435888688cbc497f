// The strict JSON reader under every record the agent reads from outside.
//
// Properties: whatever it accepts is also plain JSON to nlohmann's ordinary
// parser and means the same; it is nested no deeper than the cap; it prints
// and reads back to the same value; and the field readers agree with the
// value's types.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json_read.hpp"
#include "core/text.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using agent_core::json::Json;

int depth_of(const Json& v) {
  if (!v.is_structured()) return 0;
  int deepest = 0;
  for (const auto& item : v) deepest = std::max(deepest, depth_of(item));
  return deepest + 1;
}

// Reads every member with each accessor and checks the accessor's verdict
// against the member's type.
void check_fields(const Json& doc) {
  for (const auto& [key, value] : doc.items()) {
    {
      agent_core::json::Fields f(doc);
      const std::string s = f.string(key);
      FUZZ_CHECK(f.ok() == value.is_string());
      if (f.ok()) FUZZ_CHECK(s == value.get<std::string>());
    }
    {
      agent_core::json::Fields f(doc);
      const auto s = f.opt_string(key);
      FUZZ_CHECK(f.ok() == (value.is_string() || value.is_null()));
      FUZZ_CHECK(s.has_value() == value.is_string());
    }
    {
      agent_core::json::Fields f(doc);
      const auto n = f.opt_u64(key);
      const bool is_unsigned =
          value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
      FUZZ_CHECK(f.ok() == (is_unsigned || value.is_null()));
      if (n) FUZZ_CHECK(Json(*n) == value);
    }
    {
      agent_core::json::Fields f(doc);
      const auto n = f.opt_u32(key);
      if (n) FUZZ_CHECK(Json(*n) == value);
      if (f.ok() && value.is_number_unsigned()) FUZZ_CHECK(value.get<std::uint64_t>() <= 0xFFFFFFFFull);
    }
    {
      agent_core::json::Fields f(doc);
      const bool b = f.boolean_or(key, false);
      FUZZ_CHECK(f.ok() == value.is_boolean());
      if (f.ok()) FUZZ_CHECK(b == value.get<bool>());
    }
    {
      agent_core::json::Fields f(doc);
      FUZZ_CHECK((f.array_or_missing(key) != nullptr) == value.is_array());
      FUZZ_CHECK(f.ok() == value.is_array());
    }
    {
      agent_core::json::Fields f(doc);
      FUZZ_CHECK((f.object_or_missing(key) != nullptr) == value.is_object());
      FUZZ_CHECK(f.ok() == value.is_object());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto doc = agent_core::json::parse_strict(text);
  if (!doc) {
    // Every record reader passes this error on to the log and the window, so
    // it must be valid text even when the input was not.
    FUZZ_CHECK(!doc.error().empty());
    FUZZ_CHECK(agent_core::is_valid_utf8(doc.error()));
    return 0;
  }
  FUZZ_CHECK(agent_core::is_valid_utf8(text));
  FUZZ_CHECK(depth_of(*doc) <= agent_core::json::max_depth);

  const Json plain = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!plain.is_discarded());
  FUZZ_CHECK(plain == *doc);

  const std::string printed = doc->dump();
  auto again = agent_core::json::parse_strict(printed);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *doc);

  if (doc->is_object()) check_fields(*doc);
  return 0;
}
