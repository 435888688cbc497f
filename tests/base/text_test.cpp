#include "core/text.hpp"

#include <gtest/gtest.h>

using namespace agent_core;

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string R = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xE2\x82", R},                  // truncated 3-byte sequence: one replacement
      {"\xE2\x82" "A", R + "A"},
      {"\xED\xA0\x80", R + R + R},      // surrogate: each byte replaced
      {"\xC0\xAF", R + R},              // overlong
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim(" \t\r\n x y \n"), "x y");
  EXPECT_EQ(trim("\xC2\xA0name\xE3\x80\x80"), "name");  // no-break space, ideographic space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim("\xC3\xA9"), "\xC3\xA9");
}

TEST(SplitWhitespace, SplitsAtRunsAndSkipsLeading) {
  const auto w = split_whitespace("\t printer  Office_Laser\xE2\x80\x83is idle.");
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0], "printer");
  EXPECT_EQ(w[1], "Office_Laser");
  EXPECT_EQ(w[2], "is");
}

TEST(TrimTrailingSlashes, RemovesEverySlashAtTheEnd) {
  EXPECT_EQ(trim_trailing_slashes("b///"), "b");
  EXPECT_EQ(trim_trailing_slashes("///"), "");
  EXPECT_EQ(trim_trailing_slashes("b/x"), "b/x");
}
