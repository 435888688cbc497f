#include "core/http.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <curl/curl.h>

#include "build_info.hpp"

namespace agent_core {

namespace {

using error_code = boost::system::error_code;
using Signature = void(error_code, HttpResult);
using ExchangeSignature = void(error_code, HttpExchange);

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// RFC 9110 token characters, used for header names and methods.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool starts_with_icase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// The status code of a status line ("HTTP/1.1 503 Service Unavailable",
// "HTTP/2 200"), or 0.
std::uint16_t status_of(std::string_view line) {
  auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  std::string_view code = line.substr(space + 1, 3);
  if (code.size() != 3) return 0;
  unsigned value = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return static_cast<std::uint16_t>(value);
}

// A Content-Length value; one with more digits than a 64-bit number holds
// counts as the largest length.
std::optional<std::uint64_t> parse_length(std::string_view v) {
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    n = n > (UINT64_MAX - digit) / 10 ? UINT64_MAX : n * 10 + digit;
  }
  return n;
}

bool is_redirect(std::uint16_t status) { return status >= 300 && status <= 399; }

HttpResult to_result(HttpExchange x) {
  if (x.error || !x.response) return std::unexpected(x.error.value_or(std::string("no answer")));
  return std::move(*x.response);
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string size_text(std::size_t bytes) {
  if (bytes >= body_limit::mib && bytes % body_limit::mib == 0) return std::to_string(bytes / body_limit::mib) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

namespace detail {

// The caller's completion handler, type-erased, with the executor it must run on.
struct Completion {
  asio::any_io_executor executor;
  std::move_only_function<void(error_code, HttpExchange)> fn;
};

// One request in flight. Owned by the engine's table while curl works on it.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  HttpResponse response;
  char error[CURL_ERROR_SIZE] = {};
  std::size_t max_body = body_limit::largest;
  bool head = false;  // a HEAD request: a Content-Length announces no body
  // The status of the response whose headers are being read, and whether its
  // header block has ended (so its status stands even if the body is cut).
  std::uint16_t header_status = 0;
  bool headers_done = false;
  std::optional<std::uint64_t> content_length;
  bool too_large = false;
  // Present until the request completes, fails or is cancelled; whoever takes
  // it completes the caller exactly once.
  std::optional<Completion> handler;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }
};

class HttpEngine : public std::enable_shared_from_this<HttpEngine> {
 public:
  HttpEngine(asio::io_context& io, HttpOptions options)
      : m_options(std::move(options)), m_io(io), m_strand(asio::make_strand(io)) {
    if (m_options.ca_file) {
      m_ca_file = *m_options.ca_file;
    } else if (const char* env = std::getenv("CURL_CA_BUNDLE"); env != nullptr && *env != '\0') {
      m_ca_file = env;
    }
  }

  ~HttpEngine() { shutdown(); }

  HttpEngine(const HttpEngine&) = delete;
  HttpEngine& operator=(const HttpEngine&) = delete;

  std::expected<void, std::string> init() {
    m_multi = curl_multi_init();
    if (m_multi == nullptr) return std::unexpected(std::string("could not create the HTTP transfer engine"));
    m_timer.emplace(m_io);
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &HttpEngine::on_socket);
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &HttpEngine::on_timer);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
    return {};
  }

  const HttpOptions& options() const { return m_options; }

  // Called in the requesting coroutine's context (so the cancellation slot is
  // touched on the thread that owns it); the transfer starts on the strand.
  // `Whole` chooses what the caller gets: the plain result (a failure is an
  // error whatever arrived) or the whole exchange.
  template <bool Whole, class Handler>
  void submit(HttpRequest request, Handler handler) {
    auto transfer = std::make_shared<Transfer>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor ex = asio::get_associated_executor(handler, m_strand);
    transfer->handler.emplace(
        Completion{std::move(ex), [h = std::move(handler)](error_code ec, HttpExchange x) mutable {
                     if constexpr (Whole) {
                       std::move(h)(ec, std::move(x));
                     } else {
                       std::move(h)(ec, to_result(std::move(x)));
                     }
                   }});
    if (slot.is_connected()) {
      slot.assign([weak_engine = weak_from_this(), weak_transfer = std::weak_ptr<Transfer>(transfer),
                   strand = m_strand](asio::cancellation_type) {
        asio::post(strand, [weak_engine, weak_transfer] {
          if (auto engine = weak_engine.lock()) engine->abort(weak_transfer);
        });
      });
    }
    asio::post(m_strand, [self = shared_from_this(), transfer, request = std::move(request)]() mutable {
      self->start(transfer, request);
    });
  }

