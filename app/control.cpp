/*
 * Gives each user one agent reachable over a Unix socket that carries JSON requests and answers,
 * one per line. ControlGuard comes first: it takes the lock file, then makes the listening socket.
 * ControlServer adopts that socket, and its Hub accepts clients and gives each a Session on its
 * own strand, which splits the input into lines, hands commands to the dispatcher and queues the
 * answers. State changes announced through app.shell go from the Hub to the sessions that watch.
 * ControlClient is the blocking other end, and it probes the lock to tell an agent that is
 * starting from none at all.
 */
#include "app/control.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "app/commands.hpp"
#include "build_info.hpp"
#include "core/config.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"

namespace agent_app {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

std::string errno_text(int err) { return std::system_category().message(err); }

// The socket address of `path`; false when the path does not fit.
bool unix_address(const fs::path& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The terminating null must fit as well, hence >=: sun_path has 108 bytes on Linux, so a path of
  // 107 bytes passes and one of 108 is turned down rather than cut short.
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// The kernel recorded these credentials when the peer called connect or listen, so the other side
// cannot choose them. A client thus learns the process that listens, a server the one that
// connected.
std::optional<ucred> peer_of(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred;
}

// True means that poll reported something, which can also be an error or a hang-up; the caller has
// to find out which from its next call on the descriptor.
bool wait_ready(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int n;
  do {
    n = ::poll(&p, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

// Turns a deadline into a poll timeout between 0 and 60000: one that has passed gives 0, so poll
// looks once without blocking, and 90 seconds left gives 60000. A negative value must not get out,
// because poll would take it as no limit.
int ms_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Creates a directory with mode 0700 unless it exists.
std::expected<void, std::string> make_private_dir(const fs::path& dir) {
  // mkdir makes one level, so the parent has to exist. Whatever already has the name counts as
  // success here; runtime_dir inspects the final directory afterwards.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected("cannot create " + dir.string() + " (" + errno_text(errno) + ")");
  }
  return {};
}

// One connection attempt to the agent's socket.
struct Attempt {
  // Absent means that nobody listens and asking again may help; Refused is an error that ends the
  // caller's retries, with its text in `error`. `fd` and `pid` are set only with Connected, and
  // the receiver then has to close `fd`.
  enum class Outcome { Connected, Absent, Refused } outcome = Outcome::Absent;
  int fd = -1;
  pid_t pid = 0;
  std::string error;
};

// Retries until it has a connection or a definite answer. The descriptor stays non-blocking after
// it is handed over, so ControlClient polls around its sends and reads.
Attempt connect_once(const fs::path& socket_path, Clock::time_point deadline) {
  Attempt a;
  sockaddr_un address;
  if (!unix_address(socket_path, address)) {
    a.outcome = Attempt::Outcome::Refused;
    a.error = "the socket path " + socket_path.string() + " is too long";
    return a;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    a.outcome = Attempt::Outcome::Refused;
    a.error = "cannot make a socket (" + errno_text(errno) + ")";
    return a;
  }
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    // Kept at once, because the later calls, close among them, may overwrite errno before the
    // outcome is chosen.
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN && Clock::now() < deadline) {
      // A Unix socket answers EAGAIN when the agent's backlog is full: the
      // connection was not started at all, so try again shortly.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // A socket whose connection failed becomes writable too, so SO_ERROR decides whether the
    // attempt succeeded.
    if (err == EINPROGRESS) {
      int so_error = 0;
      socklen_t len = sizeof so_error;
      if (wait_ready(fd, POLLOUT, ms_left(deadline)) && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 &&
          so_error == 0) {
        break;
      }
    }
    ::close(fd);
    // ENOENT is a missing socket file, ECONNREFUSED a file left behind with nobody listening. Both
    // also occur while an agent is starting, so the callers go on to look at the lock or try
    // again.
    if (err == ENOENT || err == ECONNREFUSED) {
      a.outcome = Attempt::Outcome::Absent;
    } else {
      a.outcome = Attempt::Outcome::Refused;
      a.error = "cannot connect to " + socket_path.string() + " (" + errno_text(err) + ")";
    }
    return a;
  }
  // Only an agent of this same user is one of ours.
  auto peer = peer_of(fd);
  if (!peer || peer->uid != ::getuid()) {
    ::close(fd);
    a.outcome = Attempt::Outcome::Refused;
    a.error = socket_path.string() + " belongs to another user";
    return a;
  }
  a.outcome = Attempt::Outcome::Connected;
  a.fd = fd;
  a.pid = peer->pid;
  return a;
}

// Whether some process holds the agent lock in `dir`. Probes with a shared
// lock that is dropped at once; an agent starting at this very moment retries
// its own lock, so the probe cannot keep it from running.
bool lock_held(const fs::path& dir) {
  const int fd = ::open(control_lock_path(dir).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // Shared locks do not exclude each other, so two probes at once do not mistake one another for
  // an agent; only an exclusive lock gives EWOULDBLOCK. A missing lock file or another error
  // counts as not held.
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// ---------------------------------------------------------------------------
// Answer lines

std::string answer_line(const std::string& id, const CommandAnswer& answer) {
  // The id and the result are spliced in as they are, so both must already be JSON text without a
  // raw line break. Id 7 with the text null gives {"id":7,"ok":true,"result":null}.
  if (answer) return R"({"id":)" + id + R"(,"ok":true,"result":)" + answer->text + "}\n";
  // An error is plain text and is quoted by the JSON library. Invalid UTF-8 in it is replaced,
  // since the default handler would throw instead of producing an answer.
  return R"({"id":)" + id + R"(,"ok":false,"error":)" +
         Json(answer.error()).dump(-1, ' ', false, Json::error_handler_t::replace) + "}\n";
}

std::string error_line(const std::string& id, std::string text) {
  return answer_line(id, std::unexpected(std::move(text)));
}

}  // namespace

// With `create` false this only works out the path: nothing is made or checked, and the directory
// may not exist. With `create` true the directory is made where needed, and its type, owner and
// mode are checked before it is returned.
std::expected<fs::path, std::string> runtime_dir(bool create) {
  const std::string app_id(agent_core::build::app_id);
  fs::path dir;
  // A relative value is ignored, since it would name a different directory for each working
  // directory. With /run/user/1000 the result is /run/user/1000 followed by the app id.
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
    dir = fs::path(xdg) / app_id;
    if (create) {
      if (auto made = make_private_dir(dir); !made) return std::unexpected(made.error());
    }
  } else {
    // No session runtime directory (a cron job, a plain ssh login without
    // logind): a private directory under the state directory, never a fixed
    // name in /tmp that another user could make first.
    const fs::path state = agent_core::state_dir();
    if (state.empty()) {
      return std::unexpected(
          std::string("cannot find the runtime directory: neither XDG_RUNTIME_DIR, XDG_STATE_HOME nor HOME is set"));
    }
    dir = state / "run";
    if (create) {
      std::error_code ec;
      // The parents get the ordinary mode of the umask; the state directory and "run" below it are
      // then made one by one with mode 0700.
      fs::create_directories(state.parent_path(), ec);
      if (ec) return std::unexpected("cannot create " + state.parent_path().string() + " (" + ec.message() + ")");
      if (auto made = make_private_dir(state); !made) return std::unexpected(made.error());
      if (auto made = make_private_dir(dir); !made) return std::unexpected(made.error());
    }
  }
  if (!create) return dir;

  struct stat st {};
  // lstat does not follow a symbolic link, so a link in this place fails the directory test below
  // even when it points to a good directory.
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected("cannot inspect " + dir.string() + " (" + errno_text(errno) + ")");
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return std::unexpected(dir.string() + " is not a directory of this user");
  }
  // Our own directory, made looser by hand: nobody else may reach the socket.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected("cannot make " + dir.string() + " private (" + errno_text(errno) + ")");
  }
  return dir;
}

// ---------------------------------------------------------------------------
// ControlGuard

std::expected<ControlGuard, GuardError> ControlGuard::take(fs::path dir, std::chrono::milliseconds patience) {
  auto failed = [](std::string text) {
    return std::unexpected(GuardError{GuardError::Kind::Failed, std::move(text), 0});
  };
  if (dir.empty()) {
    auto resolved = runtime_dir(true);
    if (!resolved) return failed(resolved.error());
    dir = *resolved;
  }
  ControlGuard guard;
  guard.m_socket_path = control_socket_path(dir);
  const fs::path lock_path = control_lock_path(dir);
  // The lock belongs to this open file and ends when it is closed, also when the process dies, so
  // a lock file left on disk blocks nobody. Close-on-exec keeps a program started later from
  // holding the lock on.
  guard.m_lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (guard.m_lock_fd < 0) return failed("cannot open " + lock_path.string() + " (" + errno_text(errno) + ")");

  const auto deadline = Clock::now() + patience;
  for (;;) {
    if (::flock(guard.m_lock_fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return failed("cannot lock " + lock_path.string() + " (" + errno_text(errno) + ")");
    // Someone holds the lock: an agent that answers on the socket is running.
    Attempt a = connect_once(guard.m_socket_path, std::min(deadline, Clock::now() + std::chrono::seconds(1)));
    if (a.outcome == Attempt::Outcome::Connected) {
      ::close(a.fd);
      return std::unexpected(GuardError{
          GuardError::Kind::Running,
          "Crateblossom Print is already running for this user (process " + std::to_string(a.pid) + ")", a.pid});
    }
    if (a.outcome == Attempt::Outcome::Refused) return failed(a.error);
    // It holds the lock but does not listen yet (starting), or a command-line
    // probe holds it for an instant: ask again.
    if (Clock::now() >= deadline) {
      return failed("another Crateblossom Print holds " + lock_path.string() + " but does not answer");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // We hold the lock, so a socket file there was left by an agent that ended
  // without removing it.
  sockaddr_un address;
  if (!unix_address(guard.m_socket_path, address)) {
    return failed("cannot listen on " + guard.m_socket_path.string() + " (path too long)");
  }
  ::unlink(guard.m_socket_path.c_str());
  guard.m_listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (guard.m_listen_fd < 0) return failed("cannot make a socket (" + errno_text(errno) + ")");
  // The mask belongs to the whole process, so it is narrowed just for the bind, which creates the
  // file, and put back right after.
  const mode_t old_mask = ::umask(077);  // the socket file is the user's only
  const bool bound = ::bind(guard.m_listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  const int bind_errno = errno;
  ::umask(old_mask);
  // Set before listen is tried, so that a failing listen still has release remove the file that
  // bind made.
  if (bound) guard.m_owns_socket = true;
  // At most about 64 connections wait to be accepted; beyond that connect_once sees EAGAIN and
  // tries again.
  if (!bound || ::listen(guard.m_listen_fd, 64) != 0) {
    const std::string why = errno_text(bound ? errno : bind_errno);
    return failed("cannot listen on " + guard.m_socket_path.string() + " (" + why + ")");
  }
  return guard;
}

// The source is left with -1 and false, so its destructor closes nothing and does not remove the
// socket file that now belongs to this guard.
ControlGuard::ControlGuard(ControlGuard&& other) noexcept
    : m_socket_path(std::move(other.m_socket_path)),
      m_lock_fd(std::exchange(other.m_lock_fd, -1)),
      m_listen_fd(std::exchange(other.m_listen_fd, -1)),
      m_owns_socket(std::exchange(other.m_owns_socket, false)) {}

ControlGuard& ControlGuard::operator=(ControlGuard&& other) noexcept {
  if (this != &other) {
    // What this guard held goes first; otherwise its descriptors would be overwritten and its lock
    // kept until the process ends.
    release();
    m_socket_path = std::move(other.m_socket_path);
    m_lock_fd = std::exchange(other.m_lock_fd, -1);
    m_listen_fd = std::exchange(other.m_listen_fd, -1);
    m_owns_socket = std::exchange(other.m_owns_socket, false);
  }
  return *this;
}

ControlGuard::~ControlGuard() { release(); }

// The caller now owns the descriptor and closes it. The lock and the socket file stay with the
// guard, which therefore has to live as long as the server: its release frees the place for
// another agent.
int ControlGuard::take_listener() { return std::exchange(m_listen_fd, -1); }

// Order matters: the file is removed before the lock is dropped. The other way round, a new agent
// could take the lock and bind its own socket, and this unlink would delete that one. A second
// call finds everything cleared and does nothing.
void ControlGuard::release() {
  if (m_listen_fd >= 0) ::close(std::exchange(m_listen_fd, -1));
  // Only the socket file this guard made is removed, never that of the
  // agent whose lock it found taken; and only while the lock is still held.
  if (std::exchange(m_owns_socket, false)) ::unlink(m_socket_path.c_str());
  if (m_lock_fd >= 0) ::close(std::exchange(m_lock_fd, -1));
}

// ---------------------------------------------------------------------------
// ControlServer

namespace {

using Socket = asio::local::stream_protocol::socket;
using Line = std::shared_ptr<const std::string>;

class Session;

}  // namespace

// What the accept loop and the sessions share. Sessions hold the hub strongly while the hub holds
// them weakly, so there is no cycle, and the hub lasts until its last session or pending handler
// is gone. The acceptor and the retry timer share one strand, so they need no lock; the timer
// takes its executor from the acceptor, which must stay declared before it.
struct ControlServer::Hub {
  Hub(App& a, ShowWindow s, ControlLimits l)
      : app(a),
        show(std::move(s)),
        limits(l),
        acceptor(asio::make_strand(a.runtime.io())),
        retry(acceptor.get_executor()) {}

  App& app;
  ShowWindow show;
  const ControlLimits limits;
  asio::local::stream_protocol::acceptor acceptor;
  asio::steady_timer retry;

  // Guards `sessions` and `stopped`.
  std::mutex mutex;
  std::vector<std::weak_ptr<Session>> sessions;
  bool stopped = false;

  void accept(const std::shared_ptr<Hub>& self);
  void broadcast(const std::string& payload);
};

namespace {

// One client's connection. No list owns it: each pending read, write, timer wait or unfinished
// command holds a shared pointer, and the session goes away when the last of them lets go. Its
// state is used on its strand without a lock, except `m_watching`, which is atomic.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<ControlServer::Hub> hub, Socket socket)
      : m_hub(std::move(hub)), m_socket(std::move(socket)), m_timer(m_socket.get_executor()) {}

  void start() {
    arm_timer();
    read();
  }

  bool watching() const { return m_watching.load(); }

  // Queues a line from any thread.
  void post(Line line) {
    asio::post(m_socket.get_executor(), [self = shared_from_this(), line = std::move(line)] { self->push(line); });
  }

  void post_close() {
    asio::post(m_socket.get_executor(), [self = shared_from_this()] { self->close(); });
  }

 private:
  // Everything below runs on the session's strand.

  void read() {
    // The next read starts only after the current chunk is consumed, so `m_in` is never
    // overwritten while it is being parsed.
    m_socket.async_read_some(asio::buffer(m_in), [self = shared_from_this()](boost::system::error_code ec,
                                                                             std::size_t n) { self->on_read(ec, n); });
  }

  void on_read(boost::system::error_code ec, std::size_t n) {
    if (m_closed) return;
    if (ec) {
      close();
      return;
    }
    consume(std::string_view(m_in.data(), n));
    if (m_closed) return;
    // Nothing half-sent after a complete request: the client may now wait
    // for answers as long as it likes.
    if (m_pending.empty() && !m_discarding && m_had_request) {
      cancel_timer();
    } else if (!m_timer_armed) {
      // Armed once per request and not pushed back by further bytes, so a client that trickles in
      // one byte at a time still runs out of time. Blank lines do not count as a request and do
      // not stop the timer.
      arm_timer();
    }
    read();
  }

  // Splits a chunk into lines. A chunk may hold several requests or a piece of one; the unfinished
  // tail waits in `m_pending` for the next read. The loop tests `m_closed` because queuing an
  // answer can close the session.
  void consume(std::string_view chunk) {
    const std::size_t limit = m_hub->limits.max_request;
    while (!chunk.empty() && !m_closed) {
      const std::size_t nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      if (m_discarding) {
        if (nl == std::string_view::npos) return;
        m_discarding = false;
        chunk.remove_prefix(nl + 1);
        continue;
      }
      // The newline does not count, and a line of exactly the limit passes. With a limit of 10, 8
      // bytes pending and 3 more make 11: the error goes out at once, and the rest of that line is
      // skipped up to its newline, so its tail is not taken for a new request.
      if (m_pending.size() + part.size() > limit) {
        m_had_request = true;
        push(std::make_shared<const std::string>(
            error_line("null", "request too long (more than " + std::to_string(limit) + " bytes)")));
        m_pending.clear();
        if (nl == std::string_view::npos) {
          m_discarding = true;
          return;
        }
        chunk.remove_prefix(nl + 1);
        continue;
      }
      m_pending.append(part);
      if (nl == std::string_view::npos) return;
      chunk.remove_prefix(nl + 1);
      std::string line = std::exchange(m_pending, std::string());
      handle(line);
    }
  }

  // Answers one line. Until the id has been read, errors carry a null id; after that the id comes
  // back with the answer so that the client can match the two. Lines of blanks get no answer.
  void handle(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) return;
    m_had_request = true;

    auto parsed = agent_core::json::parse_strict(line);
    if (!parsed) return reply_now("null", "malformed request (" + parsed.error() + ")");
    const Json& request = *parsed;
    if (!request.is_object()) return reply_now("null", "malformed request (not a JSON object)");

    std::string id = "null";
    if (auto it = request.find("id"); it != request.end()) {
      if (!it->is_string() && !it->is_number() && !it->is_null()) {
        return reply_now("null", "malformed request (id must be a string, a number or null)");
      }
      id = it->dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    auto command = request.find("command");
    if (command == request.end() || !command->is_string()) {
      return reply_now(id, "malformed request (command must be a string)");
    }
    const std::string name = command->get<std::string>();
    // Null stands for missing arguments; dispatch takes it as an empty object.
    Json args = nullptr;
    if (auto it = request.find("args"); it != request.end()) args = *it;

    App& app = m_hub->app;
    if (name == "watch") {
      // Set before the snapshot is taken: a change announced in between is posted to this strand
      // and queued behind the snapshot, where setting the flag later would lose it.
      m_watching = true;
      push(std::make_shared<const std::string>(answer_line(id, JsonText{"null"})));
      // The current state first; every later snapshot arrives as it is emitted.
      push(std::make_shared<const std::string>(R"({"event":"agent-state","state":)" + to_json(snapshot(app)) + "}\n"));
      return;
    }
    if (name == "show") {
      auto shown = m_hub->show ? m_hub->show() : std::unexpected(std::string("this agent has no window"));
      if (!shown) return reply_now(id, shown.error());
      push(std::make_shared<const std::string>(answer_line(id, JsonText{"null"})));
      return;
    }
    try {
      // The answer may come on another thread and much later, so it goes through post and not
      // push. The captured pointer keeps the session alive until then; if the client has left,
      // push drops the line. Answers can overtake each other when several commands are running.
      dispatch(app, name, args, [self = shared_from_this(), id](CommandAnswer answer) {
        self->post(std::make_shared<const std::string>(answer_line(id, answer)));
      });
    } catch (const std::exception& e) {
      reply_now(id, "task failed: " + std::string(e.what()));
    }
  }

  void reply_now(const std::string& id, std::string error) {
    push(std::make_shared<const std::string>(error_line(id, std::move(error))));
  }

  void push(const Line& line) {
    if (m_closed) return;
    // The total includes the line being written, so a slow reader costs a bounded amount of
    // memory. A single line longer than the limit closes the session too.
    if (m_queued + line->size() > m_hub->limits.max_queued) {
      agent_core::logger(agent_core::log_app)
          ->warn("dropping a control client that does not read its answers ({} bytes waiting)", m_queued);
      close();
      return;
    }
    m_queue.push_back(line);
    m_queued += line->size();
    if (!m_writing) write();
  }

  // One write runs at a time, as overlapping writes could mix their bytes. The line stays at the
  // front of the queue until it is sent, because the write reads from its string.
  void write() {
    m_writing = true;
    asio::async_write(m_socket, asio::buffer(*m_queue.front()),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        // Must come before the queue is touched: close has emptied it by then, and
                        // there is no front element to take.
                        if (self->m_closed) return;
                        if (ec) {
                          self->close();
                          return;
                        }
                        self->m_queued -= self->m_queue.front()->size();
                        self->m_queue.pop_front();
                        if (self->m_queue.empty()) {
                          self->m_writing = false;
                        } else {
                          self->write();
                        }
                      });
  }

  void arm_timer() {
    m_timer_armed = true;
    // Cancelling cannot recall a wait that has already expired and whose handler is queued. Such a
    // handler finds a newer generation and leaves the rearmed timer alone.
    const unsigned generation = ++m_timer_generation;
    m_timer.expires_after(m_hub->limits.request_time);
    m_timer.async_wait([self = shared_from_this(), generation](boost::system::error_code ec) {
      if (ec || self->m_closed || !self->m_timer_armed || generation != self->m_timer_generation) return;
      // Connected, and no request completed in time: not a client of ours,
      // or one that hangs. The slot goes to others.
      self->close();
    });
  }

  void cancel_timer() {
    if (!m_timer_armed) return;
    m_timer_armed = false;
    ++m_timer_generation;
    m_timer.cancel();
  }

  // Runs its steps once. Closing the socket ends the pending read and write, whose handlers see
  // `m_closed` and start nothing new, so the last shared pointers go and the session is destroyed.
  void close() {
    if (m_closed) return;
    m_closed = true;
    m_watching = false;
    cancel_timer();
    boost::system::error_code ignored;
    m_socket.shutdown(Socket::shutdown_both, ignored);
    m_socket.close(ignored);
    m_queue.clear();
    m_queued = 0;
  }

  std::shared_ptr<ControlServer::Hub> m_hub;
  Socket m_socket;
  asio::steady_timer m_timer;
  std::array<char, 4096> m_in{};
  std::string m_pending;
  bool m_discarding = false;  // skipping the rest of an oversized line
  // Set by the first line that is not blank, valid or not; until then the request timer keeps
  // running.
  bool m_had_request = false;
  bool m_timer_armed = false;
  unsigned m_timer_generation = 0;
  std::deque<Line> m_queue;
  // Bytes of all lines in `m_queue`, including the one being written.
  std::size_t m_queued = 0;
  bool m_writing = false;
  bool m_closed = false;
  // Read by broadcasts on any thread.
  std::atomic<bool> m_watching{false};
};

}  // namespace

// Accepts one client and then calls itself for the next, so one accept is pending at a time.
// `self` keeps the hub alive through the wait; the loop ends when the acceptor is closed or
// `stopped` is set.
void ControlServer::Hub::accept(const std::shared_ptr<Hub>& self) {
  // Each client gets a strand of its own; any_io_executor keeps the socket
  // type the same for every connection.
  const asio::any_io_executor strand = asio::make_strand(app.runtime.io());
  acceptor.async_accept(strand, [self](boost::system::error_code ec, Socket socket) {
    if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors, say: pause instead of spinning, then go on.
      agent_core::logger(agent_core::log_app)->warn("control socket: accept failed ({})", ec.message());
      self->retry.expires_after(std::chrono::milliseconds(200));
      self->retry.async_wait([self](boost::system::error_code wait_ec) {
        if (!wait_ec) self->accept(self);
      });
      return;
    }
    // Asio accepts without close-on-exec: a client must not stay connected
    // to a child process (lp) or to the program a restart execs.
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    auto peer = peer_of(socket.native_handle());
    // The user id must match exactly, so root is turned away from another user's agent as well.
    // The loop then goes on with the next client.
    if (!peer || peer->uid != ::getuid()) {
      boost::system::error_code ignored;
      socket.close(ignored);
      self->accept(self);
      return;
    }
    auto session = std::make_shared<Session>(self, std::move(socket));
    {
      std::lock_guard lock(self->mutex);
      // Tested under the same mutex that stop takes: a new session is either in the list stop
      // copies, or it sees `stopped` here and its socket closes as it is destroyed.
      if (self->stopped) return;
      // Ended sessions leave empty weak pointers behind; clearing them at each new client keeps
      // the list from growing for as long as the agent runs.
      std::erase_if(self->sessions, [](const std::weak_ptr<Session>& s) { return s.expired(); });
      self->sessions.push_back(session);
    }
    session->start();
    self->accept(self);
  });
}

void ControlServer::Hub::broadcast(const std::string& payload) {
  // Strong pointers are collected under the lock and used after it is released, so no session is
  // destroyed or posted to while the mutex is held. The watchers share one string instead of each
  // getting a copy.
  std::vector<std::shared_ptr<Session>> watchers;
  {
    std::lock_guard lock(mutex);
    if (stopped) return;
    for (auto& weak : sessions) {
      if (auto s = weak.lock(); s && s->watching()) watchers.push_back(std::move(s));
    }
  }
  if (watchers.empty()) return;
  auto line = std::make_shared<const std::string>(R"({"event":"agent-state","state":)" + payload + "}\n");
  for (auto& s : watchers) s->post(line);
}

ControlServer::ControlServer(App& app, ControlGuard& guard, ShowWindow show, ControlLimits limits)
    : m_hub(std::make_shared<Hub>(app, std::move(show), limits)) {
  const int fd = guard.take_listener();
  // A guard whose listener was already taken gives -1. The acceptor then stays closed and start
  // does nothing, but the server can still be made and stopped.
  if (fd >= 0) {
    boost::system::error_code ec;
    m_hub->acceptor.assign(asio::local::stream_protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      agent_core::logger(agent_core::log_app)->warn("control socket unusable ({})", ec.message());
    }
  }
  // The listener holds the hub weakly, so an event that comes after the hub is gone is ignored,
  // and the registration does not keep the hub alive.
  app.shell.listen([weak = std::weak_ptr<Hub>(m_hub)](std::string_view event, const std::string& payload) {
    if (event != "agent-state") return;
    if (auto hub = weak.lock()) hub->broadcast(payload);
  });
}

ControlServer::~ControlServer() {
  try {
    stop();
  } catch (const std::exception& e) {
    // Only a failed allocation or mutex gets here; the sessions end with the
    // process anyway.
    agent_core::logger(agent_core::log_app)->warn("control socket did not stop cleanly: {}", e.what());
  }
}

void ControlServer::start() {
  if (!m_hub->acceptor.is_open()) return;
  asio::post(m_hub->acceptor.get_executor(), [hub = m_hub] { hub->accept(hub); });
}

// Returns before the connections are closed: the closing is posted to each strand, since the
// acceptor and the sockets may be used there at this moment. It takes effect when the runtime runs
// those tasks. A second call returns at once, so the destructor may follow an explicit stop.
void ControlServer::stop() {
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(m_hub->mutex);
    if (m_hub->stopped) return;
    m_hub->stopped = true;
    for (auto& weak : m_hub->sessions) {
      if (auto s = weak.lock()) open.push_back(std::move(s));
    }
    m_hub->sessions.clear();
  }
  asio::post(m_hub->acceptor.get_executor(), [hub = m_hub] {
    boost::system::error_code ignored;
    hub->retry.cancel();
    hub->acceptor.close(ignored);
  });
  for (auto& s : open) s->post_close();
}

// ---------------------------------------------------------------------------
// ControlClient

std::expected<ControlClient, ConnectError> ControlClient::connect(fs::path dir, std::chrono::milliseconds patience) {
  if (dir.empty()) {
    auto resolved = runtime_dir(false);
    if (!resolved) return std::unexpected(ConnectError{ConnectError::Kind::NotRunning, resolved.error()});
    dir = *resolved;
  }
  const fs::path socket_path = control_socket_path(dir);
  const auto deadline = Clock::now() + patience;
  for (;;) {
    Attempt a = connect_once(socket_path, deadline);
    if (a.outcome == Attempt::Outcome::Connected) {
      ControlClient client;
      client.m_fd = a.fd;
      client.m_pid = a.pid;
      return client;
    }
    if (a.outcome == Attempt::Outcome::Refused) {
      return std::unexpected(ConnectError{ConnectError::Kind::Failed, a.error});
    }
    // Asked only after the connection found nobody listening. A free lock means no agent is coming
    // up, so the caller hears it at once and does not wait out its patience.
    if (!lock_held(dir)) {
      return std::unexpected(ConnectError{ConnectError::Kind::NotRunning, "Crateblossom Print is not running"});
    }
    // An agent holds the lock and is about to listen.
    if (Clock::now() >= deadline) {
      return std::unexpected(
          ConnectError{ConnectError::Kind::Failed, "Crateblossom Print is running but does not answer"});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

ControlClient::ControlClient(ControlClient&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_pid(other.m_pid), m_buffer(std::move(other.m_buffer)) {}

ControlClient& ControlClient::operator=(ControlClient&& other) noexcept {
  if (this != &other) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = std::exchange(other.m_fd, -1);
    m_pid = other.m_pid;
    m_buffer = std::move(other.m_buffer);
  }
  return *this;
}

ControlClient::~ControlClient() {
  if (m_fd >= 0) ::close(m_fd);
}

// Sends one request as one line; dump escapes line breaks inside strings, so the newline added
// here is the only one.
std::expected<void, std::string> ControlClient::send(const Json& request) {
  const std::string line = request.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    // The kernel may take just part of the line, so `done` marks where to go on. MSG_NOSIGNAL
    // turns a closed connection into an error return, where SIGPIPE would end the program by
    // default.
    const ssize_t n = ::send(m_fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      wait_ready(m_fd, POLLOUT, 1000);
      continue;
    }
    return std::unexpected("the agent closed the connection (" + errno_text(errno) + ")");
  }
  return {};
}

// Returns one line without its newline. A read may bring several lines or part of one; the rest
// stays in `m_buffer` for the next call, also after a timeout. Without a timeout poll gets -1 and
// waits for as long as it takes.
std::expected<std::string, std::string> ControlClient::read_line(std::optional<std::chrono::milliseconds> timeout) {
  const auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
  for (;;) {
    if (auto nl = m_buffer.find('\n'); nl != std::string::npos) {
      std::string line = m_buffer.substr(0, nl);
      m_buffer.erase(0, nl + 1);
      return line;
    }
    const int wait_ms = deadline ? ms_left(*deadline) : -1;
    pollfd p{m_fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_ms);
    // A signal ends the wait instead of restarting it, so a caller whose handler caught Ctrl-C
    // gets control back.
    if (ready < 0 && errno == EINTR) return std::unexpected(std::string("interrupted"));
    if (ready == 0) return std::unexpected(std::string("the agent did not answer in time"));
    char buffer[16384];
    const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // Zero is the orderly end of the stream. Bytes of an unfinished line are not returned, since a
    // line counts only with its newline.
    if (n <= 0) return std::unexpected(std::string("the agent closed the connection"));
    m_buffer.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace agent_app
