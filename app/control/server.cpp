#include "app/control/server.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "app/commands/dispatch.hpp"
#include "app/control/protocol.hpp"
#include "app/control/unix_socket.hpp"
#include "app/state/snapshot_json.hpp"
#include "core/log.hpp"

namespace agent_app {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Clock = std::chrono::steady_clock;
// One line on its way to a client; a broadcast shares one line among all
// watchers. An empty pointer tells the writer to drop its client.
using Line = std::shared_ptr<const std::string>;

namespace {

constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

class Session;

}  // namespace

struct ControlServer::Connections {
  Connections(App& a, ShowWindow s, ControlLimits l, QuitAgent q)
      : app(a), show(std::move(s)), quit(std::move(q)), limits(l) {}

  App& app;
  const ShowWindow show;
  const QuitAgent quit;
  const ControlLimits limits;

  // Guards everything below.
  std::mutex mutex;
  agent_core::UniqueFd listener;  // until start() hands it to the accept task
  Task<void> accepting;
  std::vector<std::weak_ptr<Session>> sessions;
  // The attached tray, while its connection lasts.
  std::weak_ptr<Session> tray;
  bool stopped = false;

  void broadcast(const std::string& snapshot_json);
};

namespace {

// One client: a reader that runs its requests and a writer that drains its
// queue of lines, raced against each other so that either ending ends both.
class Session final : public Face, public std::enable_shared_from_this<Session> {
 public:
  explicit Session(std::shared_ptr<ControlServer::Connections> connections)
      : Session(std::move(connections), agent_core::make_unbounded<Line>()) {}

  // A session stopped before its task was set is cancelled as the task
  // arrives.
  void set_task(Task<void> task) {
    std::lock_guard lock(m_task_mutex);
    m_task = std::move(task);
    if (m_cancelled) m_task.cancel();
  }
  // Also ends the writer through its own queue: the cancellation is posted
  // to the session's strand and never runs if the runtime stops first, and a
  // writer left waiting on the queue would keep the session's coroutines, and
  // through them the session and its queue, alive for good. The end-of-queue
  // wake-up is posted as well, but a posted handler that never runs is
  // destroyed with the runtime, and the coroutines with it.
  void cancel() {
    {
      std::lock_guard lock(m_task_mutex);
      m_cancelled = true;
      if (m_task.valid()) m_task.cancel();
    }
    m_out.send(Line());
  }

  bool watching() const { return m_watching.load(); }

  // Queues a line; safe from any thread. A client that lets more than the
  // limit pile up is dropped.
  void send(Line line) {
    const std::size_t size = line->size();
    const std::size_t limit = m_connections->limits.max_queued;
    if (m_queued.fetch_add(size) + size > limit) {
      if (!m_dropping.exchange(true)) {
        agent_core::logger(agent_core::log_app)
            ->warn("dropping a control client that does not read its answers ({} bytes waiting)",
                   m_queued.load() - size);
        m_out.send(Line());
      }
      return;
    }
    m_out.send(std::move(line));
  }
  void send(std::string text) { send(std::make_shared<const std::string>(std::move(text))); }

  CommandAnswer watch() override {
    m_watch_asked = true;
    return JsonText{"null"};
  }

  CommandAnswer show_window() override {
    std::shared_ptr<Session> tray;
    {
      std::lock_guard lock(m_connections->mutex);
      tray = m_connections->tray.lock();
    }
    if (tray) {
      tray->send(control::face_event_line("show-window"));
      return JsonText{"null"};
    }
    const ShowWindow& show = m_connections->show;
    auto shown = show ? show() : std::unexpected(std::string(no_tray_error));
    if (!shown) return std::unexpected(shown.error());
    return JsonText{"null"};
  }

  // Only one tray: a second one (two desktop launches at the same moment)
  // is refused and hands its request on to the first with "show".
  CommandAnswer attach(std::string_view face) override {
    if (face != "tray") return std::unexpected("unknown face: " + std::string(face));
    {
      std::lock_guard lock(m_connections->mutex);
      auto current = m_connections->tray.lock();
      if (current && current.get() != this) return std::unexpected(std::string("a tray is already attached"));
      m_connections->tray = weak_from_this();
    }
    m_watch_asked = true;
    return JsonText{"null"};
  }

  CommandAnswer quit_agent() override {
    if (!m_connections->quit) return std::unexpected(std::string("this agent cannot be quit from here"));
    m_connections->quit();
    return JsonText{"null"};
  }

