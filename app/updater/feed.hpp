#pragma once

// The release feed: its strict reader, this machine's platform entry, and one
// check against the feed server.
//
//   {"version": "1.2.0", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
//
// A feed may instead (or as a fallback) carry "url" and "signature" at the top
// level, which then serve every platform without an entry of its own.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/updater/semver.hpp"
#include "core/http.hpp"

namespace agent_app::updater {

struct ReleaseEntry {
  std::string url;
  std::string signature;  // Base64 of the .minisig file

  bool operator==(const ReleaseEntry&) const = default;
};

struct ReleaseFeed {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::vector<std::pair<std::string, ReleaseEntry>> platforms;  // in feed order
  std::optional<ReleaseEntry> fallback;                         // the top-level url and signature
};

std::expected<ReleaseFeed, std::string> parse_feed(std::string_view body);

// The feed keys of this build, most specific first ("linux-x86_64").
std::vector<std::string> platform_keys();

// The first platform entry named by `keys`, else the top-level one.
std::expected<ReleaseEntry, std::string> select_entry(const ReleaseFeed& feed, const std::vector<std::string>& keys);

// A newer release on offer.
struct UpdateOffer {
  std::string version;
  ReleaseEntry entry;
};

// Fetches the feed and compares its version with `running_version`: nothing
// when the feed answers 204 or offers no newer version, otherwise this
// platform's entry. Fails with a text on a transport failure, a non-success
// status, an invalid feed or a missing platform entry.
boost::asio::awaitable<std::expected<std::optional<UpdateOffer>, std::string>> check_feed(
    const agent_core::HttpClient& http, std::string url, std::string running_version);

// The scheme of a URL as curl's parser reads it (lower case), or the parser's
// error text.
std::expected<std::string, std::string> url_scheme(const std::string& url);

}  // namespace agent_app::updater
