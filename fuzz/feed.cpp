// The release feed reader.
//
// Properties: a feed that reads is written back by the harness and reads
// again to the same feed; the entry chosen for this machine is one the feed
// holds; the version text goes through the version reader without harm.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "app/updater/feed.hpp"
#include "app/updater/semver.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using agent_app::updater::ReleaseEntry;
using agent_app::updater::ReleaseFeed;

bool same(const ReleaseFeed& a, const ReleaseFeed& b) {
  return a.version == b.version && a.notes == b.notes && a.pub_date == b.pub_date && a.platforms == b.platforms &&
         a.fallback == b.fallback;
}

nlohmann::json written(const ReleaseFeed& feed) {
  nlohmann::json j = nlohmann::json::object();
  j["version"] = feed.version;
  if (feed.notes) j["notes"] = *feed.notes;
  if (feed.pub_date) j["pub_date"] = *feed.pub_date;
  if (feed.fallback) {
    j["url"] = feed.fallback->url;
    j["signature"] = feed.fallback->signature;
  }
  if (!feed.platforms.empty() || !feed.fallback) {
    nlohmann::json platforms = nlohmann::json::object();
    for (const auto& [key, entry] : feed.platforms)
      platforms[key] = {{"url", entry.url}, {"signature", entry.signature}};
    j["platforms"] = std::move(platforms);
  }
  return j;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace agent_app::updater;
  const std::string_view text = fuzz::as_text(data, size);
  auto feed = parse_feed(text);
  if (!feed) {
    FUZZ_CHECK(feed.error().starts_with("the update feed is not valid: "));
    return 0;
  }

  auto again = parse_feed(written(*feed).dump());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(same(*again, *feed));

  auto entry = select_entry(*feed, platform_keys());
  if (entry) {
    bool held = feed->fallback == *entry;
    for (const auto& [key, e] : feed->platforms) held = held || e == *entry;
    FUZZ_CHECK(held);
  } else {
    FUZZ_CHECK(!feed->fallback.has_value());
  }
  (void)parse_semver(feed->version);
  return 0;
}
