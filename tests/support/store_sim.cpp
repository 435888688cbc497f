#include "tests/support/store_sim.hpp"
#include "tests/support/descriptor_scan.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <httplib.h>

extern char** environ;

namespace test_support {

namespace {

// Folds ASCII letters only, so header name comparison does not depend on the process locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Splits at every '/' and keeps empty pieces: "/a/" gives "", "a", "", so a trailing slash changes
// the segment count and "/a" does not match "/a/". The pieces are views into `path`, which must
// outlive them.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Matched against the path as sent: '*' matches exactly one non-empty path
// segment; everything else must match the decoded segment byte for byte.
std::function<bool(std::string_view)> make_matcher(const std::string& pattern) {
  // The pattern is copied into owned strings because the returned matcher outlives the argument
  // the views point into.
  std::vector<std::string> pat;
  for (auto seg : segments(pattern)) pat.emplace_back(seg);
  return [pat = std::move(pat)](std::string_view raw_path) {
    auto segs = segments(raw_path);
    if (segs.size() != pat.size()) return false;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      // The request segment is decoded but the pattern is not, so patterns are written in decoded
      // form.
      if (pat[i] == "*" ? segs[i].empty() : pat[i] != percent_decode(segs[i])) return false;
    }
    return true;
  };
}

const char* reason_of(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Runs a program found through PATH, without a shell, so arguments need no quoting. Gives its exit
// code, or -1 when it could not be started, could not be waited for or was ended by a signal.
int run_quietly(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers borrow from `args`, which stays alive past the spawn; the cast only satisfies the
  // argv type.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// httplib does not hand the connection's socket to handlers. The simulator
// needs it to notice a client that leaves during a hold and to drop a
// connection. The kernel's TCP table gives the socket inode of the connection
// whose local and peer ports are the request's, and the fd links name that
// inode. Only path lookups are used to find it: the client side of a test
// shares this process, and calling fstat or getsockname on descriptors other
// threads own (and may be closing) is a data race.
std::optional<unsigned long> connection_inode(int local_port, int remote_port) {
  // A connection on an IPv6 socket is listed only in the second table, even when it carries IPv4
  // traffic.
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
        continue;
      }
      // The port is the hexadecimal number after the last colon: "0100007F:1F90" gives 0x1F90,
      // which is 8080.
      const auto port = [](const std::string& address) {
        const auto colon = address.rfind(':');
        return colon == std::string::npos ? -1L : std::strtol(address.c_str() + colon + 1, nullptr, 16);
      };
      // With the client in the same machine both ends of the connection are listed, with the ports
      // swapped; comparing local with local picks the server's end. Entries with inode 0 no longer
      // belong to an open descriptor.
      if (inode != 0 && port(local) == local_port && port(remote) == remote_port) return inode;
    }
  }
  return std::nullopt;
}

// Gives the server's descriptor for the connection, or -1 when there is none to be found. It is
// borrowed: httplib still owns it, so callers may poll, write or shut it down but must not close
// it.
int find_connection_fd(int local_port, int remote_port) {
  const DescriptorScan scan;
  const auto inode = connection_inode(local_port, remote_port);
  if (!inode) return -1;
  const std::string wanted = "socket:[" + std::to_string(*inode) + "]";
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", the entries that are not descriptor numbers.
    if (end == e->d_name || *end != '\0') continue;
    char target[64] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    // readlink adds no terminating zero, so the comparison below uses the returned length.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == wanted) {
      found = static_cast<int>(fd);
      break;
    }
  }
  closedir(dir);
  return found;
}

