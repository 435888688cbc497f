/*
 * Parses version text into numbers and identifiers, and ranks two parsed versions. parse_semver
 * takes the text apart from the right, first build metadata, then pre-release, then the three core
 * numbers, with shared helpers enforcing the rules for each piece. compare relies on those rules
 * having been applied, so a SemVer filled in by other means must keep them.
 */
#include "app/updater/semver.hpp"

#include <algorithm>
#include <charconv>

namespace agent_app::updater {

namespace {

bool is_digits(std::string_view s) {
  // all_of is true for an empty range, hence the separate check for empty text.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// Empty parts are kept so that callers can reject them: "1..2" gives three parts, and empty text
// gives one empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// A numeric field of the core or of the pre-release: digits, no leading zero
// unless it is "0", and it must fit in 64 bits.
std::expected<std::uint64_t, std::string> number(std::string_view s, std::string_view what) {
  if (!is_digits(s)) return std::unexpected(std::string(what) + " is not a number");
  if (s.size() > 1 && s.front() == '0') return std::unexpected(std::string(what) + " has a leading zero");
  std::uint64_t n = 0;
  // Only digits reach this point, so overflow is the one way to fail; 18446744073709551615 is the
  // largest value accepted.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::unexpected(std::string(what) + " is too large");
  return n;
}

std::expected<std::vector<std::string>, std::string> identifiers(std::string_view s, std::string_view what,
                                                                 bool numeric_rules) {
  std::vector<std::string> out;
  for (auto id : split_dots(s)) {
    if (id.empty()) return std::unexpected(std::string(what) + " has an empty identifier");
    if (!std::all_of(id.begin(), id.end(), is_identifier_char)) {
      return std::unexpected(std::string(what) + " identifier \"" + std::string(id) +
                             "\" holds a character other than [0-9A-Za-z-]");
    }
    // Build metadata passes false here, so "01" is fine after '+' but refused in a pre-release.
    if (numeric_rules && is_digits(id)) {
      // The value is dropped and only its validity matters; the identifier is stored as text,
      // which compare works on.
      if (auto n = number(id, std::string(what) + " identifier \"" + std::string(id) + "\""); !n) {
        return std::unexpected(n.error());
      }
    }
    out.emplace_back(id);
  }
  return out;
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  const auto fail = [&](const std::string& why) {
    return std::unexpected("invalid version \"" + std::string(text) + "\": " + why);
  };
  std::string_view rest = text;
  SemVer v;
  // Build metadata must come off first because it may contain '-': in 1.0.0+a-b the dash does not
  // start a pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    auto b = identifiers(rest.substr(plus + 1), "build metadata", false);
    if (!b) return fail(b.error());
    v.build = std::move(*b);
    rest = rest.substr(0, plus);
  }
  // Only the first dash separates; later ones belong to the identifiers, so 1.0.0-rc-1 has the
  // single identifier "rc-1".
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    auto p = identifiers(rest.substr(dash + 1), "pre-release", true);
    if (!p) return fail(p.error());
    v.pre_release = std::move(*p);
    rest = rest.substr(0, dash);
  }
  const auto core = split_dots(rest);
  if (core.size() != 3) return fail("expected MAJOR.MINOR.PATCH");
  const char* names[] = {"major version", "minor version", "patch version"};
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto n = number(core[i], names[i]);
    if (!n) return fail(n.error());
    *fields[i] = *n;
  }
  return v;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release ranks below the release it leads up to.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // false orders below true, so the side that has a pre-release is less; two plain releases come
    // out equal.
    return a.pre_release.empty() <=> b.pre_release.empty();
  }
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& x = a.pre_release[i];
    const auto& y = b.pre_release[i];
    const bool xn = is_digits(x);
    const bool yn = is_digits(y);
    if (xn && yn) {
      // Validated: no leading zeros, so the longer one is the larger number.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      // With equal lengths, text order is numeric order: "12" is below "15", while "9" against
      // "10" was settled by length.
      if (auto c = x.compare(y) <=> 0; c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x.compare(y) <=> 0; c != 0) {
      // Character-code order puts upper case before lower case, so "RC" ranks below "beta".
      return c;
    }
  }
  // All shared identifiers were equal, so the shorter list is lower: rc comes before rc.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace agent_app::updater
