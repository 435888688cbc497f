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
// Every answer is bounded: a body larger than the request's `max_body` (or a
// Content-Length announcing more) ends the transfer at once with an error
// naming the limit, so a hostile or broken server cannot make the agent hold
// more than that in memory.
//
// Sockets are opened close-on-exec, so the spooler tools and other children
// never inherit the agent's connections.
//
// A request awaited inside an `a || b` race (or any other per-operation
// cancellation) ends at once with operation_aborted; its connection is closed
// so the server sees the client leave.

#include <chrono>
#include <cstddef>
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

// The largest answer body accepted per kind of answer. Each lies far above what
// real use produces, so only a broken or hostile server ever meets one.
namespace body_limit {
inline constexpr std::size_t mib = std::size_t{1} << 20;
// JSON answers of the store (jobs poll, pairing, printer report, error
// bodies): a poll of a hundred jobs is about 40 KB.
inline constexpr std::size_t store_answer = 8 * mib;
// One job's document (PDF or raw printer data): a single label is a few
// hundred KB at most, a batch of several hundred labels tens of MB.
inline constexpr std::size_t document = 128 * mib;
// The release feed: a few hundred bytes of JSON.
inline constexpr std::size_t release_feed = 1 * mib;
// A signed release archive: the program folder, tens of MB compressed.
inline constexpr std::size_t update_archive = 512 * mib;
inline constexpr std::size_t largest = update_archive;
}  // namespace body_limit

// "128 MiB", "64 KiB" or "1000 bytes": how a limit is named in errors.
std::string size_text(std::size_t bytes);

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
  // Refuses plain http: a URL that is not https fails without being sent, and
  // redirects may only lead to https. (An https URL never follows a redirect
  // to plain http, whatever this says.)
  bool https_only = false;
  // The largest answer body accepted (see body_limit). The default is the
  // largest kind; callers narrow it to the kind of answer they expect.
  std::size_t max_body = body_limit::largest;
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
// time-out, TLS failure, a request that could not be built, a cut body).
using HttpResult = std::expected<HttpResponse, std::string>;

// Everything an exchange produced, for callers that must tell "no answer"
// from "an answer whose body did not arrive whole".
struct HttpExchange {
  // The final answer's status and headers, present once they arrived, even
  // when the transfer failed afterwards; its body is then incomplete (empty
  // when the answer was over the size limit). Never a redirect that could not
  // be followed.
  std::optional<HttpResponse> response;
  // Set when the transfer failed.
  std::optional<std::string> error;
  // The failure was the answer's size limit.
  bool too_large = false;
};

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

  // Sends the request and reports what arrived, including the status of an
  // answer whose body was cut.
  asio::awaitable<HttpExchange> exchange(HttpRequest request) const;

  const HttpOptions& options() const;

 private:
  explicit HttpClient(std::shared_ptr<detail::HttpEngine> engine) : m_engine(std::move(engine)) {}

  std::shared_ptr<detail::HttpEngine> m_engine;
};

}  // namespace agent_core