  // Drops every transfer and closes every connection. Runs when the
  // io_context shuts down (no handler runs concurrently then) or from the
  // destructor. Pending callers are never resumed, as with any other
  // operation pending at shutdown.
  void shutdown() {
    if (m_multi == nullptr) return;
    auto transfers = std::move(m_transfers);
    m_transfers.clear();
    for (auto& [easy, transfer] : transfers) curl_multi_remove_handle(m_multi, easy);
    for (auto& [fd, watch] : m_sockets) {
      watch->descriptor.release();
    }
    m_sockets.clear();
    curl_multi_cleanup(m_multi);
    m_multi = nullptr;
    m_timer.reset();
    transfers.clear();
  }

 private:
  struct SocketWatch {
    explicit SocketWatch(asio::posix::stream_descriptor d) : descriptor(std::move(d)) {}
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    bool read_armed = false;
    bool write_armed = false;
  };

  void start(const std::shared_ptr<Transfer>& t, const HttpRequest& request) {
    if (!t->handler) return;  // cancelled before it reached the strand
    if (m_multi == nullptr) {
      complete(t, {}, failure("the HTTP client has shut down"));
      return;
    }
    if (auto prepared = prepare(*t, request); !prepared) {
      complete(t, {}, failure(prepared.error()));
      return;
    }
    if (CURLMcode mc = curl_multi_add_handle(m_multi, t->easy); mc != CURLM_OK) {
      complete(t, {}, failure(curl_multi_strerror(mc)));
      return;
    }
    m_transfers.emplace(t->easy, t);
  }

