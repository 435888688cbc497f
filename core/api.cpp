/*
 * Turns calls on a store into HTTP requests, and whatever comes back into a typed record or one
 * ApiError. Each browser or code pairing call runs the same chain: check_api_base, a request built
 * on join_url, send_checked, and, where the answer matters, a strict reader of its body. ApiClient
 * keeps base, token, HTTP client and limits together for a store already paired, and checks the
 * base again at each send. Both send_checked forms end in check_exchange, which decides whether
 * the status, the body or the transport failure counts.
 */
#include "core/api.hpp"

#include <nlohmann/json.hpp>

#include "build_info.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"

namespace agent_core {

namespace {

using Json = nlohmann::json;

// nlohmann's json keeps object keys in a std::map, so dump() writes them in
// ascending byte order. Invalid UTF-8 is replaced rather than thrown on.
std::string compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Shared by read_pair_response and the "approved" case of read_agent_pairing_status, which hands
// over a Fields from which "status" has already been read.
std::expected<PairResponse, std::string> read_pair_fields(json::Fields& f) {
  PairResponse r;
  r.token = f.string("token");
  r.device_id = f.string("device_id");
  r.shop = f.string("shop");
  r.name = f.opt_string("name");
  r.kind = f.opt_string("kind");
  // One check covers all the reads above, so nothing in r may be used before it.
  if (!f.ok()) return std::unexpected(f.error());
  return r;
}

// The token is whichever one the endpoint expects: the device token from ApiClient::request, the
// poll token from the browser-pairing calls.
HttpRequest bearer_request(std::string method, std::string url, std::string_view token) {
  HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers.push_back({"authorization", "Bearer " + std::string(token)});
  req.max_body = body_limit::store_answer;
  return req;
}

// Carries no authorization header: it serves the two calls that begin a pairing, when there is no
// token yet.
HttpRequest json_post(std::string url, std::string body) {
  HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers.push_back({"content-type", "application/json"});
  req.max_body = body_limit::store_answer;
  req.body = std::move(body);
  return req;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_icase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(s[i]) != prefix[i]) return false;
  }
  return true;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Takes an unsigned char so that the shift gives an index from 0 to 15 also for bytes above 0x7F:
// 0xC3 becomes "%C3".
void append_escape(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 0x0F];
}

