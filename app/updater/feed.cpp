/*
 * Reads the release feed and decides whether it offers an update. check_feed drives the rest: it
 * fetches the body, has parse_feed validate it, compares versions and only then picks the entry
 * for this platform. An empty optional means there is nothing to install, while an error text
 * means the check itself failed. url_scheme stands apart from this path and serves the download
 * step.
 */
#include "app/updater/feed.hpp"

#include <curl/curl.h>

#include <memory>

#include "core/json_read.hpp"

namespace agent_app::updater {

namespace json = agent_core::json;

namespace {

std::expected<ReleaseEntry, std::string> read_entry(const json::Json& value, const std::string& where) {
  if (!value.is_object()) {
    return std::unexpected(where + " must be an object, not " + std::string(json::type_name(value)));
  }
  json::Fields f(value);
  ReleaseEntry entry;
  entry.url = f.string("url");
  entry.signature = f.string("signature");
  // The field readers record their failures in f, so one check after both reads covers them, and
  // the entry must not be used before it.
  if (!f.ok()) return std::unexpected(where + ": " + f.error());
  return entry;
}

}  // namespace

std::expected<ReleaseFeed, std::string> parse_feed(std::string_view body) {
  const auto invalid = [](const std::string& why) { return std::unexpected("the update feed is not valid: " + why); };
  auto doc = json::parse_strict(body);
  if (!doc) return invalid(doc.error());
  if (!doc->is_object()) return invalid("expected an object, not " + std::string(json::type_name(*doc)));

  json::Fields f(*doc);
  ReleaseFeed feed;
  feed.version = f.string("version");
  feed.notes = f.opt_string("notes");
  feed.pub_date = f.opt_string("pub_date");
  const auto url = f.opt_string("url");
  const auto signature = f.opt_string("signature");
  const json::Json* platforms = f.object_or_missing("platforms");
  if (!f.ok()) return invalid(f.error());

  // The top-level pair counts only when complete: a lone "url" is refused with a message asking
  // for "signature", and the other way round.
  if (url && signature) {
    feed.fallback = ReleaseEntry{*url, *signature};
  } else if (url || signature) {
    return invalid(std::string("a top-level \"") + (url ? "url" : "signature") + "\" needs a \"" +
                   (url ? "signature" : "url") + "\" beside it");
  }
  if (platforms != nullptr) {
    // One malformed entry rejects the whole feed, even when it belongs to another platform. An
    // empty "platforms" object passes here and leaves the outcome to select_entry.
    for (const auto& [key, value] : platforms->items()) {
      auto entry = read_entry(value, "platform \"" + key + "\"");
      if (!entry) return invalid(entry.error());
      feed.platforms.emplace_back(key, std::move(*entry));
    }
  } else if (!feed.fallback) {
    return invalid("it has neither \"platforms\" nor a top-level \"url\" and \"signature\"");
  }
  return feed;
}

std::vector<std::string> platform_keys() {
#if defined(__APPLE__)
  const std::string os = "darwin";
#else
  const std::string os = "linux";
#endif
#if defined(__x86_64__)
  return {os + "-x86_64"};
#elif defined(__aarch64__)
  return {os + "-aarch64"};
#else
  // On other architectures no key matches, so only a top-level entry can serve this build.
  return {};
#endif
}

std::expected<ReleaseEntry, std::string> select_entry(const ReleaseFeed& feed, const std::vector<std::string>& keys) {
  // The keys form the outer loop so that their order wins over the feed's: keys a, b against a
  // feed listing b, a give the entry of a.
  for (const auto& key : keys) {
    for (const auto& [name, entry] : feed.platforms) {
      if (name == key) return entry;
    }
  }
  if (feed.fallback) return *feed.fallback;
  std::string wanted;
  // Keys a and b read "a or b" in the message; an empty list gets the wording below.
  for (const auto& key : keys) wanted += (wanted.empty() ? "" : " or ") + key;
  if (wanted.empty()) wanted = "this platform";
  return std::unexpected("the update feed has no release for " + wanted);
}

boost::asio::awaitable<std::expected<std::optional<UpdateOffer>, std::string>> check_feed(
    const agent_core::HttpClient& http, std::string url, std::string running_version) {
  using Result = std::expected<std::optional<UpdateOffer>, std::string>;
  agent_core::HttpRequest request;
  request.url = url;
  request.headers.push_back(agent_core::HttpHeader{"Accept", "application/json"});
  // The feed names the archive to install: a redirect must not take it off HTTPS.
  request.https_only = true;
  request.max_body = agent_core::body_limit::release_feed;
  auto response = co_await http.send(std::move(request));
  if (!response) co_return Result(std::unexpect, "could not fetch the update feed: " + response.error());
  // Must come before parsing, since a 204 answer has no body and would fail as invalid JSON.
  if (response->status == 204) co_return Result(std::nullopt);
  if (response->status < 200 || response->status >= 300) {
    co_return Result(std::unexpect, "the update feed answered HTTP " + std::to_string(response->status));
  }
  auto feed = parse_feed(response->body);
  if (!feed) co_return Result(std::unexpect, feed.error());
  auto offered = parse_semver(feed->version);
  if (!offered) co_return Result(std::unexpect, "the update feed is not valid: " + offered.error());
  auto running = parse_semver(running_version);
  // This text lacks the "feed is not valid" prefix because the version at fault is the agent's
  // own.
  if (!running) co_return Result(std::unexpect, running.error());
  // An equal or older version counts as no update: running 1.2.0 against an offered 1.2.0 ends
  // here. Stopping before the entry is selected also means a feed without this platform is an
  // error only when its version is newer.
  if (compare(*offered, *running) != std::strong_ordering::greater) co_return Result(std::nullopt);

  auto entry = select_entry(*feed, platform_keys());
  if (!entry) co_return Result(std::unexpect, entry.error());
  UpdateOffer offer;
  offer.version = feed->version;
  offer.entry = std::move(*entry);
  co_return Result(std::move(offer));
}

std::expected<std::string, std::string> url_scheme(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle) return std::unexpected(std::string("out of memory"));
  // With no flags set, curl neither guesses a missing scheme nor accepts one it does not support,
  // so "example.com/a" yields an error text.
  if (const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(std::string(curl_url_strerror(rc)));
  }
  char* scheme = nullptr;
  if (const CURLUcode rc = curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0); rc != CURLUE_OK) {
    return std::unexpected(std::string(curl_url_strerror(rc)));
  }
  // curl allocated this string, so it is copied and then released with curl_free; the handle is
  // freed by its unique_ptr on every return.
  std::string out(scheme);
  curl_free(scheme);
  return out;
}

}  // namespace agent_app::updater
