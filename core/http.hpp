#pragma once

// The HTTP client every store exchange goes through: libcurl's multi interface
// driven by the Asio io_context, so a thousand held long polls cost sockets and
// memory but never a thread each.
//
// Fixed behaviour of every request: the agent's user agent, TLS verification on
// (the CA bundle may be replaced, never switched off), proxies taken from the
// environment, redirects followed up to 10 times, and an Authorization header
// that is dropped when a redirect leads to another host, port or scheme.
//
// A request awaited inside an `a || b` race (or any other per-operation
// cancellation) ends at once with operation_aborted; its connection is closed
// so the server sees the client leave.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace agent_core {

namespace asio = boost::asio;

struct HttpHeader {
  std::string name;
  std::string value;

  bool operator==(const HttpHeader&) const = default;
};

struct HttpOptions {
  // The whole exchange, redirects included, must end within this time.
  std::chrono::milliseconds total_timeout{std::chrono::seconds(45)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // A PEM bundle of trusted CAs replacing the system one. When unset, the
  // CURL_CA_BUNDLE environment variable is honoured as the curl tool does, so a
  // test run of the real binary can trust a throwaway CA.
  std::optional<std::string> ca_file;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;
  // Follows redirects only to https URLs; one to another scheme is an error.
  bool https_only = false;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;
  // The headers of the final response (after redirects), in arrival order.
  std::vector<HttpHeader> headers;

  // The first header with this name, compared case-insensitively.
  std::optional<std::string_view> header(std::string_view name) const;
};

// A failed exchange carries the client's error text (connection refused,
// time-out, TLS failure, a request that could not be built).
using HttpResult = std::expected<HttpResponse, std::string>;

// True when the value may be sent as a header value: no control character
// other than horizontal tab.
bool is_valid_header_value(std::string_view value);

namespace detail {
class HttpEngine;
}

// A cheap, copyable handle; copies share one connection pool. Requests may be
// sent from any thread of the io_context, concurrently. The client must not
// outlive its io_context; when the io_context shuts down, requests still in
// flight are dropped and later sends fail.
class HttpClient {
 public:
  static std::expected<HttpClient, std::string> create(asio::io_context& io, HttpOptions options = {});

  // Sends the request and reads the whole response. Statuses other than 2xx
  // are responses, not errors.
  asio::awaitable<HttpResult> send(HttpRequest request) const;

  const HttpOptions& options() const;

 private:
  explicit HttpClient(std::shared_ptr<detail::HttpEngine> engine) : m_engine(std::move(engine)) {}

  std::shared_ptr<detail::HttpEngine> m_engine;
};

}  // namespace agent_core