  asio::awaitable<void> run(Socket socket) {
    using namespace asio::experimental::awaitable_operators;
    co_await (read_requests(socket) || write_lines(socket));
    boost::system::error_code ignored;
    socket.shutdown(Socket::shutdown_both, ignored);
    socket.close(ignored);
  }

 private:
  // Reads request lines until the client leaves, sends a line that is too
  // long, or does not complete a request in time.
  asio::awaitable<void> read_requests(Socket& socket) {
    using namespace asio::experimental::awaitable_operators;
    const ControlLimits& limits = m_connections->limits;
    control::LineSplitter lines(limits.max_request);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::optional<Clock::time_point> deadline = Clock::now() + limits.request_time;
    bool had_request = false;
    std::array<char, 4096> buffer{};
    for (;;) {
      while (auto line = lines.next()) {
        if (line->too_long) {
          had_request = true;
          send(control::too_long_line(limits.max_request));
        } else if (handle(std::move(line->text))) {
          had_request = true;
        }
      }
      // Nothing half-sent after a complete request: the client may now wait
      // for answers as long as it likes. A line begun starts the clock.
      if (had_request && !lines.partial()) {
        deadline.reset();
      } else if (!deadline) {
        deadline = Clock::now() + limits.request_time;
      }
      boost::system::error_code ec;
      std::size_t n = 0;
      timer.expires_at(deadline ? *deadline : Clock::now() + limits.idle_time);
      auto first = co_await (socket.async_read_some(asio::buffer(buffer), as_tuple) || timer.async_wait(as_tuple));
      if (first.index() == 1) {
        // Connected, and no request completed in time: not a client of ours,
        // or one that hangs. The slot goes to others.
        if (deadline) co_return;
        // Idle: kept while it watches or waits for an answer, else closed.
        if (m_watching.load() || m_pending.load() > 0) continue;
        co_return;
      }
      std::tie(ec, n) = std::get<0>(first);
      if (ec) co_return;
      lines.feed(std::string_view(buffer.data(), n));
    }
  }

  // Writes queued lines in order; ends when a write fails or the client is
  // dropped.
  asio::awaitable<void> write_lines(Socket& socket) {
    agent_core::UnboundedReceiver<Line> queue = std::move(m_in);
    for (;;) {
      std::optional<Line> line;
      try {
        line = co_await queue.recv();
      } catch (const boost::system::system_error&) {
        co_return;  // the session ends
      }
      if (!line || !*line) co_return;
      auto [ec, written] = co_await asio::async_write(socket, asio::buffer(**line), as_tuple);
      if (ec) co_return;
      m_queued.fetch_sub((*line)->size());
    }
  }

  // Runs one request line. False for a blank line, which is no request.
  bool handle(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) return false;
    auto request = control::read_request(line);
    if (!request) {
      send(control::refusal_line(request.error()));
      return true;
    }
    const std::string id = request->id;
    App& app = m_connections->app;
    ++m_pending;
    try {
      dispatch(app, *this, request->command, request->args, [weak = weak_from_this(), id](CommandAnswer answer) {
        if (auto self = weak.lock()) {
          self->send(control::answer_line(id, answer));
          --self->m_pending;
        }
      });
    } catch (const std::exception& e) {
      send(control::answer_line(id, std::unexpected("task failed: " + std::string(e.what()))));
      --m_pending;
    }
    if (std::exchange(m_watch_asked, false)) start_watching(app);
    return true;
  }

  // The current snapshot first, right after the answer to "watch"; every
  // later one as it is emitted. Taken in emit order, so no snapshot built
  // before it can arrive after it.
  void start_watching(App& app) {
    app.state.in_emit_order([this, &app] {
      m_watching = true;
      send(control::event_line(to_json(snapshot(app))));
    });
  }

  Session(std::shared_ptr<ControlServer::Connections> connections,
          std::pair<agent_core::UnboundedSender<Line>, agent_core::UnboundedReceiver<Line>> queue)
      : Face(Face::Kind::socket),
        m_connections(std::move(connections)),
        m_out(std::move(queue.first)),
        m_in(std::move(queue.second)) {}

  std::shared_ptr<ControlServer::Connections> m_connections;
  agent_core::UnboundedSender<Line> m_out;
  agent_core::UnboundedReceiver<Line> m_in;  // until the writer takes it
  std::atomic<std::size_t> m_queued{0};
  std::atomic<bool> m_dropping{false};
  std::atomic<bool> m_watching{false};  // read by broadcasts on any thread
  std::atomic<int> m_pending{0};        // answers not yet sent, decremented on any thread
  bool m_watch_asked = false;           // only on the session's own strand

