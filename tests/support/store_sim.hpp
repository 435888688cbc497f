#pragma once

// An in-process stand-in for the store API: real HTTP or HTTPS on 127.0.0.1
// with a port chosen by the kernel, routes with scriptable answers, and a
// record of every request it received.
//
//   test_support::StoreSim sim;                       // HTTP
//   sim.reply("POST", "/companion/pair.json", SimReply::json(200, R"({...})"));
//   sim.route("GET", "/companion/agent-pairing/*/status.json", [&](SimExchange& ex) {
//     return SimReply::json(200, R"({"status":"pending"})");
//   });
//   ... client talks to sim.base_url() ...
//   auto seen = sim.requests_to("POST", "/companion/pair.json");
//
// Routes are matched on the path without the query, segment by segment, each
// segment percent-decoded after the path is split (so "a%2Fb" is one segment
// "a/b"); '*' stands for one path segment. The route added last wins, so a test can override a default. A
// handler may hold the request open (a long poll) with SimExchange::hold_until;
// a hold ends early when the client closes its connection, which the simulator
// counts (client_closes()).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace test_support {

using SimClock = std::chrono::steady_clock;

struct SimHeader {
  std::string name;
  std::string value;
};

// One request as the simulator received it.
struct SimRequest {
  std::string method;
  std::string target;    // path and query exactly as sent
  std::string path;      // without the query, percent-decoded
  std::string raw_path;  // without the query, as sent
  std::vector<SimHeader> headers;
  std::string body;
  int remote_port = 0;  // tells connections apart
  SimClock::time_point received;

  // The first header with this name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  std::string query_param(std::string_view name) const;
};

struct SimReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<SimHeader> headers;
  // Waits this long before answering; ends early if the client leaves.
  std::chrono::milliseconds delay{0};
  // Closes the connection without any answer.
  bool drop = false;
  // Sends the status line and headers announcing the whole body, then only
  // the first `cut_after` bytes of it, then closes the connection. Over TLS
  // the connection is closed before any answer instead.
  std::optional<std::size_t> cut_after;
  // Streams this many bytes of filler as the body after the headers, with no
  // Content-Length (the close ends it), or with `announce_length` when set;
  // stops early when the client leaves. HTTP only, as for cut_after.
  std::size_t stream_bytes = 0;
  // A Content-Length to announce instead of the body's real size (only with
  // cut_after or stream_bytes).
  std::optional<std::uint64_t> announce_length;

  static SimReply json(int status, std::string body);
  static SimReply text(int status, std::string body, std::string content_type = "text/plain");
  static SimReply redirect(int status, std::string location);
  static SimReply dropped();
  // The answer's head and the first `sent` bytes of `body`, then a close.
  static SimReply cut(int status, std::string body, std::size_t sent, std::string content_type = "application/json");
  // The answer's head and `bytes` of filler streamed after it, then a close.
  static SimReply stream(int status, std::size_t bytes);
  SimReply&& after(std::chrono::milliseconds d) &&;
};

class StoreSim;

// What a route handler gets: the request, and ways to hold it open.
class SimExchange {
 public:
  const SimRequest& request() const { return m_request; }

  // Holds the request until `ready` returns true (checked whenever the
  // simulator is notified, and at least every 20 ms), the time passes, the
  // client closes its connection or the simulator stops. True when ready.
  // `ready` runs with the simulator's state lock held; it may read state
  // guarded by StoreSim::lock().
  bool hold_until(const std::function<bool()>& ready, SimClock::duration max);
  // Holds for the whole time unless the client leaves or the simulator stops.
  // True when the time passed.
  bool hold(SimClock::duration d);

  bool client_gone();

 private:
  friend class StoreSim;
  SimExchange(StoreSim& sim, SimRequest request, int fd) : m_sim(sim), m_request(std::move(request)), m_fd(fd) {}

  StoreSim& m_sim;
  SimRequest m_request;
  int m_fd;  // the connection's socket, or -1 when it could not be found
  bool m_gone_counted = false;
};

using SimHandler = std::function<SimReply(SimExchange&)>;

struct SimOptions {
  bool tls = false;
  // The port to listen on; 0 lets the system choose (tests always do).
  std::uint16_t port = 0;
  // Connections served at once; every held long poll occupies one.
  std::size_t threads = 16;

  static SimOptions https() {
    SimOptions o;
    o.tls = true;
    return o;
  }
};

// Files of the throwaway TLS identity shared by every HTTPS simulator of the
// process: a self-signed certificate for localhost and 127.0.0.1, used both as
// the server certificate and as the CA a client trusts.
struct TlsFiles {
  std::filesystem::path cert;
  std::filesystem::path key;
};
const TlsFiles& throwaway_tls();

// Decodes %XX escapes (a '+' stays a '+'); a '%' without two hex digits stays.
std::string percent_decode(std::string_view text);

class StoreSim {
 public:
  explicit StoreSim(SimOptions options = {});
  ~StoreSim();
  // Stops serving and waits for the requests in progress. An owner whose
  // handlers live in objects destroyed before the simulator calls it first.
  void stop();
  StoreSim(const StoreSim&) = delete;
  StoreSim& operator=(const StoreSim&) = delete;

  std::uint16_t port() const { return m_port; }
  bool tls() const { return m_options.tls; }
  // "http(s)://127.0.0.1:<port>"
  std::string base_url() const;
  // The same server under the name "localhost" (another host to a client).
  std::string localhost_url() const;
  std::string url(std::string_view path) const { return base_url() + std::string(path); }
  // The CA file a client must trust to reach an HTTPS simulator.
  std::string ca_file() const;

  void route(std::string method, std::string pattern, SimHandler handler);
  // The same answer to every matching request.
  void reply(std::string method, std::string pattern, SimReply reply);
  // Answers used once each, in order, before the route's handler.
  void reply_once(std::string method, std::string pattern, SimReply reply);

  std::vector<SimRequest> requests() const;
  std::vector<SimRequest> requests_to(std::string_view method, std::string_view path) const;
  // Waits until at least `n` requests have arrived; false on time-out.
  bool wait_for_requests(std::size_t n, SimClock::duration timeout) const;

  // Body bytes written by cut and streamed answers so far (what the
  // clients were sent before they left or the answer ended).
  std::size_t raw_bytes_sent() const;

  // Held requests whose client closed the connection before the answer.
  std::size_t client_closes() const;
  bool wait_for_client_closes(std::size_t n, SimClock::duration timeout) const;

  // The state lock: handlers and tests keep their own scripted state under
  // it and call notify() after a change so holds re-check their condition.
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(m_mutex); }
  void notify();

 private:
  friend class SimExchange;
  struct Route {
    std::string method;
    std::string pattern;
    std::function<bool(std::string_view)> matches;
    SimHandler handler;
  };
  struct Once {
    std::string method;
    std::string pattern;
    SimReply reply;
  };

  SimReply dispatch(SimExchange& ex);
  // Writes a cut or streamed answer straight to the connection's socket.
  void write_raw(int fd, const SimReply& reply);

  SimOptions m_options;
  std::unique_ptr<httplib::Server> m_server;
  std::thread m_listener;
  std::uint16_t m_port = 0;

  // m_mutex guards everything below; m_changed is signalled on every change
  // (a request, a close, a notify, stop).
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::vector<Route> m_routes;
  std::deque<Once> m_once;
  std::vector<SimRequest> m_requests;
  std::size_t m_client_closes = 0;
  std::size_t m_raw_bytes_sent = 0;
  bool m_stopping = false;
};

}  // namespace test_support
