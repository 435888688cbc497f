/*
 * Checks the strict JSON reader and the typed field reader that works on its result. parse_strict
 * gives a value or an error, so malformed text ends there. Fields then reads members from the
 * parsed value and keeps any failure inside itself, which is why the tests do their reads first
 * and ask ok() or error() afterwards.
 */
#include "core/json_read.hpp"

#include <gtest/gtest.h>

using agent_core::json::Fields;
using agent_core::json::parse_strict;

TEST(ParseStrict, RejectsWhatAStrictReaderMust) {
  struct Case {
    std::string text;
    const char* why;
  };
  // The explicit length 10 covers seven bytes of object, the NUL and two bytes of {}; without it
  // the string would end at the NUL and hold valid JSON. The 200 brackets balance, so only their
  // depth can fail that row.
  const std::vector<Case> bad = {
      {R"({"a":1,"a":2})", "duplicate key at top level"},
      {R"({"x":{"b":1,"b":1}})", "duplicate key in a nested object"},
      {R"([{"k":1},{"k":2,"k":3}])", "duplicate key inside an array element"},
      {R"({"a":1} x)", "trailing text"},
      {std::string("{\"a\":1}\0{}", 10), "text hidden after a NUL byte"},
      {"{\"a\":\"\xff\"}", "invalid UTF-8 in a string"},
      {std::string(200, '[') + std::string(200, ']'), "nesting deeper than the cap"},
      {"", "empty text"},
      {"{\"a\":1,}", "trailing comma"},
      {"// c\n{}", "comment"},
  };
  for (const auto& c : bad) EXPECT_FALSE(parse_strict(c.text).has_value()) << c.why;
}

TEST(ParseStrict, AcceptsSameKeyInSiblingObjectsAndTrailingWhitespace) {
  auto v = parse_strict(" {\"a\":{\"k\":1},\"b\":{\"k\":2},\"c\":[{\"k\":1},{\"k\":2}]} \n");
  ASSERT_TRUE(v.has_value()) << v.error();
  // The name k occurs four times, each in its own object, so duplicates must be tracked per object
  // and not across the text.
  EXPECT_EQ((*v)["b"]["k"], 2);
}

TEST(Fields, ReadsRequiredOptionalAndNullableFields) {
  auto v = parse_strict(R"({"s":"x","n":null,"u":7,"b":true,"arr":[1]})");
  ASSERT_TRUE(v.has_value());
  Fields f(*v);
  EXPECT_EQ(f.string("s"), "x");
  EXPECT_EQ(f.opt_string("n"), std::nullopt);
  EXPECT_EQ(f.opt_string("missing"), std::nullopt);
  EXPECT_EQ(f.string_or("missing", "d"), "d");
  EXPECT_EQ(f.u64("u"), 7u);
  EXPECT_EQ(f.opt_u32("u"), 7u);
  EXPECT_TRUE(f.boolean_or("b", false));
  EXPECT_NE(f.array("arr"), nullptr);
  // Null and missing optional fields read above must not count as errors.
  EXPECT_TRUE(f.ok()) << f.error();
}

TEST(Fields, TypeRulesFailTheRecord) {
  struct Case {
    const char* json;
    std::function<void(Fields&)> read;
    const char* why;
  };
  // A default stands in for a missing member only: null or a wrong type still fails. 4294967296 is
  // 2^32, one more than a u32 holds.
  const std::vector<Case> cases = {
      {R"({})", [](Fields& f) { f.string("id"); }, "missing required string"},
      {R"({"id":5})", [](Fields& f) { f.string("id"); }, "number where a string is required"},
      {R"({"id":null})", [](Fields& f) { f.string("id"); }, "null for a required string"},
      {R"({"s":null})", [](Fields& f) { f.string_or("s", ""); }, "null for a defaulted string"},
      {R"({"n":-1})", [](Fields& f) { f.u64_or("n", 20); }, "negative unsigned"},
      {R"({"n":2.5})", [](Fields& f) { f.u64_or("n", 20); }, "fractional unsigned"},
      {R"({"n":2.0})", [](Fields& f) { f.opt_u64("n"); }, "2.0 is not an integer"},
      {R"({"n":4294967296})", [](Fields& f) { f.opt_u32("n"); }, "larger than u32"},
      {R"({"b":null})", [](Fields& f) { f.boolean_or("b", false); }, "null boolean"},
      {R"({"b":"true"})", [](Fields& f) { f.boolean_or("b", false); }, "string boolean"},
      {R"({"a":null})", [](Fields& f) { f.array_or_missing("a"); }, "null array"},
      {R"([])", [](Fields&) {}, "not an object"},
  };
  for (const auto& c : cases) {
    auto v = parse_strict(c.json);
    ASSERT_TRUE(v.has_value()) << c.why;
    Fields f(*v);
    c.read(f);
    // The [] row reads nothing, so constructing Fields on a non-object must already record the
    // failure.
    EXPECT_FALSE(f.ok()) << c.why;
  }
}

TEST(Fields, KeepsTheFirstErrorAndNamesTheField) {
  auto v = parse_strict(R"({"a":1,"b":2})");
  Fields f(*v);
  f.string("a");
  f.string("b");
  // Both members are numbers and both reads fail; the second must not overwrite the first message.
  EXPECT_EQ(f.error(), "field \"a\": expected a string, found number");
}