  std::expected<void, std::string> prepare(Transfer& t, const HttpRequest& request) {
    if (!is_token(request.method)) return std::unexpected("invalid HTTP method \"" + request.method + "\"");
    bool has_expect = false;
    for (const auto& h : request.headers) {
      if (!is_token(h.name)) return std::unexpected("invalid header name \"" + h.name + "\"");
      // The value is left out of the message: it may be a token.
      if (!is_valid_header_value(h.value)) {
        return std::unexpected("invalid value for header \"" + h.name + "\" (control character)");
      }
      if (iequals(h.name, "expect")) has_expect = true;
    }

    // Anything but an explicit "http://" is https (curl's default scheme is
    // set to https below), and an https exchange never follows a redirect to
    // plain http: a store reached over TLS stays on TLS.
    const bool plain_http = starts_with_icase(request.url, "http://");
    if (request.https_only && plain_http) {
      return std::unexpected(std::string("refusing a plain http:// URL where https is required"));
    }
    t.max_body = request.max_body;
    t.head = request.method == "HEAD";

    t.easy = curl_easy_init();
    if (t.easy == nullptr) return std::unexpected(std::string("could not create an HTTP transfer"));
    CURL* e = t.easy;

    for (const auto& h : request.headers) {
      // curl sends "Name;" as a header with an empty value; "Name:" would remove it.
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      curl_slist* next = curl_slist_append(t.header_list, line.c_str());
      if (next == nullptr) return std::unexpected(std::string("out of memory building headers"));
      t.header_list = next;
    }
    // Bodies are small JSON objects; waiting for "100 Continue" would only add a round trip.
    if (!has_expect) t.header_list = curl_slist_append(t.header_list, "Expect:");

    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
    curl_easy_setopt(e, CURLOPT_USERAGENT, std::string(build::user_agent).c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_options.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(m_options.total_timeout.count()));
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    // curl drops a custom Authorization header when a redirect changes host,
    // port or scheme unless this is set; keep it that way explicitly.
    curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, request.https_only ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, plain_http && !request.https_only ? "http,https" : "https");
    curl_easy_setopt(e, CURLOPT_DEFAULT_PROTOCOL, "https");
    // A proxy tunnel's own answer is not the server's: it must never count as
    // a status that arrived.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (m_ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, m_ca_file->c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpEngine::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpEngine::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    // curl owns its sockets; our descriptor watch must let go of a socket
    // before curl closes it, or a reused descriptor number would be confused
    // with the old one.
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &HttpEngine::on_close_socket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &HttpEngine::on_open_socket);

    if (request.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (request.body || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
      // Methods that carry a body send "Content-Length: 0" when it is empty.
      const std::string& body = request.body ? *request.body : std::string();
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.c_str());
      if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      if (request.method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    return {};
  }

  void abort(const std::weak_ptr<Transfer>& weak) {
    auto t = weak.lock();
    if (!t || !t->handler) return;
    if (auto it = m_transfers.find(t->easy); it != m_transfers.end()) {
      m_transfers.erase(it);
      // Removing an unfinished transfer makes curl close its connection
      // rather than return it to the pool, so the server sees us leave.
      curl_multi_remove_handle(m_multi, t->easy);
    }
    complete(t, asio::error::operation_aborted, failure("request cancelled"));
  }

  static HttpExchange failure(std::string text) {
    HttpExchange x;
    x.error = std::move(text);
    return x;
  }

  void complete(const std::shared_ptr<Transfer>& t, error_code ec, HttpExchange result) {
    auto& handler = t->handler;
    if (!handler) return;
    Completion c = std::move(*handler);
    handler.reset();
    // Posted to the caller's own executor, never run inline on the strand.
    asio::post(c.executor,
               [fn = std::move(c.fn), ec, result = std::move(result)]() mutable { fn(ec, std::move(result)); });
  }

  void finish_done_transfers() {
    CURLMsg* msg = nullptr;
    int left = 0;
    while ((msg = curl_multi_info_read(m_multi, &left)) != nullptr) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode rc = msg->data.result;
      auto it = m_transfers.find(easy);
      if (it == m_transfers.end()) continue;
      auto t = std::move(it->second);
      m_transfers.erase(it);
      curl_multi_remove_handle(m_multi, easy);
      if (rc != CURLE_OK) {
        HttpExchange x;
        x.too_large = t->too_large;
        x.error = t->too_large ? "answer larger than the " + size_text(t->max_body) + " limit"
                               : std::string(t->error[0] != '\0' ? t->error : curl_easy_strerror(rc));
        // A status whose header block arrived stands even though the body
        // did not; a redirect that could not be followed is no answer.
        if (t->headers_done && t->header_status >= 200 && !is_redirect(t->header_status)) {
          if (t->too_large) t->response.body.clear();
          t->response.status = t->header_status;
          x.response = std::move(t->response);
        }
        complete(t, {}, std::move(x));
        continue;
      }
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      t->response.status = static_cast<std::uint16_t>(status);
      HttpExchange x;
      x.response = std::move(t->response);
      complete(t, {}, std::move(x));
    }
  }

  void act(curl_socket_t s, int events) {
    if (m_multi == nullptr) return;
    int running = 0;
    curl_multi_socket_action(m_multi, s, events, &running);
    finish_done_transfers();
  }

  // Asio's reactor is edge-triggered and async_wait never looks at readiness
  // that arrived before it was queued. So the wait is queued first and then
  // the socket is polled once: readiness from before the wait is handled at
  // once, anything later ends the wait.
  void arm(curl_socket_t s, const std::shared_ptr<SocketWatch>& watch, bool write) {
    bool& armed = write ? watch->write_armed : watch->read_armed;
    if (armed) return;
    armed = true;
    auto weak_engine = weak_from_this();
    auto weak_watch = std::weak_ptr<SocketWatch>(watch);
    watch->descriptor.async_wait(
        write ? asio::posix::stream_descriptor::wait_write : asio::posix::stream_descriptor::wait_read,
        asio::bind_executor(m_strand, [weak_engine, weak_watch, s, write](error_code ec) {
          auto self = weak_engine.lock();
          auto w = weak_watch.lock();
          if (!self || !w) return;
          (write ? w->write_armed : w->read_armed) = false;
          if (ec == asio::error::operation_aborted) return;
          self->on_ready(s, w, write, ec);
        }));
    pollfd p{s, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    if (::poll(&p, 1, 0) > 0 && p.revents != 0) {
      asio::post(m_strand, [weak_engine, weak_watch, s, write] {
        auto self = weak_engine.lock();
        auto w = weak_watch.lock();
        if (!self || !w || !self->is_current(s, w, write)) return;
        self->act(s, write ? CURL_CSELECT_OUT : CURL_CSELECT_IN);
      });
    }
  }

  bool is_current(curl_socket_t s, const std::shared_ptr<SocketWatch>& w, bool write) const {
    auto it = m_sockets.find(s);
    return it != m_sockets.end() && it->second == w && (w->wanted & (write ? CURL_POLL_OUT : CURL_POLL_IN)) != 0;
  }

  void on_ready(curl_socket_t s, const std::shared_ptr<SocketWatch>& w, bool write, error_code ec) {
    if (!is_current(s, w, write)) return;
    act(s, ec ? CURL_CSELECT_ERR : (write ? CURL_CSELECT_OUT : CURL_CSELECT_IN));
    if (!ec && is_current(s, w, write)) arm(s, w, write);
  }

  void forget_socket(curl_socket_t s) {
    auto it = m_sockets.find(s);
    if (it == m_sockets.end()) return;
    // release() cancels our waits and deregisters the descriptor without closing it.
    it->second->descriptor.release();
    m_sockets.erase(it);
  }

  // curl callbacks. They only record what curl asked for; curl is called
  // again only from handlers on the strand, never from inside a callback.
  static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
    auto* self = static_cast<HttpEngine*>(userp);
    if (what == CURL_POLL_REMOVE) {
      self->forget_socket(s);
      return 0;
    }
    auto it = self->m_sockets.find(s);
    if (it == self->m_sockets.end()) {
      error_code ec;
      asio::posix::stream_descriptor d(self->m_io);
      d.assign(s, ec);
      if (ec) return -1;
      it = self->m_sockets.emplace(s, std::make_shared<SocketWatch>(std::move(d))).first;
    }
    auto watch = it->second;
    watch->wanted = what;
    if ((what & CURL_POLL_IN) != 0) self->arm(s, watch, false);
    if ((what & CURL_POLL_OUT) != 0) self->arm(s, watch, true);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<HttpEngine*>(userp);
    if (!self->m_timer) return 0;
    if (timeout_ms < 0) {
      self->m_timer->cancel();
      return 0;
    }
    self->m_timer->expires_after(std::chrono::milliseconds(timeout_ms));
    self->m_timer->async_wait(asio::bind_executor(self->m_strand, [weak = self->weak_from_this()](error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      if (auto engine = weak.lock()) engine->act(CURL_SOCKET_TIMEOUT, 0);
    }));
    return 0;
  }

  // Sockets are created close-on-exec in one step: a child started by another
  // thread between socket() and fcntl() would otherwise inherit the socket.
  static curl_socket_t on_open_socket(void*, curlsocktype, curl_sockaddr* address) {
#ifdef SOCK_CLOEXEC
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
#else
    curl_socket_t s = ::socket(address->family, address->socktype, address->protocol);
    if (s != CURL_SOCKET_BAD) ::fcntl(s, F_SETFD, FD_CLOEXEC);
    return s;
#endif
  }

  static int on_close_socket(void* clientp, curl_socket_t s) {
    static_cast<HttpEngine*>(clientp)->forget_socket(s);
    return ::close(s);
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const std::size_t bytes = size * n;
    if (bytes > t->max_body - std::min(t->max_body, t->response.body.size())) {
      // Returning less than was offered makes curl abort the transfer.
      t->too_large = true;
      return 0;
    }
    t->response.body.append(data, bytes);
    return bytes;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    std::string_view line(data, size * n);
    // Each response of a redirect chain (or an interim 1xx) starts with its
    // status line; only the final response's headers and body are kept.
    if (line.starts_with("HTTP/")) {
      t->response.headers.clear();
      t->response.body.clear();
      t->header_status = status_of(line);
      t->headers_done = false;
      t->content_length.reset();
      return size * n;
    }
    if (trim_ows(line).empty()) {
      t->headers_done = true;
      // An answer announcing more than the limit is refused before its body
      // arrives. Interim, redirect and bodiless answers carry nothing to keep.
      const std::uint16_t s = t->header_status;
      const bool has_body = s >= 200 && !is_redirect(s) && s != 204 && !t->head;
      if (has_body && t->content_length && *t->content_length > t->max_body) {
        t->too_large = true;
        return 0;
      }
      return size * n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name(trim_ows(line.substr(0, colon)));
      std::string value(trim_ows(line.substr(colon + 1)));
      if (iequals(name, "content-length")) t->content_length = parse_length(value);
      t->response.headers.push_back({std::move(name), std::move(value)});
    }
    return size * n;
  }

  HttpOptions m_options;
  std::optional<std::string> m_ca_file;
  asio::io_context& m_io;
  asio::strand<asio::io_context::executor_type> m_strand;

  // Everything below is touched only on m_strand, or in shutdown() when no
  // handler can run.
  CURLM* m_multi = nullptr;
  std::optional<asio::steady_timer> m_timer;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> m_sockets;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> m_transfers;
};