// The host of an absolute URL as written: the authority after the scheme,
// without user information and port; an IPv6 literal keeps its brackets.
std::string_view url_host(std::string_view url) {
  const auto scheme_end = url.find("://");
  // Without a scheme the host is empty, which is_loopback_url answers with false.
  if (scheme_end == std::string_view::npos) return {};
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // Brackets come before the port search because an IPv6 address holds colons itself: "[::1]:8080"
  // gives "[::1]". An unclosed bracket returns the whole authority, which matches no loopback
  // form.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

// A dotted-quad IPv4 address (four decimal parts 0..255, no leading zeros)
// whose first part is 127.
bool is_loopback_ipv4(std::string_view host) {
  int parts = 0;
  int first = -1;
  while (true) {
    const auto dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    // The limit of three characters also keeps value at 999 or less. Leading zeros are refused
    // because some address parsers read them as octal. A trailing dot leaves an empty last part
    // and fails here too.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4 && first == 127;
}

}  // namespace

// The cut applies to the decoder's text alone; the prefix comes on top of it.
std::string decoding_error(std::string_view text) {
  return "error decoding response body: " + cut_text(text, store_text::max_error);
}

// The switch has no default, so a compiler can warn when a new Kind lacks a case; the last return
// serves only a value outside the enum.
std::string display(const ApiError& error) {
  switch (error.kind) {
    case ApiError::Kind::Network:
      return "network error: " + error.text;
    case ApiError::Kind::TokenRejected:
      return "device token rejected (pairing revoked?)";
    case ApiError::Kind::Server:
      return error.text;
    case ApiError::Kind::InvalidResponse:
      return "invalid server response: " + error.text;
  }
  return error.text;
}

// A JSON body without "error" is a success with an empty optional; a body that does not parse is
// an error. error_from_response falls back to the status in both cases.
std::expected<ErrorBody, std::string> read_error_body(std::string_view body) {
  auto doc = json::parse_strict(body);
  if (!doc) return std::unexpected(doc.error());
  json::Fields f(*doc);
  ErrorBody e{.error = f.opt_string("error")};
  if (!f.ok()) return std::unexpected(f.error());
  return e;
}

std::expected<PairResponse, std::string> read_pair_response(std::string_view body) {
  auto doc = json::parse_strict(body);
  if (!doc) return std::unexpected(doc.error());
  json::Fields f(*doc);
  return read_pair_fields(f);
}

std::expected<AgentPairingStart, std::string> read_agent_pairing_start(std::string_view body) {
  auto doc = json::parse_strict(body);
  if (!doc) return std::unexpected(doc.error());
  json::Fields f(*doc);
  AgentPairingStart s;
  s.request_id = f.string("request_id");
  s.poll_token = f.string("poll_token");
  s.user_code = f.string("user_code");
  s.browser_url = f.string("browser_url");
  s.expires_in = f.u64("expires_in");
  s.interval = f.u64("interval");
  if (!f.ok()) return std::unexpected(f.error());
  return s;
}

// Reads in two steps, because the status decides which other fields are required.
std::expected<AgentPairingStatus, std::string> read_agent_pairing_status(std::string_view body) {
  auto doc = json::parse_strict(body);
  if (!doc) return std::unexpected(doc.error());
  json::Fields f(*doc);
  std::string status = f.string("status");
  // Checked before the comparisons, so that a missing "status" is reported as such and not as an
  // unknown value.
  if (!f.ok()) return std::unexpected(f.error());
  if (status == "pending") {
    AgentPairingStatus::Pending p;
    p.seen = f.boolean_or("seen", false);
    p.retry_in = f.opt_u64("retry_in");
    if (!f.ok()) return std::unexpected(f.error());
    return AgentPairingStatus{p};
  }
  if (status == "failed") {
    AgentPairingStatus::Failed failed{.code = f.string("code")};
    if (!f.ok()) return std::unexpected(f.error());
    return AgentPairingStatus{failed};
  }
  if (status == "approved") {
    auto pair = read_pair_fields(f);
    if (!pair) return std::unexpected(pair.error());
    return AgentPairingStatus{AgentPairingStatus::Approved{std::move(*pair)}};
  }
  // An unknown status is an error rather than Pending, so a poller does not go on waiting in a
  // state it cannot interpret.
  return std::unexpected("field \"status\": unknown value \"" + utf8_lossy(status) + "\"");
}

// The order of the assignments has no effect on the output: code "12" and name "Till" give
// {"code":"12","kind":"print_agent","name":"Till"}.
std::string pair_with_code_body(std::string_view code, std::string_view device_name) {
  Json j;
  j["code"] = std::string(code);
  j["kind"] = "print_agent";
  j["name"] = std::string(device_name);
  return compact(j);
}

std::string agent_pairing_start_body(std::string_view shop, std::string_view device_name) {
  Json j;
  j["name"] = std::string(device_name);
  j["shop"] = std::string(shop);
  return compact(j);
}

std::string resolve_api_base(std::optional<std::string_view> typed) {
  // Blankness is judged before slashes go, so "///" stays an (empty) base of
  // its own instead of silently becoming the default.
  if (!typed || trim(*typed).empty()) return std::string(build::default_api_base);
  return std::string(trim_trailing_slashes(trim(*typed)));
}

bool is_loopback_url(std::string_view url) {
  std::string host(url_host(url));
  for (char& c : host) c = ascii_lower(c);
  if (host == "localhost" || host == "localhost.") return true;
  if (host == "[::1]" || host == "[0:0:0:0:0:0:0:1]") return true;
  return is_loopback_ipv4(host);
}

std::expected<void, std::string> check_api_base(std::string_view base) {
  if (starts_with_icase(base, "https://")) return {};
  if (starts_with_icase(base, "http://")) {
    if (is_loopback_url(base)) return {};
    return std::unexpected("the server address " + std::string(base) +
                           " is not encrypted: use https:// (plain http:// is allowed only for this computer)");
  }
  return std::unexpected("the server address \"" + std::string(base) + "\" must begin with https://");
}

// Expects the raw segment: '%' is not among the kept characters, so an escape already present is
// escaped again. "a/b" becomes "a%2Fb", while "a%2Fb" becomes "a%252Fb".
std::string encode_path_segment(std::string_view segment) {
  static constexpr std::string_view kept = "-._~!$&'()*+,;=:@";
  std::string out;
  out.reserve(segment.size());
  // The loop below would keep dots, so these two segments need their own path: ".." becomes
  // "%2E%2E". A dot inside a longer segment stays.
  if (segment == "." || segment == "..") {
    for (char c : segment) append_escape(out, static_cast<unsigned char>(c));
    return out;
  }
  for (char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       kept.find(ch) != std::string_view::npos;
    if (plain) {
      out += ch;
    } else {
      append_escape(out, c);
    }
  }
  return out;
}

// A second pass changes nothing, since what the first one writes is a valid escape: "/a b%20c%zz"
// becomes "/a%20b%20c%25zz" and stays so.
std::string encode_url(std::string_view url) {
  // The scheme and host stay as written: a host is no place for escapes, and
  // curl refuses one that holds what a host cannot.
  std::size_t start = 0;
  // The same exact prefixes as join_url: anything else is a path.
  if (url.starts_with("http://") || url.starts_with("https://")) {
    const auto host_end = url.find_first_of("/?#", url.find("://") + 3);
    // With nothing after the host, start is the full length, and the loop below does not run.
    start = host_end == std::string_view::npos ? url.size() : host_end;
  }
  static constexpr std::string_view never = "\"<>\\^`{|}";
  std::string out(url.substr(0, start));
  for (std::size_t i = start; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (c == '%') {
      // The bound makes sure both digits exist, so a final "%2" becomes "%252". Only the '%' is
      // copied here; the digits follow as ordinary characters in the next two rounds.
      if (i + 2 < url.size() && is_hex(url[i + 1]) && is_hex(url[i + 2])) {
        out += '%';
      } else {
        append_escape(out, c);
      }
    } else if (c <= 0x20 || c >= 0x7F || never.find(static_cast<char>(c)) != std::string_view::npos) {
      // Works byte by byte, so a two-byte UTF-8 character gives two escapes: 0xC3 0xA9 becomes
      // "%C3%A9".
      append_escape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string join_url(std::string_view base, std::string_view path) {
  if (path.starts_with("http://") || path.starts_with("https://")) return std::string(path);
  std::string url(trim_trailing_slashes(base));
  if (!path.starts_with('/')) url += '/';
  url += path;
  return url;
}

// Tests the form only; whether the store still accepts the token shows as a 401 on a later
// request.
bool has_token_prefix(std::string_view token) {
  return token.size() >= build::token_prefix.size() && token.starts_with(build::token_prefix);
}

std::expected<HttpClient, ApiError> http_client(asio::io_context& io, std::chrono::milliseconds total_timeout,
                                                std::chrono::milliseconds connect_timeout) {
  HttpOptions options;
  options.total_timeout = total_timeout;
  options.connect_timeout = connect_timeout;
  auto client = HttpClient::create(io, std::move(options));
  if (!client) return std::unexpected(ApiError::network(client.error()));
  return std::move(*client);
}

// The way to obtain an ApiClient, as the constructor is private. The base is not checked here: one
// that may not carry the token still gives a client, whose sends then fail.
std::expected<ApiClient, ApiError> ApiClient::create(asio::io_context& io, std::string_view base, std::string token,
                                                     const ApiTimeouts& timeouts, const ApiLimits& limits) {
  auto http = http_client(io, timeouts.store, timeouts.connect);
  if (!http) return std::unexpected(http.error());
  return ApiClient(std::string(trim_trailing_slashes(base)), std::move(token), std::move(*http), limits);
}

HttpRequest ApiClient::request(std::string method, std::string_view path) const {
  HttpRequest req = bearer_request(std::move(method), join_url(m_base, path), m_token);
  // Replaces the limit bearer_request has set, so that the limits given to create take effect.
  req.max_body = m_limits.answer;
  return req;
}

// GCC 12 at -O2 inlines Asio's coroutine frame allocation into some of the
// coroutines below and then sees a frame taken by aligned_alloc (Asio's
// recycling allocator) handed to the frame's operator delete, which gives it
// back to that same allocator. It reports that as a mismatched delete; it is
// not one, so the warning is off for these definitions only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Does not judge the status itself; callers that want a non-2xx answer as an error use
// send_checked. The coroutine reads members after it is suspended, so the client must outlive the
// awaitable.
asio::awaitable<std::expected<HttpResponse, ApiError>> ApiClient::send(HttpRequest request) const {
  // The token never travels unencrypted to another computer, also for a
  // pairing made before this rule or written into the file by hand.
  if (auto ok = check_api_base(m_base); !ok) co_return std::unexpected(ApiError::network(ok.error()));
  auto result = co_await m_http.send(std::move(request));
  if (!result) co_return std::unexpected(ApiError::network(std::move(result.error())));
  co_return std::move(*result);
}

asio::awaitable<std::expected<HttpResponse, ApiError>> ApiClient::send_checked(HttpRequest request, BodyUse use) const {
  if (auto ok = check_api_base(m_base); !ok) co_return std::unexpected(ApiError::network(ok.error()));
  // Uses exchange rather than send because its result can hold a status next to an error, which
  // check_exchange needs to judge an answer whose body was cut.
  co_return check_exchange(co_await m_http.exchange(std::move(request)), use);
}

ApiError error_from_response(const HttpResponse& response) {
  // Decided before the body is read, so a 401 is TokenRejected whatever text comes with it.
  if (response.status == 401) return ApiError::token_rejected();
  if (auto body = read_error_body(response.body)) {
    if (const auto& error = body->error) {
      return ApiError::server(cut_text(*error, store_text::max_error), response.status);
    }
  }
  // Reached when the body is not valid JSON or has no "error": a 502 with an HTML page becomes
  // "HTTP 502".
  return ApiError::server("HTTP " + std::to_string(response.status), response.status);
}

std::expected<HttpResponse, ApiError> check_status(HttpResponse response) {
  // Redirects are errors as well: a 304 that arrives here becomes a Server error.
  if (response.status >= 200 && response.status <= 299) return response;
  return std::unexpected(error_from_response(response));
}

ApiError error_from_status(std::uint16_t status) {
  if (status == 401) return ApiError::token_rejected();
  return ApiError::server("HTTP " + std::to_string(status), status);
}

// With a cut body, status 500 gives Server "HTTP 500"; status 200 gives success for
// BodyUse::Ignored and Network for BodyUse::Read. The order of the tests keeps a known status
// ahead of the transport failure.
std::expected<HttpResponse, ApiError> check_exchange(HttpExchange exchange, BodyUse use) {
  if (!exchange.error) {
    // Guards the dereference below when an exchange holds neither an error nor a response.
    if (!exchange.response) return std::unexpected(ApiError::network("no answer"));
    return check_status(std::move(*exchange.response));
  }
  if (exchange.response) {
    const std::uint16_t status = exchange.response->status;
    const bool success = status >= 200 && status <= 299;
    // The store said what it had to say in the status line; a body that did
    // not follow changes nothing about it.
    if (!success) return std::unexpected(error_from_status(status));
    // The response passed on may hold an incomplete body, so a caller that gives Ignored must not
    // read it.
    if (use == BodyUse::Ignored) return std::move(*exchange.response);
  }
  // Only two cases are left here: no response at all, or a 2xx whose body was needed and failed.
  if (exchange.too_large) return std::unexpected(ApiError::invalid_response(std::move(*exchange.error)));
  return std::unexpected(ApiError::network(std::move(*exchange.error)));
}

// Holds the client by reference across the wait, so the caller must keep it alive until this
// completes. The base is not checked here; the pairing calls do that first.
asio::awaitable<std::expected<HttpResponse, ApiError>> send_checked(const HttpClient& client, HttpRequest request,
                                                                    BodyUse use) {
  co_return check_exchange(co_await client.exchange(std::move(request)), use);
}

// The strings are taken by value so that the coroutine's frame owns them; views or references
// could dangle once it is suspended.
asio::awaitable<std::expected<PairResponse, ApiError>> pair_with_code(asio::io_context& io, std::string base,
                                                                      std::string code, std::string device_name,
                                                                      ApiTimeouts timeouts) {
  // Comes before the client and the request are made, so a refused base means the code is not
  // sent.
  if (auto ok = check_api_base(base); !ok) co_return std::unexpected(ApiError::network(ok.error()));
  auto client = http_client(io, timeouts.pairing, timeouts.connect);
  if (!client) co_return std::unexpected(client.error());
  auto response = co_await send_checked(
      *client, json_post(join_url(base, "/companion/pair.json"), pair_with_code_body(code, device_name)));
  if (!response) co_return std::unexpected(response.error());
  auto pair = read_pair_response(response->body);
  // A body that cannot be decoded is Network here, while agent_pairing_status reports it as
  // InvalidResponse; callers that branch on the kind see the difference.
  if (!pair) co_return std::unexpected(ApiError::network(decoding_error(pair.error())));
  if (!has_token_prefix(pair->token)) co_return std::unexpected(ApiError::invalid_response("unexpected token format"));
  co_return std::move(*pair);
}

// The request_id and poll_token in the result are what agent_pairing_status and
// cancel_agent_pairing take. No device token exists yet, so there is no prefix to check.
asio::awaitable<std::expected<AgentPairingStart, ApiError>> start_agent_pairing(asio::io_context& io, std::string base,
                                                                                std::string shop,
                                                                                std::string device_name,
                                                                                ApiTimeouts timeouts) {
  if (auto ok = check_api_base(base); !ok) co_return std::unexpected(ApiError::network(ok.error()));
  auto client = http_client(io, timeouts.pairing, timeouts.connect);
  if (!client) co_return std::unexpected(client.error());
  auto response = co_await send_checked(
      *client, json_post(join_url(base, "/companion/agent-pairing.json"), agent_pairing_start_body(shop, device_name)));
  if (!response) co_return std::unexpected(response.error());
  auto start = read_agent_pairing_start(response->body);
  if (!start) co_return std::unexpected(ApiError::network(decoding_error(start.error())));
  co_return std::move(*start);
}

// Makes one poll. A pairing that failed is still a successful return: the caller finds Pending,
// Failed or Approved in state, and an ApiError means the poll itself went wrong.
asio::awaitable<std::expected<AgentPairingStatus, ApiError>> agent_pairing_status(HttpClient client, std::string base,
                                                                                  std::string request_id,
                                                                                  std::string poll_token) {
  if (auto ok = check_api_base(base); !ok) co_return std::unexpected(ApiError::network(ok.error()));
  auto response = co_await send_checked(
      client, bearer_request(
                  "GET", join_url(base, "/companion/agent-pairing/" + encode_path_segment(request_id) + "/status.json"),
                  poll_token));
  if (!response) co_return std::unexpected(response.error());
  auto status = read_agent_pairing_status(response->body);
  if (!status)
    co_return std::unexpected(
        ApiError::invalid_response("malformed pairing status: " + cut_text(status.error(), store_text::max_error)));
  // get_if gives null for Pending and Failed, so only an approved answer has its token tested.
  if (auto* approved = std::get_if<AgentPairingStatus::Approved>(&status->state);
      approved && !has_token_prefix(approved->pair.token)) {
    co_return std::unexpected(ApiError::invalid_response("unexpected token format"));
  }
  co_return std::move(*status);
}

// The id is encoded before ".json" is added, so it stays within one path segment whatever it
// holds.
asio::awaitable<std::expected<void, ApiError>> cancel_agent_pairing(asio::io_context& io, std::string base,
                                                                    std::string request_id, std::string poll_token,
                                                                    ApiTimeouts timeouts) {
  if (auto ok = check_api_base(base); !ok) co_return std::unexpected(ApiError::network(ok.error()));
  auto client = http_client(io, timeouts.cancel, timeouts.connect);
  if (!client) co_return std::unexpected(client.error());
  auto response = co_await send_checked(
      *client,
      bearer_request("DELETE", join_url(base, "/companion/agent-pairing/" + encode_path_segment(request_id) + ".json"),
                     poll_token),
      BodyUse::Ignored);
  if (!response) co_return std::unexpected(response.error());
  co_return std::expected<void, ApiError>{};
}

// Takes the client by value so that it lives in this frame while send_checked, which uses its
// members, is suspended. That method also checks the base, so no check is needed here.
asio::awaitable<std::expected<void, ApiError>> revoke_device(ApiClient client) {
  auto response = co_await client.send_checked(client.request("DELETE", "/companion/device.json"), BodyUse::Ignored);
  if (!response) co_return std::unexpected(response.error());
  co_return std::expected<void, ApiError>{};
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace agent_core
