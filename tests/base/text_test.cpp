/*
 * Compares the text helpers' results byte for byte, each helper on its own. They treat malformed
 * UTF-8 differently: utf8_lossy puts a replacement character in its place, log_safe spells the
 * bytes out as visible escapes, and cut_text passes them through.
 */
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
  // E2 82 begins a valid sequence and gets one replacement; ED cannot be followed by A0, nor F4 by
  // 90, so there every byte counts alone. Some literals are split because a hex escape would
  // swallow a following b or A.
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
  // Both bytes are above 0x7F, like those of the spaces removed above, yet they form a letter and
  // must stay.
  EXPECT_EQ(trim("\xC3\xA9"), "\xC3\xA9");
}

TEST(SplitWhitespace, SplitsAtRunsAndSkipsLeading) {
  const auto w = split_whitespace("\t printer  Office_Laser\xE2\x80\x83is idle.");
  // The double space yields no empty word, and the em space (E2 80 83) separates like an ASCII
  // one.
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
  // Escapes are written per byte, so the valid two-byte U+009B becomes \xc2\x9b. Since a backslash
  // is kept, the output cannot be turned back: a typed \x0a looks the same as an escaped newline.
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
  // The wording is glibc's; a number without a message still yields text that carries it.
  const std::vector<Case> cases = {
      {ENOENT, "No such file or directory"},
      {EACCES, "Permission denied"},
      {ENOSPC, "No space left on device"},
      {99999, "Unknown error 99999"},
  };
  for (const auto& c : cases) EXPECT_EQ(system_error_text(c.err), c.text) << c.err;
}

TEST(CutText, KeepsShortTextAndCutsLongTextWholeSequencesOnly) {
  const std::string E = "\xE2\x80\xA6";  // the ellipsis, three bytes
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
    const char* why;
  };
  // The limit counts bytes and includes the ellipsis: with 6, three remain for text, and ab plus
  // half of a two-byte letter falls back to ab. In the last row five bytes remain and two are
  // kept, so stepping back over continuation bytes must stop after three.
  const Case cases[] = {
      {"abcdef", 6, "abcdef", "exactly at the limit: whole"},
      {"abcdefg", 6, "abc" + E, "one over: three bytes and the ellipsis"},
      {"ab\xC3\xA9zzz", 6, "ab" + E, "a two-byte letter that would be split goes whole"},
      {"a\xF0\x9F\x94\x91xyz", 7, "a" + E, "so does a four-byte one"},
      {"\xF0\x9F\x94\x91\xF0\x9F\x94\x91", 7, "\xF0\x9F\x94\x91" + E, "a cut between sequences keeps both"},
      {"abcdef", 2, "", "no room even for the ellipsis"},
      {std::string(10, '\x80'), 8, std::string(2, '\x80') + E, "bytes that are not UTF-8 are cut anyway"},
  };
  for (const auto& c : cases) {
    const std::string got = cut_text(c.in, c.max);
    EXPECT_EQ(got, c.out) << c.why;
    // Tests the limit separately, so a row whose expected text is itself too long fails too.
    EXPECT_LE(got.size(), c.max) << c.why;
  }
}
