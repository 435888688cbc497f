#include "core/text.hpp"

#include <cerrno>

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
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\xE2\x82", R},  // truncated 3-byte sequence: one replacement
      {"\xE2\x82"
       "A",
       R + "A"},
      {"\xED\xA0\x80", R + R + R},          // surrogate: each byte replaced
      {"\xC0\xAF", R + R},                  // overlong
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

TEST(LogSafe, EscapesControlBytesAndInvalidUtf8AndKeepsText) {
  struct Case {
    std::string in;
    std::string out;
    const char* why;
  };
  const Case cases[] = {
      {"plain text: HTTP 503", "plain text: HTTP 503", "ordinary text unchanged"},
      {"B\xC3\xBCro \xE2\x82\xAC \xF0\x9F\x96\xA8", "B\xC3\xBCro \xE2\x82\xAC \xF0\x9F\x96\xA8", "valid UTF-8 kept"},
      {"feed\nupdate installed; restarting", "feed\\x0aupdate installed; restarting", "a forged second line"},
      {"a\r\nb\tc", "a\\x0d\\x0ab\\x09c", "CR, LF and tab"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07", "terminal escapes"},
      {std::string("a\0b", 3), "a\\x00b", "NUL"},
      {"del\x7f", "del\\x7f", "DEL"},
      {"csi\xC2\x9B"
       "31m",
       "csi\\xc2\\x9b31m", "C1 control CSI in UTF-8"},
      {"bad\xFF\xC3", "bad\\xff\\xc3", "invalid and truncated bytes"},
      {"back\\slash", "back\\slash", "a backslash stays"},
      {"", "", "empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_safe(c.in), c.out) << c.why;
}

TEST(SystemErrorText, GivesTheSystemsTextForAnErrorNumber) {
  struct Case {
    int err;
    std::string text;
  };
  const std::vector<Case> cases = {
      {ENOENT, "No such file or directory"},
      {EACCES, "Permission denied"},
      {ENOSPC, "No space left on device"},
      {99999, "Unknown error 99999"},
  };
  for (const auto& c : cases) EXPECT_EQ(system_error_text(c.err), c.text) << c.err;
}
