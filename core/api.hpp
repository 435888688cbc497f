#pragma once

// The store API client: API bases and URLs, the error kinds every store
// exchange reports, and the pairing and device endpoints with their records.
//
// Time-outs: pairing by code, browser-pairing start and status polls 30 s; all
// traffic of a paired store (ApiClient) 45 s; cancelling a browser pairing
// 10 s; connecting 10 s. Nothing here retries: callers own back-off.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "core/http.hpp"

namespace agent_core {

struct ApiError {
  enum class Kind {
    Network,          // text: the HTTP client's error (or its decoding error)
    TokenRejected,    // carries nothing
    Server,           // text: the message; status: the HTTP status
    InvalidResponse,  // text: what was wrong
  };
  Kind kind = Kind::Network;
  std::string text;
  std::uint16_t status = 0;

  static ApiError network(std::string text) { return {Kind::Network, std::move(text), 0}; }
  static ApiError token_rejected() { return {Kind::TokenRejected, {}, 0}; }
  static ApiError server(std::string message, std::uint16_t status) {
    return {Kind::Server, std::move(message), status};
  }
  static ApiError invalid_response(std::string text) { return {Kind::InvalidResponse, std::move(text), 0}; }

  bool operator==(const ApiError&) const = default;
};

// The one text shown or logged for an error.
std::string display(const ApiError& error);

// The timing constants of the store client; tests shrink them.
struct ApiTimeouts {
  std::chrono::milliseconds pairing{std::chrono::seconds(30)};  // pair by code, start, status polls
  std::chrono::milliseconds store{std::chrono::seconds(45)};    // ApiClient
  std::chrono::milliseconds cancel{std::chrono::seconds(10)};   // cancelling a browser pairing
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
};

// The largest answers a store client accepts (see body_limit); tests shrink them.
struct ApiLimits {
  std::size_t answer = body_limit::store_answer;
  std::size_t document = body_limit::document;
};

// Caps on text a store chooses, applied where its answer is read, so that
// nothing a store sends can make the agent's state (and every snapshot built
// from it) large. Real values are far below them.
namespace store_text {
// A job whose id is longer is not taken at all: the id names its journal
// record and its acknowledgement path.
inline constexpr std::size_t max_job_id = 1024;
// Order names and ids, printer names and formats are cut to this (cut_text).
inline constexpr std::size_t max_field = 512;
// A store's error message, and a decoder's text about a store's answer.
inline constexpr std::size_t max_error = 512;
}  // namespace store_text

// "error decoding response body: " and the decoder's text, cut to
// store_text::max_error (a decoder quotes the text it stopped at, which in a
// hostile answer can be megabytes).
std::string decoding_error(std::string_view text);

// Whether a caller needs an answer's body. One that does not (an
// acknowledgement, a cancel, a revocation) succeeds on a 2xx status alone, even
// when the body is then cut.
enum class BodyUse { Read, Ignored };

// The body a store sends with a non-success status.
struct ErrorBody {
  std::optional<std::string> error;
};

struct PairResponse {
  std::string token;
  std::string device_id;
  std::string shop;
  std::optional<std::string> name;
  std::optional<std::string> kind;

  bool operator==(const PairResponse&) const = default;
};

struct AgentPairingStart {
  std::string request_id;
  std::string poll_token;
  std::string user_code;
  std::string browser_url;
  std::uint64_t expires_in = 0;
  std::uint64_t interval = 0;

  bool operator==(const AgentPairingStart&) const = default;
};

// The cases of a browser-pairing status answer.
struct PairingPending {
  bool seen = false;  // the approval page has been opened
  std::optional<std::uint64_t> retry_in;
  bool operator==(const PairingPending&) const = default;
};
struct PairingFailed {
  std::string code;
  bool operator==(const PairingFailed&) const = default;
};
struct PairingApproved {
  PairResponse pair;
  bool operator==(const PairingApproved&) const = default;
};

struct AgentPairingStatus {
  using Pending = PairingPending;
  using Failed = PairingFailed;
  using Approved = PairingApproved;
  std::variant<Pending, Failed, Approved> state;

