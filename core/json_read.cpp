/*
 * Turns JSON text into a nlohmann value under stricter rules than the library's own, then reads
 * typed fields out of it. parse_strict hooks the parser's event callback to refuse deep nesting
 * and repeated keys while the tree is being built. A Fields object then wraps one object of that
 * tree: its accessors look keys up through find and report problems through fail, which keeps the
 * first text. Values returned after a problem are placeholders, so the caller must check ok()
 * before using them.
 */
#include "core/json_read.hpp"

#include "core/text.hpp"

#include <stdexcept>
#include <unordered_set>
#include <vector>

namespace agent_core::json {

namespace {

// A type of its own lets the callback's refusals leave the parser as exceptions and be caught
// apart from nlohmann's, so their text is returned unchanged.
struct StrictnessError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

std::expected<Json, std::string> parse_strict(std::string_view text) {
  // One key set per open object; arrays need no entry because keys only
  // occur directly inside objects.
  std::vector<std::unordered_set<std::string>> open_objects;
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        // At a start event depth counts the containers already open, so the outermost arrives as
        // 0. The 128th nested level arrives as 127 and passes; the 129th arrives as 128 and is
        // refused.
        if (depth >= max_depth) throw StrictnessError("nesting deeper than " + std::to_string(max_depth));
        if (event == Json::parse_event_t::object_start) open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        // Only the innermost open object's set is consulted: {"a":{"a":1}} passes because each
        // object has its own set, while {"a":1,"a":2} fails at the second insert. Without this
        // check the parser would accept the repeat silently.
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second)
          throw StrictnessError("duplicate key \"" + parsed.get<std::string>() + "\"");
        break;
      case Json::parse_event_t::array_end:
      case Json::parse_event_t::value:
        break;
    }
    // Returning false would make the parser drop the value from the result, so everything that did
    // not throw is kept.
    return true;
  };
  // The parser stops at a raw NUL byte as if the input ended there, which
  // would let text after it through. A NUL is never valid outside a string
  // and must be escaped inside one, so it always makes the text invalid.
  if (text.find('\0') != std::string_view::npos) return std::unexpected(std::string("NUL byte in JSON text"));
  try {
    return Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                       /*ignore_comments=*/false);
  } catch (const StrictnessError& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const Json::exception& e) {
    // The parser quotes the bytes it last read, which need not be UTF-8.
    return std::unexpected(utf8_lossy(e.what()));
  }
}

std::string_view type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::binary:
      return "binary";
    case Json::value_t::discarded:
      return "discarded";
  }
  return "unknown";
}

// Keeps a reference, not a copy, so the value must outlive this reader. For a non-object the error
// is set here and find returns nullptr for every key.
Fields::Fields(const Json& value) : m_value(value) {
  if (!value.is_object()) m_error = "expected an object, found " + std::string(type_name(value));
}

const Json* Fields::find(std::string_view key) const {
  if (!m_value.is_object()) return nullptr;
  auto it = m_value.find(key);
  return it == m_value.end() ? nullptr : &*it;
}

bool Fields::has(std::string_view key) const { return find(key) != nullptr; }

void Fields::fail(std::string text) {
  if (m_error.empty()) m_error = std::move(text);
}

void Fields::type_error(std::string_view key, std::string_view expected, const Json& found) {
  fail("field \"" + std::string(key) + "\": expected " + std::string(expected) + ", found " +
       std::string(type_name(found)));
}

// An empty result can be a real "" in the document or the sign of an error; only ok() tells them
// apart.
std::string Fields::string(std::string_view key) {
  const Json* v = find(key);
  if (v == nullptr) {
    if (m_value.is_object()) fail("missing field \"" + std::string(key) + "\"");
    return {};
  }
  if (!v->is_string()) {
    type_error(key, "a string", *v);
    return {};
  }
  return v->get<std::string>();
}

// The fallback stands in for a missing key only. A wrong type gives an empty string with the
// error, unlike boolean_or and u64_or, which return their fallback in that case too.
std::string Fields::string_or(std::string_view key, std::string fallback) {
  const Json* v = find(key);
  if (v == nullptr) return fallback;
  if (!v->is_string()) {
    type_error(key, "a string", *v);
    return {};
  }
  return v->get<std::string>();
}

std::optional<std::string> Fields::opt_string(std::string_view key) {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    type_error(key, "a string or null", *v);
    return std::nullopt;
  }
  return v->get<std::string>();
}

bool Fields::boolean_or(std::string_view key, bool fallback) {
  const Json* v = find(key);
  if (v == nullptr) return fallback;
  if (!v->is_boolean()) {
    type_error(key, "a boolean", *v);
    return fallback;
  }
  return v->get<bool>();
}

std::optional<std::uint64_t> Fields::read_u64(std::string_view key, const Json& v) {
  // nlohmann stores non-negative integers as number_unsigned; negative ones as
  // number_integer and anything with a fraction or exponent as number_float.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Parsed text stores 5 as unsigned already; this accepts a non-negative value stored as signed,
  // as when a Json is built in code from an int.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  type_error(key, "an unsigned integer", v);
  if (v.is_number()) m_error += " (" + v.dump() + ")";
  return std::nullopt;
}

std::uint64_t Fields::u64(std::string_view key) {
  const Json* v = find(key);
  if (v == nullptr) {
    if (m_value.is_object()) fail("missing field \"" + std::string(key) + "\"");
    return 0;
  }
  return read_u64(key, *v).value_or(0);
}

std::uint64_t Fields::u64_or(std::string_view key, std::uint64_t fallback) {
  const Json* v = find(key);
  if (v == nullptr) return fallback;
  return read_u64(key, *v).value_or(fallback);
}

// Absent, null and wrongly typed all give nullopt, but only the last records an error.
std::optional<std::uint64_t> Fields::opt_u64(std::string_view key) {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return read_u64(key, *v);
}

std::optional<std::uint32_t> Fields::opt_u32(std::string_view key) {
  auto n = opt_u64(key);
  if (!n) return std::nullopt;
  // The range is checked before the cast, which would otherwise wrap: 4294967295 passes, while
  // 4294967296 would become 0.
  if (*n > 0xFFFFFFFFull) {
    fail("field \"" + std::string(key) + "\": " + std::to_string(*n) + " is larger than 4294967295");
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*n);
}

// The pointer refers into the wrapped document, so it is valid only while that document lives
// unchanged.
const Json* Fields::array(std::string_view key) {
  const Json* v = find(key);
  if (v == nullptr) {
    if (m_value.is_object()) fail("missing field \"" + std::string(key) + "\"");
    return nullptr;
  }
  if (!v->is_array()) {
    type_error(key, "an array", *v);
    return nullptr;
  }
  return v;
}

const Json* Fields::array_or_missing(std::string_view key) {
  const Json* v = find(key);
  if (v == nullptr) return nullptr;
  if (!v->is_array()) {
    type_error(key, "an array", *v);
    return nullptr;
  }
  return v;
}

const Json* Fields::object_or_missing(std::string_view key) {
  const Json* v = find(key);
  if (v == nullptr) return nullptr;
  if (!v->is_object()) {
    type_error(key, "an object", *v);
    return nullptr;
  }
  return v;
}

}  // namespace agent_core::json
