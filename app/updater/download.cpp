/*
 * Fetches a release archive and hands its bytes on only after the URL scheme, the HTTP status, the
 * signature and the signed comment have each passed, in that order. The first failure ends the
 * coroutine with its text.
 */
#include "app/updater/download.hpp"

namespace agent_app::updater {

boost::asio::awaitable<std::expected<std::string, std::string>> download_release(const agent_core::HttpClient& http,
                                                                                 UpdateOffer offer,
                                                                                 MinisignPublicKey key,
                                                                                 std::string running_version) {
  using Result = std::expected<std::string, std::string>;
  // Refers into the by-value parameter, which lives in the coroutine frame and so outlasts the
  // co_await below.
  const ReleaseEntry& entry = offer.entry;
  // The signature protects the bytes either way, but the feed promises an
  // HTTPS address and a plain one would mean a misconfigured release.
  auto scheme = url_scheme(entry.url);
  if (!scheme) co_return Result(std::unexpect, "bad release URL " + entry.url + ": " + scheme.error());
  if (*scheme != "https") co_return Result(std::unexpect, "the release URL must use https: " + entry.url);

  agent_core::HttpRequest request;
  request.url = entry.url;
  // The scheme check above sees only the first address; this carries the rule over to redirects.
  request.https_only = true;
  request.max_body = agent_core::body_limit::update_archive;
  auto response = co_await http.send(std::move(request));
  if (!response) co_return Result(std::unexpect, response.error());
  if (response->status < 200 || response->status >= 300) {
    co_return Result(std::unexpect, "the release download answered HTTP " + std::to_string(response->status));
  }
  auto comment = verify_signature(key, entry.signature, response->body);
  if (!comment) co_return Result(std::unexpect, comment.error());
  // A good signature alone does not tell which release was signed: an archive signed for another
  // version or platform is refused here.
  if (auto vouched = check_release_comment(*comment, offer.version, running_version, platform_keys()); !vouched) {
    co_return Result(std::unexpect, vouched.error());
  }
  co_return Result(std::move(response->body));
}

}  // namespace agent_app::updater