  bool operator==(const AgentPairingStatus&) const = default;
};

// Strict readers; the error text says what was wrong.
std::expected<ErrorBody, std::string> read_error_body(std::string_view body);
std::expected<PairResponse, std::string> read_pair_response(std::string_view body);
std::expected<AgentPairingStart, std::string> read_agent_pairing_start(std::string_view body);
std::expected<AgentPairingStatus, std::string> read_agent_pairing_status(std::string_view body);

// Request bodies: compact JSON, keys in ascending order.
std::string pair_with_code_body(std::string_view code, std::string_view device_name);
std::string agent_pairing_start_body(std::string_view shop, std::string_view device_name);

// The API base a pairing uses, from what the user typed (may be absent): blank
// text means the default base; otherwise white space is trimmed and trailing
// slashes removed. No further check is made.
std::string resolve_api_base(std::optional<std::string_view> typed);

// Whether an API base may carry pairing codes and tokens: https, or plain http
// to this computer only (localhost, 127.0.0.0/8, ::1). The error is a sentence
// for the merchant.
std::expected<void, std::string> check_api_base(std::string_view base);

// True when the URL's host is this computer: "localhost", an address in
// 127.0.0.0/8 or ::1, written in their plain forms.
bool is_loopback_url(std::string_view url);

// Percent-encodes one path segment: everything but RFC 3986's unreserved
// characters, sub-delimiters, ':' and '@' (so '/', '?', '#', '%', space,
// control bytes and non-ASCII bytes are encoded); "." and ".." are encoded
// whole so they cannot climb the path.
std::string encode_path_segment(std::string_view segment);

// Makes a URL (or a path) from outside sendable: in the part after the host,
// space, control bytes, non-ASCII bytes, characters no URL may hold and a '%'
// that does not start a valid %XX escape are percent-encoded; valid escapes and
// the URL's structure ('/', '?', '#', '&', '=') stay as they are.
std::string encode_url(std::string_view url);

// A path beginning with "http://" or "https://" is returned unchanged;
// anything else is appended to the base (without its trailing slashes), with a
// '/' between them when the path lacks one.
std::string join_url(std::string_view base, std::string_view path);

// True when a device token has the expected form: at least as long as the
// token prefix and beginning with it.
bool has_token_prefix(std::string_view token);

std::expected<HttpClient, ApiError> http_client(asio::io_context& io, std::chrono::milliseconds total_timeout,
                                                std::chrono::milliseconds connect_timeout = std::chrono::seconds(10));

// The client of one paired store.
class ApiClient {
 public:
  static std::expected<ApiClient, ApiError> create(asio::io_context& io, std::string_view base, std::string token,
                                                   const ApiTimeouts& timeouts = {}, const ApiLimits& limits = {});

  const std::string& base() const { return m_base; }
  const HttpClient& http() const { return m_http; }
  const ApiLimits& limits() const { return m_limits; }

  // A request to join_url(base, path) carrying the device token as bearer.
  HttpRequest request(std::string method, std::string_view path) const;

  // Sends a request with this client's HTTP client; client failures become
  // Network. A base that may not carry the token (check_api_base) fails every
  // request as Network before anything is sent.
  asio::awaitable<std::expected<HttpResponse, ApiError>> send(HttpRequest request) const;
  // The same, with the status checked as send_checked does.
  asio::awaitable<std::expected<HttpResponse, ApiError>> send_checked(HttpRequest request,
                                                                      BodyUse use = BodyUse::Read) const;

 private:
  ApiClient(std::string base, std::string token, HttpClient http, ApiLimits limits)
      : m_base(std::move(base)), m_token(std::move(token)), m_http(std::move(http)), m_limits(limits) {}

  std::string m_base;
  std::string m_token;
  HttpClient m_http;
  ApiLimits m_limits;
};

// The error a non-2xx response stands for.
ApiError error_from_response(const HttpResponse& response);
// Passes a 2xx response on; anything else becomes error_from_response.
std::expected<HttpResponse, ApiError> check_status(HttpResponse response);
// The error a non-2xx status stands for when its body is not there (cut, or
// over the size limit): 401 is TokenRejected, any other "HTTP <status>".
ApiError error_from_status(std::uint16_t status);
// What an exchange means to a store client: a failure before any status is
// Network; a non-2xx status is its error whatever happened to the body; a 2xx
// status passes when the body arrived whole, or when the body is not needed.
// An answer over the size limit is InvalidResponse naming the limit.
std::expected<HttpResponse, ApiError> check_exchange(HttpExchange exchange, BodyUse use);

// Sends a request and checks the exchange (check_exchange).
asio::awaitable<std::expected<HttpResponse, ApiError>> send_checked(const HttpClient& client, HttpRequest request,
                                                                    BodyUse use = BodyUse::Read);

asio::awaitable<std::expected<PairResponse, ApiError>> pair_with_code(asio::io_context& io, std::string base,
                                                                      std::string code, std::string device_name,
                                                                      ApiTimeouts timeouts = {});

asio::awaitable<std::expected<AgentPairingStart, ApiError>> start_agent_pairing(asio::io_context& io, std::string base,
                                                                                std::string shop,
                                                                                std::string device_name,
                                                                                ApiTimeouts timeouts = {});

// Uses the caller's client: the status poll task keeps one for its whole life.
asio::awaitable<std::expected<AgentPairingStatus, ApiError>> agent_pairing_status(HttpClient client, std::string base,
                                                                                  std::string request_id,
                                                                                  std::string poll_token);

asio::awaitable<std::expected<void, ApiError>> cancel_agent_pairing(asio::io_context& io, std::string base,
                                                                    std::string request_id, std::string poll_token,
                                                                    ApiTimeouts timeouts = {});

asio::awaitable<std::expected<void, ApiError>> revoke_device(ApiClient client);

}  // namespace agent_core