// Owns the folder with the certificate and key and removes it on destruction. This also cleans up
// when openssl fails after the folder was made; `dir` is still empty when mkdtemp fails, and then
// nothing is removed.
struct TlsDir {
  TlsFiles files;
  std::filesystem::path dir;
  ~TlsDir() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

// The static is built by the first caller while others wait, so all simulators share one
// certificate. If building it throws, the next call tries again.
const TlsFiles& throwaway_tls() {
  static TlsDir tls = [] {
    TlsDir t;
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/cbsim-tls-XXXXXX";
    // mkdtemp replaces the X's in place, so `tmpl` holds the real folder name afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    t.dir = tmpl;
    t.files.cert = t.dir / "cert.pem";
    t.files.key = t.dir / "key.pem";
    // The key is left unencrypted so the server can load it without a passphrase. The alternative
    // names cover both hosts that base_url and localhost_url use, so a client can verify either.
    int rc = run_quietly({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                          "-nodes", "-keyout", t.files.key.string(), "-out", t.files.cert.string(), "-days", "2",
                          "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    if (rc != 0) throw std::runtime_error("openssl could not make the throwaway certificate");
    return t;
  }();
  return tls.files;
}

std::string percent_decode(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%2F" becomes 2 * 16 + 15 = 47, a '/', while "a%2"
    // stays as it is. Output is not scanned again, so "%252F" becomes "%2F".
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<std::string> SimRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// The first parameter with this name wins and its value is returned as sent, without decoding: for
// "?a=1&b=x%20y", "b" gives "x%20y". A missing parameter and an empty one both give an empty
// string.
std::string SimRequest::query_param(std::string_view name) const {
  auto q = target.find('?');
  if (q == std::string::npos) return {};
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name)
      return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return {};
}

SimReply SimReply::json(int status, std::string body) {
  SimReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

SimReply SimReply::text(int status, std::string body, std::string content_type) {
  SimReply r = json(status, std::move(body));
  r.content_type = std::move(content_type);
  return r;
}

SimReply SimReply::redirect(int status, std::string location) {
  SimReply r = text(status, "", "text/plain");
  r.headers.push_back({"Location", std::move(location)});
  return r;
}

SimReply SimReply::dropped() {
  SimReply r;
  r.drop = true;
  return r;
}

SimReply SimReply::cut(int status, std::string body, std::size_t sent, std::string content_type) {
  SimReply r = text(status, std::move(body), std::move(content_type));
  r.cut_after = sent;
  return r;
}

SimReply SimReply::stream(int status, std::size_t bytes) {
  SimReply r = text(status, "", "application/octet-stream");
  r.stream_bytes = bytes;
  return r;
}

// Callable only on a temporary, as in SimReply::json(...).after(...). The result refers to that
// same temporary, so it must be consumed or stored by value within the full expression.
SimReply&& SimReply::after(std::chrono::milliseconds d) && {
  delay = d;
  return std::move(*this);
}

// Polls with no wait and reads no bytes, so it cannot disturb httplib's use of the socket. A
// client that shuts down only its sending side also counts as gone. Without a descriptor the
// answer is false, and a hold then runs on until another condition ends it.
bool SimExchange::client_gone() {
  if (m_fd < 0) return false;
  pollfd p{m_fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The condition is tested before stop, client and deadline, so a hold whose condition is met
// reports success even if the client has just left. `ready` must not call simulator methods that
// take the lock, such as requests() or notify(), because the mutex is not recursive.
bool SimExchange::hold_until(const std::function<bool()>& ready, SimClock::duration max) {
  auto deadline = SimClock::now() + max;
  std::unique_lock lk(m_sim.m_mutex);
  for (;;) {
    if (ready && ready()) return true;
    if (m_sim.m_stopping) return false;
    if (client_gone()) {
      // A handler may hold several times on one exchange; the flag counts its client's departure
      // once.
      if (!m_gone_counted) {
        m_gone_counted = true;
        ++m_sim.m_client_closes;
        m_sim.m_changed.notify_all();
      }
      return false;
    }
    auto now = SimClock::now();
    if (now >= deadline) return false;
    // A closing socket does not signal m_changed, so the wait is cut to 20 ms slices to look at it
    // again. The wait releases the lock, letting other requests and tests proceed.
    m_sim.m_changed.wait_for(lk, std::min<SimClock::duration>(deadline - now, std::chrono::milliseconds(20)));
  }
}

bool SimExchange::hold(SimClock::duration d) {
  hold_until(nullptr, d);
  std::lock_guard lk(m_sim.m_mutex);
  // hold_until without a condition gives false for every ending, so the flags tell a full wait
  // from an early end.
  return !m_gone_counted && !m_sim.m_stopping;
}

StoreSim::StoreSim(SimOptions options) : m_options(options) {
  // A dropped connection makes the server's next write fail; that must not
  // end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  if (m_options.tls) {
    const auto& files = throwaway_tls();
    m_server = std::make_unique<httplib::SSLServer>(files.cert.c_str(), files.key.c_str());
  } else {
    m_server = std::make_unique<httplib::Server>();
  }
  if (!m_server->is_valid()) throw std::runtime_error("store simulator: server setup failed");
  auto threads = m_options.threads;
  // The server takes ownership of the pool. A held request keeps one of its threads until the hold
  // ends.
  m_server->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // Idle keep-alive connections hold a server thread and delay stop().
  m_server->set_keep_alive_timeout(1);
  // Answers go out as header and body writes; without this, Nagle's
  // algorithm holds the body back until the client's delayed ACK of the
  // headers (about 40 ms) on every reused connection.
  m_server->set_tcp_nodelay(true);

  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    // Found before the request is recorded: once a test sees the request it
    // may make the client leave, and a reset socket no longer knows its peer.
    int fd = find_connection_fd(req.local_port, req.remote_port);
    SimRequest r;
    r.method = req.method;
    r.target = req.target;
    r.path = req.path;
    r.raw_path = req.target.substr(0, req.target.find('?'));
    r.body = req.body;
    r.remote_port = req.remote_port;
    r.received = SimClock::now();
    for (const auto& [name, value] : req.headers) {
      // httplib adds the connection's addresses as pseudo headers.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
      r.headers.push_back({name, value});
    }
    {
      std::lock_guard lk(m_mutex);
      // Recorded before dispatch, so wait_for_requests can return while the handler is still
      // holding the request.
      m_requests.push_back(r);
      m_changed.notify_all();
    }
    SimExchange ex(*this, std::move(r), fd);
    SimReply reply;
    try {
      reply = dispatch(ex);
    } catch (const std::exception& e) {
      // A throwing handler becomes a 500 with its message, which shows the cause to the client
      // under test.
      reply = SimReply::json(500, std::string(R"({"error":"simulator handler threw: )") + e.what() + "\"}");
    }
    if (reply.delay.count() > 0 && !ex.hold(reply.delay)) {
      // The client left or the simulator is stopping: nobody reads the answer.
      reply = SimReply::dropped();
    }
    // Raw bytes on a TLS connection would break the encrypted stream, so there the connection is
    // just shut. Setting `drop` afterwards keeps httplib from sending a second answer after the
    // raw one.
    if ((reply.cut_after || reply.stream_bytes > 0) && !reply.drop) {
      if (!m_options.tls && ex.m_fd >= 0) write_raw(ex.m_fd, reply);
      reply.drop = true;
    }
    if (reply.drop) {
      // Shuts the connection down rather than closing the descriptor: httplib still owns it and
      // closes it later, and an early close could let the number be reused by another thread.
      if (ex.m_fd >= 0) ::shutdown(ex.m_fd, SHUT_RDWR);
      res.status = 500;
      return;
    }
    res.status = reply.status;
    for (const auto& h : reply.headers) res.set_header(h.name.c_str(), h.value);
    res.set_content(reply.body, reply.content_type.c_str());
  };
  // Each method gets one catch-all, so the choice of route stays in dispatch and requests without
  // a route are recorded too.
  m_server->Get(".*", handler);
  m_server->Post(".*", handler);
  m_server->Put(".*", handler);
  m_server->Patch(".*", handler);
  m_server->Delete(".*", handler);
  m_server->Options(".*", handler);

  int port = m_options.port == 0 ? m_server->bind_to_any_port("127.0.0.1")
                                 : (m_server->bind_to_port("127.0.0.1", m_options.port) ? m_options.port : -1);
  if (port <= 0) throw std::runtime_error("store simulator: could not bind 127.0.0.1");
  m_port = static_cast<std::uint16_t>(port);
  m_listener = std::thread([this] { m_server->listen_after_bind(); });
  // httplib 0.11 has no wait_until_ready.
  for (int i = 0; i < 5000 && !m_server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The destructor does not run when the constructor throws, and destroying a joinable thread ends
  // the process, so the listener is joined here first.
  if (!m_server->is_running()) {
    m_server->stop();
    m_listener.join();
    throw std::runtime_error("store simulator: server did not start");
  }
}

StoreSim::~StoreSim() { stop(); }

void StoreSim::stop() {
  {
    std::lock_guard lk(m_mutex);
    // Set before the server stops: held requests see the flag and return, where otherwise the join
    // would wait for their full hold time. A repeated call, such as the destructor's after an
    // explicit stop, finds no thread left to join.
    m_stopping = true;
    m_changed.notify_all();
  }
  m_server->stop();
  if (m_listener.joinable()) m_listener.join();
}

void StoreSim::write_raw(int fd, const SimReply& reply) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_of(reply.status) + "\r\n";
  head += "Content-Type: " + reply.content_type + "\r\n";
  for (const auto& h : reply.headers) head += h.name + ": " + h.value + "\r\n";
  // An explicit length wins over the body size. With neither it nor a cut, no length is sent and
  // the close marks the end of the body.
  if (reply.announce_length) {
    head += "Content-Length: " + std::to_string(*reply.announce_length) + "\r\n";
  } else if (reply.cut_after) {
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  // Writes until done, the client leaves, or it stops reading for 10 s.
  const auto write_all = [fd](std::string_view bytes) -> std::size_t {
    std::size_t written = 0;
    while (written < bytes.size()) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 10000) <= 0 || (p.revents & (POLLERR | POLLHUP)) != 0) break;
      // Does not block, because poll promises only some room and a blocking send of a large block
      // could outlast the 10 s limit. Partial writes continue from `written`, and a full buffer
      // goes back to poll.
      const ssize_t n = ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    return written;
  };
  if (write_all(head) < head.size()) return;
  std::size_t sent = 0;
  if (reply.cut_after) {
    // With a 100 byte body and a cut after 40, the client is told 100 and receives 40. A cut
    // beyond the body sends all of it.
    sent = write_all(std::string_view(reply.body).substr(0, std::min(*reply.cut_after, reply.body.size())));
  } else {
    const std::string chunk(64 * 1024, 'x');
    while (sent < reply.stream_bytes) {
      // 150000 bytes go out as 65536, 65536 and 18928, reusing one block, so a huge stream needs
      // little memory.
      const std::size_t want = std::min(chunk.size(), reply.stream_bytes - sent);
      const std::size_t n = write_all(std::string_view(chunk).substr(0, want));
      sent += n;
      if (n < want) break;
    }
  }
  std::lock_guard lk(m_mutex);
  // Added once when the answer ends, so the total does not grow during a stream. It counts body
  // bytes the kernel accepted, which the client may not have read; the head is left out.
  m_raw_bytes_sent += sent;
  m_changed.notify_all();
}

std::size_t StoreSim::raw_bytes_sent() const {
  std::lock_guard lk(m_mutex);
  return m_raw_bytes_sent;
}

std::string StoreSim::base_url() const {
  return std::string(m_options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port);
}

std::string StoreSim::localhost_url() const {
  return std::string(m_options.tls ? "https" : "http") + "://localhost:" + std::to_string(m_port);
}

std::string StoreSim::ca_file() const { return throwaway_tls().cert.string(); }

void StoreSim::route(std::string method, std::string pattern, SimHandler handler) {
  std::lock_guard lk(m_mutex);
  // Built before `pattern` is moved into the route below.
  auto matches = make_matcher(pattern);
  m_routes.push_back({std::move(method), std::move(pattern), std::move(matches), std::move(handler)});
}

void StoreSim::reply(std::string method, std::string pattern, SimReply reply) {
  // The stored reply is copied for each request, so it can be served any number of times.
  route(std::move(method), std::move(pattern), [reply = std::move(reply)](SimExchange&) { return reply; });
}

void StoreSim::reply_once(std::string method, std::string pattern, SimReply reply) {
  std::lock_guard lk(m_mutex);
  m_once.push_back({std::move(method), std::move(pattern), std::move(reply)});
}

// Takes the oldest matching one-time reply first, then the newest matching route. One-time replies
// are removed under the lock, so two requests arriving together cannot get the same one.
SimReply StoreSim::dispatch(SimExchange& ex) {
  const auto& req = ex.request();
  SimHandler handler;
  {
    std::lock_guard lk(m_mutex);
    for (auto it = m_once.begin(); it != m_once.end(); ++it) {
      if (it->method == req.method && make_matcher(it->pattern)(req.raw_path)) {
        SimReply r = std::move(it->reply);
        m_once.erase(it);
        return r;
      }
    }
    for (auto it = m_routes.rbegin(); it != m_routes.rend(); ++it) {
      if (it->method == req.method && it->matches(req.raw_path)) {
        // Copied, because the handler runs after the lock is released and a route added meanwhile
        // may move the vector's elements.
        handler = it->handler;
        break;
      }
    }
  }
  if (!handler) return SimReply::json(404, R"({"error":"no route for )" + req.method + " " + req.path + "\"}");
  // Handlers run without the lock so they can hold and take it themselves.
  return handler(ex);
}

std::vector<SimRequest> StoreSim::requests() const {
  std::lock_guard lk(m_mutex);
  return m_requests;
}

// Compares with the decoded path without its query, exactly; '*' has no special meaning here.
std::vector<SimRequest> StoreSim::requests_to(std::string_view method, std::string_view path) const {
  std::lock_guard lk(m_mutex);
  std::vector<SimRequest> out;
  for (const auto& r : m_requests) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

// Counts from the simulator's start, not from this call, so a test waiting for one more request
// passes the earlier count plus one.
bool StoreSim::wait_for_requests(std::size_t n, SimClock::duration timeout) const {
  std::unique_lock lk(m_mutex);
  return m_changed.wait_for(lk, timeout, [&] { return m_requests.size() >= n; });
}

std::size_t StoreSim::client_closes() const {
  std::lock_guard lk(m_mutex);
  return m_client_closes;
}

// The count rises only when a hold notices the close, which includes a reply's delay; a client
// that leaves at another time is not counted.
bool StoreSim::wait_for_client_closes(std::size_t n, SimClock::duration timeout) const {
  std::unique_lock lk(m_mutex);
  return m_changed.wait_for(lk, timeout, [&] { return m_client_closes >= n; });
}

// Takes the lock itself, so a caller must first release the one it got from lock().
void StoreSim::notify() {
  std::lock_guard lk(m_mutex);
  m_changed.notify_all();
}

}  // namespace test_support
