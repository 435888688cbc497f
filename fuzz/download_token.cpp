// Whether a job's document URL gets the device token.
//
// Input: the API base, a newline, the URL. Property: the token only ever goes
// to the API's own origin. A path always gets it (it is joined to the base);
// an absolute URL that gets it must reach the same scheme, host and port as
// the base, as curl itself reads both.

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/api_jobs.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, flags) != CURLUE_OK) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

std::optional<Origin> origin_of(std::string_view url) {
  const std::string text(url);
  if (text.find('\0') != std::string::npos) return std::nullopt;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = part(u.get(), CURLUPART_SCHEME, 0);
  auto host = part(u.get(), CURLUPART_HOST, 0);
  auto port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  for (char& c : *host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return Origin{*scheme, *host, *port};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [base, url] = fuzz::split_two(fuzz::as_text(data, size));
  const bool carries = agent_core::download_carries_token(base, url);

  const bool absolute = url.starts_with("http://") || url.starts_with("https://");
  if (!absolute) {
    FUZZ_CHECK(carries);
    return 0;
  }
  if (!carries) return 0;
  const auto base_origin = origin_of(base);
  if (!base_origin) return 0;  // a base curl cannot read was never usable
  const auto url_origin = origin_of(url);
  if (!url_origin) return 0;  // curl would refuse the download itself
  FUZZ_CHECK(*url_origin == *base_origin);
  return 0;
}
