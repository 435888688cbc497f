#pragma once

// Semantic versions (semver 2.0.0): parsing and precedence. The release feed
// offers a version and the agent installs it only when it is newer.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace agent_app::updater {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers after '-'
  std::vector<std::string> build;        // after '+'; ignored for precedence
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]" exactly as semver 2.0.0 writes it:
// no leading zeros in numbers, no empty identifiers, only [0-9A-Za-z-].
std::expected<SemVer, std::string> parse_semver(std::string_view text);

// Precedence: the numbers, then a version with a pre-release is lower than the
// same version without; pre-release identifiers compare left to right,
// numeric ones as numbers and below alphanumeric ones, and a longer list wins
// when one is a prefix of the other. Build metadata plays no part, so two
// versions that differ only in it compare equal.
std::strong_ordering compare(const SemVer& a, const SemVer& b);

}  // namespace agent_app::updater
