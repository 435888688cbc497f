/*
 * Finds the user's running agent, opens its Unix socket and exchanges newline-ended lines with it
 * in plain blocking style. connect() turns the agent's record, or the default directories, into
 * candidate sockets and tries them in order; the instance lock is consulted only when none of them
 * connects, to tell an absent agent from one still starting. The descriptor itself is
 * non-blocking, so each wait goes through poll or a short sleep. Received bytes collect in a line
 * splitter that lives as long as the client, so data read past one line is there for the next
 * call.
 */
#include "app/control/client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "app/control/unix_socket.hpp"
#include "app/platform/paths.hpp"
#include "core/text.hpp"

namespace agent_app {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bool wait_ready(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int n;
  do {
    n = ::poll(&p, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

// Rounded up, so that a wait of this long never ends before the deadline
// (a wait that ended a fraction of a millisecond early would be taken for a
// lost agent).
int ms_left(Clock::time_point deadline) {
  // With 0.3 ms left this gives 1, where truncation would give 0 and make poll return at once.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A passed deadline becomes 0, not a negative number, which poll would take as no limit.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

}  // namespace

// Makes one attempt and sorts the result by what the caller may do next: Absent leaves room to try
// another socket or wait, while Refused carries an error text and ends the search.
Reach reach_agent(const fs::path& socket_path, Clock::time_point deadline, std::chrono::milliseconds busy_retry) {
  Reach r;
  auto address = unix_address(socket_path);
  if (!address) {
    r.outcome = Reach::Outcome::Refused;
    r.error = address.error();
    return r;
  }
  agent_core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    r.outcome = Reach::Outcome::Refused;
    r.error = "cannot make a socket (" + agent_core::system_error_text(errno) + ")";
    return r;
  }
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address->address), sizeof address->address) == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN && Clock::now() < deadline) {
      // A Unix socket answers EAGAIN when the agent's backlog is full: the
      // connection was not started at all, so try again shortly.
      std::this_thread::sleep_for(busy_retry);
      continue;
    }
    // Writable alone does not mean connected, since poll also reports a failed attempt that way;
    // SO_ERROR tells the two apart.
    if (err == EINPROGRESS) {
      int so_error = 0;
      socklen_t len = sizeof so_error;
      if (wait_ready(fd.get(), POLLOUT, ms_left(deadline)) &&
          ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error == 0) {
        break;
      }
    }
    // No socket file, or a file nobody listens on: both fit an agent that has ended or has not
    // bound yet, so this is no error here.
    if (err == ENOENT || err == ECONNREFUSED) {
      r.outcome = Reach::Outcome::Absent;
    } else {
      r.outcome = Reach::Outcome::Refused;
      r.error = "cannot connect to " + socket_path.string() + " (" + agent_core::system_error_text(err) + ")";
    }
    return r;
  }
  // Only an agent of this same user is one of ours.
  auto peer = peer_of(fd.get());
  if (!peer || peer->uid != ::getuid()) {
    r.outcome = Reach::Outcome::Refused;
    r.error = socket_path.string() + " belongs to another user";
    return r;
  }
  r.outcome = Reach::Outcome::Connected;
  r.fd = std::move(fd);
  r.pid = peer->pid;
  return r;
}