  std::mutex m_task_mutex;  // guards m_task and m_cancelled
  Task<void> m_task;
  bool m_cancelled = false;
};

asio::awaitable<void> serve(std::shared_ptr<Session> session, Socket socket) {
  co_await session->run(std::move(socket));
}

// Descriptors are handed out lowest first, so a client's number tells how
// many are open: one this close to the limit would leave too few for printing.
bool near_descriptor_limit(int fd, int reserved) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  return static_cast<rlim_t>(fd) + static_cast<rlim_t>(reserved) >= limit.rlim_cur;
}

// Tells a client over the cap why it is closed at once: one line, written
// only if the socket takes it now (a new connection's buffer is empty).
void refuse_busy(int fd) {
  const std::string line =
      control::refusal_line(control::Refusal{"null", "too many connections to the agent; try again later"});
  (void)::send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Accepts clients of this same user until the server stops.
asio::awaitable<void> accept_clients(std::shared_ptr<ControlServer::Connections> connections,
                                     agent_core::UniqueFd listener) {
  App& app = connections->app;
  asio::local::stream_protocol::acceptor acceptor(app.runtime.io());
  boost::system::error_code assigned;
  acceptor.assign(asio::local::stream_protocol(), listener.get(), assigned);
  if (assigned) {
    agent_core::logger(agent_core::log_app)->warn("control socket unusable ({})", assigned.message());
    co_return;
  }
  (void)listener.release();  // the acceptor owns it now
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(app.runtime.io(), as_tuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, say: pause instead of spinning, then go on.
      agent_core::logger(agent_core::log_app)->warn("control socket: accept failed ({})", ec.message());
      co_await agent_core::sleep_for(connections->limits.accept_retry);
      continue;
    }
    // Asio accepts without close-on-exec: a client must not stay connected
    // to a child process (lp) or to the program a restart execs.
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    auto peer = peer_of(socket.native_handle());
    if (!peer || peer->uid != ::getuid()) continue;  // closed as `socket` goes

    auto session = std::make_shared<Session>(connections);
    bool full = false;
    {
      std::lock_guard lock(connections->mutex);
      if (connections->stopped) co_return;
      std::erase_if(connections->sessions, [](const std::weak_ptr<Session>& s) { return s.expired(); });
      full = connections->sessions.size() >= connections->limits.max_clients ||
             near_descriptor_limit(socket.native_handle(), connections->limits.reserved_fds);
      if (!full) connections->sessions.push_back(session);
    }
    if (full) {
      refuse_busy(socket.native_handle());
      continue;  // closed as `socket` goes
    }
    session->set_task(app.runtime.spawn(serve(session, std::move(socket))));
  }
}

}  // namespace

void ControlServer::Connections::broadcast(const std::string& snapshot_json) {
  std::vector<std::shared_ptr<Session>> watchers;
  {
    std::lock_guard lock(mutex);
    if (stopped) return;
    for (auto& weak : sessions) {
      if (auto s = weak.lock(); s && s->watching()) watchers.push_back(std::move(s));
    }
  }
  if (watchers.empty()) return;
  const Line line = std::make_shared<const std::string>(control::event_line(snapshot_json));
  for (auto& s : watchers) s->send(line);
}

ControlServer::ControlServer(App& app, SingleInstance& instance, ShowWindow show, ControlLimits limits, QuitAgent quit)
    : m_connections(std::make_shared<Connections>(app, std::move(show), limits, std::move(quit))) {
  m_connections->listener = instance.take_listener();
  app.shell.listen([weak = std::weak_ptr<Connections>(m_connections)](const UiState&, const std::string& json) {
    if (auto connections = weak.lock()) connections->broadcast(json);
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
  std::lock_guard lock(m_connections->mutex);
  if (m_connections->stopped || !m_connections->listener) return;
  m_connections->accepting =
      m_connections->app.runtime.spawn(accept_clients(m_connections, std::move(m_connections->listener)));
}

void ControlServer::stop() {
  std::vector<std::shared_ptr<Session>> open;
  Task<void> accepting;
  {
    std::lock_guard lock(m_connections->mutex);
    if (m_connections->stopped) return;
    m_connections->stopped = true;
    for (auto& weak : m_connections->sessions) {
      if (auto s = weak.lock()) open.push_back(std::move(s));
    }
    m_connections->sessions.clear();
    accepting = std::move(m_connections->accepting);
    m_connections->listener.reset();
  }
  if (accepting.valid()) accepting.cancel();
  for (auto& s : open) s->cancel();
}

}  // namespace agent_app
