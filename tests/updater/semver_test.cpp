// Version precedence decides whether a release is installed at all, so the
// semver rules are checked case by case.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/updater/semver.hpp"

namespace {

using agent_app::updater::compare;
using agent_app::updater::parse_semver;

// Parses both texts and hands the results to compare. It uses EXPECT rather than ASSERT because
// gtest's fatal assertions need a function returning void. If either text fails to parse, the test
// is already marked failed, and the returned equal is only a filler that keeps the empty results
// from being dereferenced.
std::strong_ordering cmp(const std::string& a, const std::string& b) {
  auto x = parse_semver(a);
  auto y = parse_semver(b);
  EXPECT_TRUE(x) << a << ": " << (x ? "" : x.error());
  EXPECT_TRUE(y) << b << ": " << (y ? "" : y.error());
  if (!x || !y) return std::strong_ordering::equal;
  return compare(*x, *y);
}

TEST(SemVer, PrecedenceFollowsTheSemverChainInOrder) {
  // The ordering example of semver 2.0.0, plus the core numbers compared as
  // numbers rather than text.
  const std::vector<std::string> ascending = {"0.9.99",     "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                              "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                                              "1.0.0",      "1.0.1",        "1.1.1",         "1.2.0",
                                              "1.10.0",     "2.0.0",        "10.0.0"};
  // Every ordered pair is tried, each entry against itself included, so 15 entries give 225
  // comparisons that cover less, equal and greater in both directions. A new entry must go at its
  // exact rank and must not tie with another one.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      // The positions supply the expected answer. For i = 6 and j = 5, "1.0.0-beta.11" must be
      // greater than "1.0.0-beta.2", although comparing 11 and 2 as text would say less.
      const auto expected = i <=> j;
      EXPECT_EQ(cmp(ascending[i], ascending[j]), expected) << ascending[i] << " vs " << ascending[j];
    }
  }
}

TEST(SemVer, SpecificPairsCompareAsSemverSays) {
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering expected;
    const char* why;
  };
  // These rows include ties, which the strictly ascending chain above can't hold. The last row
  // uses the largest unsigned 64-bit value and its neighbour, so a signed or floating-point
  // conversion would lose the difference.
  const Case cases[] = {
      {"1.0.0+build.1", "1.0.0+build.2", std::strong_ordering::equal, "build metadata is ignored"},
      {"1.0.0+zzz", "1.0.0", std::strong_ordering::equal, "build metadata is ignored"},
      {"1.0.0-rc.1+b", "1.0.0-rc.1", std::strong_ordering::equal, "build metadata after a pre-release"},
      {"1.1.1", "1.1.1", std::strong_ordering::equal, "the running version"},
      {"1.0.0-2", "1.0.0-10", std::strong_ordering::less, "numeric identifiers compare as numbers"},
      {"1.0.0-10", "1.0.0-a", std::strong_ordering::less, "numeric below alphanumeric"},
      {"1.0.0-a-b", "1.0.0-a", std::strong_ordering::greater, "a hyphen is part of an identifier"},
      {"1.0.0-B", "1.0.0-a", std::strong_ordering::less, "alphanumeric identifiers compare in ASCII order"},
      {"1.0.0-alpha.1.0", "1.0.0-alpha.1", std::strong_ordering::greater, "a longer list wins on a tie"},
      {"1.1.2-rc.1", "1.1.1", std::strong_ordering::greater, "a pre-release of a later version is newer"},
      {"18446744073709551615.0.0", "18446744073709551614.0.0", std::strong_ordering::greater, "64-bit numbers"},
  };
  for (const auto& c : cases) EXPECT_EQ(cmp(c.a, c.b), c.expected) << c.a << " vs " << c.b << ": " << c.why;
}

TEST(SemVer, ParsesEveryPart) {
  // Only the first hyphen opens the pre-release; the one in "x-y" stays inside its identifier.
  auto v = parse_semver("1.22.333-rc.1.x-y+exp.sha.5114f85");
  // Stops here on a parse failure, since the lines below dereference v.
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 22u);
  EXPECT_EQ(v->patch, 333u);
  EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1", "x-y"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"exp", "sha", "5114f85"}));
}

TEST(SemVer, RejectsWhatSemverDoesNotAllowWithAClearText) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The full message is matched, so rewording the parser's errors means editing this table. In
  // "1.2.3+a+b" only the first plus opens the build metadata, which leaves "a+b" as one bad
  // identifier. The last row is 2^64, one above the largest number accepted in the pairs test.
  const Case cases[] = {
      {"", "invalid version \"\": expected MAJOR.MINOR.PATCH"},
      {"1.2", "invalid version \"1.2\": expected MAJOR.MINOR.PATCH"},
      {"1.2.3.4", "invalid version \"1.2.3.4\": expected MAJOR.MINOR.PATCH"},
      {"v1.2.3", "invalid version \"v1.2.3\": major version is not a number"},
      {"01.2.3", "invalid version \"01.2.3\": major version has a leading zero"},
      {"1.02.3", "invalid version \"1.02.3\": minor version has a leading zero"},
      {"1.2.-3", "invalid version \"1.2.-3\": patch version is not a number"},
      {" 1.2.3", "invalid version \" 1.2.3\": major version is not a number"},
      {"1.2.3-", "invalid version \"1.2.3-\": pre-release has an empty identifier"},
      {"1.2.3-a..b", "invalid version \"1.2.3-a..b\": pre-release has an empty identifier"},
      {"1.2.3-01", "invalid version \"1.2.3-01\": pre-release identifier \"01\" has a leading zero"},
      {"1.2.3-a_b",
       "invalid version \"1.2.3-a_b\": pre-release identifier \"a_b\" holds a character other than "
       "[0-9A-Za-z-]"},
      {"1.2.3+", "invalid version \"1.2.3+\": build metadata has an empty identifier"},
      {"1.2.3+a+b",
       "invalid version \"1.2.3+a+b\": build metadata identifier \"a+b\" holds a character other "
       "than [0-9A-Za-z-]"},
      {"18446744073709551616.0.0", "invalid version \"18446744073709551616.0.0\": major version is too large"},
  };
  for (const auto& c : cases) {
    auto v = parse_semver(c.text);
    // A text that parses by mistake has no error to read, so the test ends here and the remaining
    // rows are not tried.
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error(), c.error);
  }
  // Leading zeros are fine in build metadata.
  EXPECT_TRUE(parse_semver("1.2.3+001"));
}

}  // namespace