bool instance_lock_held(const fs::path& lock_path) {
  // Opened without O_CREAT, so probing leaves no lock file behind; a file that cannot be opened
  // counts as not held.
  const agent_core::UniqueFd fd(::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  // A shared lock conflicts with the agent's exclusive one but not with another probe's, so two
  // clients probing together don't mistake each other for an agent.
  return ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

std::vector<fs::path> sockets_to_try(const std::optional<SocketRecord>& record,
                                     const std::vector<fs::path>& socket_dirs) {
  // A record overrules the directories: its empty path yields an empty list, not the fallback.
  if (record) {
    if (record->socket.empty()) return {};
    return {record->socket};
  }
  // No record (it could not be written, say on a full disk): the places
  // this environment would use.
  std::vector<fs::path> sockets;
  for (const auto& d : socket_dirs) sockets.push_back(control_socket_path(d));
  return sockets;
}

std::expected<ControlClient, ConnectError> ControlClient::connect(fs::path dir, ClientTimings timings) {
  std::vector<fs::path> socket_dirs{dir};
  if (dir.empty()) {
    auto places = instance_places();
    if (!places) return std::unexpected(ConnectError{ConnectError::Kind::NotRunning, places.error()});
    dir = places->lock_dir;
    socket_dirs = places->socket_dirs;
  }
  // One deadline spans all rounds; with the default 10000 ms patience and 50 ms pause that is at
  // most about 200 rounds.
  const auto deadline = Clock::now() + timings.patience;
  // The record is read afresh each round, because a starting agent may write it between two tries.
  for (;;) {
    // The agent records where its socket is, so it is found from any
    // environment of this user; the socket's owner is checked on connecting.
    const auto record = read_socket_record(socket_record_path(dir));
    for (const auto& socket : sockets_to_try(record, socket_dirs)) {
      Reach r = reach_agent(socket, deadline, timings.busy_retry);
      if (r.outcome == Reach::Outcome::Connected) return ControlClient(std::move(r.fd), r.pid);
      if (r.outcome == Reach::Outcome::Refused) {
        return std::unexpected(ConnectError{ConnectError::Kind::Failed, r.error});
      }
    }
    if (!instance_lock_held(instance_lock_path(dir))) {
      return std::unexpected(ConnectError{ConnectError::Kind::NotRunning, "Crateblossom Print is not running"});
    }
    // Signal 0 delivers nothing and only tests that the process exists. A record whose process is
    // gone says nothing about the present lock holder, so the wait goes on.
    if (record && record->socket.empty() && ::kill(record->pid, 0) == 0) {
      return std::unexpected(ConnectError{ConnectError::Kind::Failed,
                                          "Crateblossom Print is running (process " + std::to_string(record->pid) +
                                              ") without its command line: it found no place for its control socket "
                                              "(its log says why)"});
    }
    // An agent holds the lock and is about to listen.
    if (Clock::now() >= deadline) {
      return std::unexpected(
          ConnectError{ConnectError::Kind::Failed, "Crateblossom Print is running but does not answer"});
    }
    std::this_thread::sleep_for(timings.starting_retry);
  }
}

std::expected<void, std::string> ControlClient::send(const nlohmann::json& request) {
  // The compact dump escapes newlines inside strings, so the only raw newline is the one that ends
  // the request. Invalid UTF-8 is replaced instead of throwing.
  return send_line(request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

// Sends the text as it stands; the caller supplies the closing newline.
std::expected<void, std::string> ControlClient::send_line(std::string_view line) {
  std::size_t done = 0;
  while (done < line.size()) {
    // The kernel may take only part of the line, so the next call starts at the first unsent byte.
    // MSG_NOSIGNAL turns a vanished agent into an error return instead of a SIGPIPE that would end
    // the process.
    const ssize_t n = ::send(m_fd.get(), line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      wait_ready(m_fd.get(), POLLOUT, 1000);
      continue;
    }
    return std::unexpected("the agent closed the connection (" + agent_core::system_error_text(errno) + ")");
  }
  return {};
}

std::expected<std::string, std::string> ControlClient::read_line(std::optional<std::chrono::milliseconds> timeout) {
  // Fixed once, so an agent that trickles out bytes cannot stretch the timeout.
  const auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
  for (;;) {
    // Looked at before polling: one recv may bring several lines, and waiting for new bytes while
    // a complete line is buffered could stall.
    if (auto line = m_lines.next()) return std::move(line->text);
    const int wait_ms = deadline ? ms_left(*deadline) : -1;
    pollfd p{m_fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0 && errno == EINTR) return std::unexpected(std::string("interrupted"));
    if (ready == 0) return std::unexpected(std::string("the agent did not answer in time"));
    char buffer[16384];
    const ssize_t n = ::recv(m_fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // Zero means the agent closed its end; an unfinished last line is not handed out.
    if (n <= 0) return std::unexpected(std::string("the agent closed the connection"));
    m_lines.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

}  // namespace agent_app
