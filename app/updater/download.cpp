#include "app/updater/download.hpp"

namespace agent_app::updater {

boost::asio::awaitable<std::expected<std::string, std::string>> download_release(const agent_core::HttpClient& http,
                                                                                  ReleaseEntry entry,
                                                                                  MinisignPublicKey key) {
  using Result = std::expected<std::string, std::string>;
  // The signature protects the bytes either way, but the feed promises an
  // HTTPS address and a plain one would mean a misconfigured release.
  auto scheme = url_scheme(entry.url);
  if (!scheme) co_return Result(std::unexpect, "bad release URL " + entry.url + ": " + scheme.error());
  if (*scheme != "https") co_return Result(std::unexpect, "the release URL must use https: " + entry.url);

  agent_core::HttpRequest request;
  request.url = entry.url;
  auto response = co_await http.send(std::move(request));
  if (!response) co_return Result(std::unexpect, response.error());
  if (response->status < 200 || response->status >= 300) {
    co_return Result(std::unexpect, "the release download answered HTTP " + std::to_string(response->status));
  }
  if (auto verified = verify_signature(key, entry.signature, response->body); !verified) {
    co_return Result(std::unexpect, verified.error());
  }
  co_return Result(std::move(response->body));
}

}  // namespace agent_app::updater