// Lets every engine of an io_context drop its pending transfers when the
// io_context shuts down. A pending transfer holds the awaiting coroutine, which
// usually holds the client and so the engine: without this the cycle would
// outlive the io_context.
class HttpService : public asio::execution_context::service {
 public:
  using key_type = HttpService;
  static inline asio::execution_context::id id;

  explicit HttpService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(const std::shared_ptr<HttpEngine>& engine) {
    std::lock_guard lk(m_mutex);
    std::erase_if(m_engines, [](const auto& w) { return w.expired(); });
    m_engines.push_back(engine);
  }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<HttpEngine>> live;
    {
      std::lock_guard lk(m_mutex);
      for (auto& w : m_engines) {
        if (auto e = w.lock()) live.push_back(std::move(e));
      }
      m_engines.clear();
    }
    for (auto& e : live) e->shutdown();
  }

  // Guards m_engines only; never held while an engine runs.
  std::mutex m_mutex;
  std::vector<std::weak_ptr<HttpEngine>> m_engines;
};

}  // namespace detail

std::expected<HttpClient, std::string> HttpClient::create(asio::io_context& io, HttpOptions options) {
  global_init();
  auto engine = std::make_shared<detail::HttpEngine>(io, std::move(options));
  if (auto ok = engine->init(); !ok) return std::unexpected(ok.error());
  asio::use_service<detail::HttpService>(io).add(engine);
  return HttpClient(std::move(engine));
}

namespace {

// The initiation of a send, as a named type: the request goes to the engine
// together with the caller's completion handler.
template <bool Whole>
struct InitiateSend {
  std::shared_ptr<detail::HttpEngine> engine;

  template <class Handler>
  void operator()(Handler&& handler, HttpRequest request) const {
    engine->template submit<Whole>(std::move(request), std::forward<Handler>(handler));
  }
};

}  // namespace

asio::awaitable<HttpResult> HttpClient::send(HttpRequest request) const {
  // Not a coroutine itself: the operation is returned as it is, so no
  // temporary lives inside a coroutine frame of ours.
  return asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(InitiateSend<false>{m_engine},
                                                                         asio::use_awaitable, std::move(request));
}

asio::awaitable<HttpExchange> HttpClient::exchange(HttpRequest request) const {
  return asio::async_initiate<const asio::use_awaitable_t<>&, ExchangeSignature>(
      InitiateSend<true>{m_engine}, asio::use_awaitable, std::move(request));
}

const HttpOptions& HttpClient::options() const { return m_engine->options(); }

}  // namespace agent_core
