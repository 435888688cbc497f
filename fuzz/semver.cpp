// The version reader of the release feed.
//
// Input: two versions separated by a newline. Properties: a version that
// reads is written back as exactly the same text; precedence is a total
// order that ignores build metadata.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/updater/semver.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using agent_app::updater::SemVer;

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ".") + id;
  return out;
}

std::string written(const SemVer& v) {
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (!v.pre_release.empty()) out += "-" + joined(v.pre_release);
  if (!v.build.empty()) out += "+" + joined(v.build);
  return out;
}

std::strong_ordering reversed(std::strong_ordering o) { return 0 <=> o; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using agent_app::updater::compare;
  using agent_app::updater::parse_semver;
  const auto [first, second] = fuzz::split_two(fuzz::as_text(data, size));

  auto a = parse_semver(first);
  auto b = parse_semver(second);
  if (a) {
    FUZZ_CHECK(written(*a) == first);
    FUZZ_CHECK(compare(*a, *a) == std::strong_ordering::equal);
    SemVer without_build = *a;
    without_build.build.clear();
    FUZZ_CHECK(compare(*a, without_build) == std::strong_ordering::equal);
  } else {
    FUZZ_CHECK(!a.error().empty());
  }
  if (a && b) {
    const auto ab = compare(*a, *b);
    FUZZ_CHECK(compare(*b, *a) == reversed(ab));
    // Equal precedence means equal apart from build metadata.
    if (ab == std::strong_ordering::equal) {
      FUZZ_CHECK(a->major == b->major && a->minor == b->minor && a->patch == b->patch);
      FUZZ_CHECK(a->pre_release == b->pre_release);
    }
  }
  return 0;
}
