// Percent-encoding of ids and document URLs from a store.
//
// Properties: an encoded path segment holds only characters a segment may
// carry, no '/', '?' or '#', is never a dot segment, and decodes back to the
// input; an encoded URL holds no space, control or non-ASCII byte after its
// host, keeps what was already sendable and is idempotent; a path from a
// store, encoded, always makes a URL that curl accepts.

#include <curl/curl.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/api.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool pchar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace agent_core;
  const std::string_view bytes = fuzz::as_text(data, size);

  const std::string segment = encode_path_segment(bytes);
  FUZZ_CHECK(segment != "." && segment != "..");
  std::string decoded;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    const auto c = static_cast<unsigned char>(segment[i]);
    if (c == '%') {
      FUZZ_CHECK(i + 2 < segment.size() && hex(segment[i + 1]) >= 0 && hex(segment[i + 2]) >= 0);
      decoded += static_cast<char>(hex(segment[i + 1]) * 16 + hex(segment[i + 2]));
      i += 2;
    } else {
      FUZZ_CHECK(pchar(c));
      decoded += static_cast<char>(c);
    }
  }
  FUZZ_CHECK(decoded == bytes);

  const std::string url = encode_url(bytes);
  FUZZ_CHECK(encode_url(url) == url);
  const bool absolute = bytes.starts_with("http://") || bytes.starts_with("https://");
  if (!absolute) {
    for (const char ch : url) {
      const auto c = static_cast<unsigned char>(ch);
      FUZZ_CHECK(c > 0x20 && c < 0x7F);
    }
    const std::string full = "http://127.0.0.1:9/" + url;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    FUZZ_CHECK(u && curl_url_set(u.get(), CURLUPART_URL, full.c_str(), 0) == CURLUE_OK);
  }
  // Text that needed nothing stays as it was.
  const auto valid_escape = [&](std::size_t i) {
    return i + 2 < bytes.size() && std::isxdigit(static_cast<unsigned char>(bytes[i + 1])) != 0 &&
           std::isxdigit(static_cast<unsigned char>(bytes[i + 2])) != 0;
  };
  bool plain = true;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c <= 0x20 || c >= 0x7F || std::string_view("\"<>\\^`{|}").find(bytes[i]) != std::string_view::npos ||
        (c == '%' && !valid_escape(i))) {
      plain = false;
    }
  }
  if (plain) FUZZ_CHECK(url == bytes);
  return 0;
}
