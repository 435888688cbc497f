#include "core/process.hpp"

#include <fcntl.h>
#if defined(__linux__)
#include <linux/close_range.h>
#endif
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <variant>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string_view>

#include "core/text.hpp"

extern char** environ;

namespace agent_core {

namespace {

// Moves a close-on-exec descriptor above the standard three. When this process
// runs with stdin/stdout/stderr closed a new pipe could land on 0..2, and a
// dup2 onto its own number would leave the close-on-exec flag set in the child.
bool lift_above_std(UniqueFd& fd) {
  if (fd.get() > 2) return true;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  fd.reset(moved);
  return true;
}

// A close-on-exec pipe.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (!lift_above_std(pipe.read) || !lift_above_std(pipe.write)) return std::unexpected(errno);
  return pipe;
}

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

int wire_stream(posix_spawn_file_actions_t* actions, StreamMode mode, int target, const UniqueFd& pipe_end) {
  switch (mode) {
    case StreamMode::Null:
      return posix_spawn_file_actions_addopen(actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    case StreamMode::Pipe:
      return posix_spawn_file_actions_adddup2(actions, pipe_end.get(), target);
    case StreamMode::Inherit:
      return 0;
  }
  return EINVAL;
}

int close_other_descriptors([[maybe_unused]] posix_spawn_file_actions_t* actions) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Runs after the dup2 actions, so the pipe ends already sit on 0..2.
  return posix_spawn_file_actions_addclosefrom_np(actions, 3);
#else
  // macOS: POSIX_SPAWN_CLOEXEC_DEFAULT (set on the attributes) does the same.
  return 0;
#endif
}

// This process's environment with the extra entries added or replaced.
std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : extra) {
      if (key == name) replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [key, value] : extra) {
    std::string entry = key;
    entry += '=';
    entry += value;
    env.push_back(std::move(entry));
  }
  return env;
}

// Keeps a SIGPIPE raised by writing to a closed pipe from killing the process,
// without touching the process-wide disposition that the rest of the program
// (and the children it starts) rely on: SIGPIPE is blocked on this thread only
// while we write, and one that our own write raised is consumed before the
// mask is restored.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    m_was_pending = sigismember(&pending, SIGPIPE) == 1;
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &m_old);
  }
  ~SigpipeGuard() {
    if (m_raised && !m_was_pending) {
      sigset_t only;
      sigemptyset(&only);
      sigaddset(&only, SIGPIPE);
      const timespec zero{0, 0};
      while (sigtimedwait(&only, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  void note_epipe() { m_raised = true; }

 private:
  sigset_t m_old;
  bool m_was_pending = false;
  bool m_raised = false;
};

}  // namespace

bool ExitStatus::exited() const { return WIFEXITED(raw); }

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw)) return WTERMSIG(raw);
  return std::nullopt;
}

bool ExitStatus::success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }

std::expected<ChildProcess, std::string> ChildProcess::spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return std::unexpected(system_error_text(EINVAL));

  // The child's ends are closed here when spawn() returns; only then can we
  // see end-of-file on its output.
  Pipe in, out, err;
  for (auto [mode, pipe] : {std::pair{options.stdin_mode, &in}, std::pair{options.stdout_mode, &out},
                            std::pair{options.stderr_mode, &err}}) {
    if (mode != StreamMode::Pipe) continue;
    auto made = make_pipe();
    if (!made) return std::unexpected(system_error_text(made.error()));
    *pipe = std::move(*made);
  }

  FileActions actions;
  int rc = wire_stream(&actions.actions, options.stdin_mode, 0, in.read);
  if (rc == 0) rc = wire_stream(&actions.actions, options.stdout_mode, 1, out.write);
  if (rc == 0) rc = wire_stream(&actions.actions, options.stderr_mode, 2, err.write);
  // The child keeps only its three standard streams: whatever else this
  // process has open (sockets, the lock file, descriptors some library opened
  // without close-on-exec) is closed before the program runs.
  if (rc == 0) rc = close_other_descriptors(&actions.actions);
  if (rc != 0) return std::unexpected(system_error_text(rc));

  // The child starts with no blocked signals and the default action for the
  // signals this program ignores or catches (the agent ignores SIGPIPE and may
  // block its stop signals), whatever this thread or the program set up for
  // itself: a browser or a spooler tool must start as from a shell.
  SpawnAttr attr;
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr.attr, &empty);
  posix_spawnattr_setsigdefault(&attr.attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  posix_spawnattr_setflags(&attr.attr, flags);

  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  char* const* env = environ;
  if (!options.extra_env.empty()) {
    env_storage = merged_environment(options.extra_env);
    envp.reserve(env_storage.size() + 1);
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  rc = posix_spawnp(&pid, argv[0], &actions.actions, &attr.attr, argv.data(), env);
  if (rc != 0) return std::unexpected(system_error_text(rc));

  ChildProcess child;
  child.m_pid = pid;
  child.m_pipes = Pipes{std::move(in.write), std::move(out.read), std::move(err.read)};
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_owned(std::exchange(other.m_owned, true)),
      m_pipes(std::move(other.m_pipes)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    m_pipes = Pipes{};
    kill_and_reap();
    m_pid = std::exchange(other.m_pid, -1);
    m_owned = std::exchange(other.m_owned, true);
    m_pipes = std::move(other.m_pipes);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  m_pipes = Pipes{};
  kill_and_reap();
}

void ChildProcess::kill_and_reap() {
  if (m_pid <= 0 || !m_owned) return;
  ::kill(m_pid, SIGKILL);
  int status = 0;
  while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
  }
  m_pid = -1;
}

ChildProcess::Pipes ChildProcess::take_pipes() { return std::exchange(m_pipes, Pipes{}); }

void ChildProcess::send_signal(int sig) {
  if (m_pid > 0) ::kill(m_pid, sig);
}

std::expected<ExitStatus, std::string> ChildProcess::wait() {
  if (m_pid <= 0) return std::unexpected(system_error_text(ECHILD));
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(m_pid, &status, 0);
    if (r == m_pid) break;
    if (r < 0 && errno == EINTR) continue;
    int err = errno;
    // The child is no longer ours to reap (someone else waited for it).
    m_pid = -1;
    return std::unexpected(system_error_text(err));
  }
  m_pid = -1;
  return ExitStatus{status};
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  if (m_pid <= 0) return std::nullopt;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(m_pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == m_pid) {
    m_pid = -1;
    return ExitStatus{status};
  }
  return std::nullopt;
}

namespace {

using asio::posix::stream_descriptor;

// A descriptor that tells when the child has exited, or -1 where the kernel
// has no pidfds (then the exit is polled for).
int open_pidfd([[maybe_unused]] pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  // pidfd_open makes the descriptor close-on-exec itself.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  return -1;
#endif
}

// A descriptor handed to an Asio object, which owns it from then on.
std::optional<stream_descriptor> adopt(const asio::any_io_executor& ex, UniqueFd fd) {
  if (!fd) return std::nullopt;
  return std::optional<stream_descriptor>(std::in_place, ex, fd.release());
}

asio::awaitable<void> feed_async(std::optional<stream_descriptor>& pipe, std::span<const std::uint8_t> input,
                                 Communication& result) {
  if (!pipe) co_return;
  std::size_t written = 0;
  const int fd = pipe->native_handle();
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  while (written < input.size()) {
    // Written by hand rather than through Asio, so that the SIGPIPE a reader
    // that has gone away raises is consumed on this thread.
    ssize_t n;
    int err = 0;
    {
      SigpipeGuard sigpipe;
      std::size_t chunk = std::min<std::size_t>(input.size() - written, 65536);
      n = ::write(fd, input.data() + written, chunk);
      if (n < 0) {
        err = errno;
        if (err == EPIPE) sigpipe.note_epipe();
      }
    }
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      result.write_error = "failed to write whole buffer";
      break;
    }
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      boost::system::error_code ec;
      co_await pipe->async_wait(stream_descriptor::wait_write, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      continue;
    }
    result.write_error = system_error_text(err);
    break;
  }
  // The child sees the end of the document (or of what could be written).
  pipe.reset();
}

asio::awaitable<void> drain_async(std::optional<stream_descriptor>& pipe, std::string& sink) {
  if (!pipe) co_return;
  char buffer[16384];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    sink.append(buffer, n);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    // End of file, or a read error we cannot do anything about.
    if (ec) break;
  }
  pipe.reset();
}

// Waits for the child to exit and reaps it.
asio::awaitable<std::expected<ExitStatus, std::string>> wait_async(ChildProcess& child,
                                                                   std::optional<stream_descriptor>& pidfd) {
  auto ex = co_await asio::this_coro::executor;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (auto status = child.try_wait()) co_return *status;
    if (child.pid() <= 0) co_return child.wait();  // someone else reaped it: report why
    if (pidfd) {
      co_await pidfd->async_wait(stream_descriptor::wait_read, asio::use_awaitable);
    } else {
      asio::steady_timer timer(ex, pause);
      co_await timer.async_wait(asio::use_awaitable);
      pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::milliseconds(50));
    }
  }
}

// The parent's ends of a child's pipes, serviced on one executor.
struct Streams {
  std::optional<stream_descriptor> in, out, err;

  Streams(const asio::any_io_executor& ex, ChildProcess::Pipes pipes, std::span<const std::uint8_t> input)
      : in(adopt(ex, std::move(pipes.in))), out(adopt(ex, std::move(pipes.out))), err(adopt(ex, std::move(pipes.err))) {
    // Nothing to write: the child sees the end of its input at once.
    if (input.empty()) in.reset();
  }
};

// Feeds the input while draining the captured output, so a child that writes
// a lot before it reads can never deadlock us; ends when the input is written
// and both outputs are at their end.
asio::awaitable<void> exchange(Streams& streams, std::span<const std::uint8_t> input, Communication& result) {
  using namespace asio::experimental::awaitable_operators;
  co_await (feed_async(streams.in, input, result) && drain_async(streams.out, result.out) &&
            drain_async(streams.err, result.err));
}

asio::awaitable<Communication> exchange_here(ChildProcess::Pipes pipes, std::span<const std::uint8_t> input) {
  const auto ex = co_await asio::this_coro::executor;
  Streams streams(ex, std::move(pipes), input);
  Communication result;
  co_await exchange(streams, input, result);
  co_return result;
}

struct AsyncRun {
  ChildProcess& child;
  Streams streams;
  std::optional<stream_descriptor> pidfd;
  std::span<const std::uint8_t> input;
  ProcessOutput output;
};

asio::awaitable<void> communicate_and_wait(AsyncRun& run) {
  co_await exchange(run.streams, run.input, run.output.io);
  run.output.status = co_await wait_async(run.child, run.pidfd);
}

// Reaps a child that was given up, whenever it ends. Destroyed before then
// (the executor stopped), it leaves the child alone.
asio::awaitable<void> reap_when_done(ChildProcess child, std::function<void(const ExitStatus&)> on_exit) {
  const auto ex = co_await asio::this_coro::executor;
  auto pidfd = adopt(ex, UniqueFd(open_pidfd(child.pid())));
  auto ended = co_await wait_async(child, pidfd);
  if (ended && on_exit) on_exit(*ended);
}

}  // namespace

Communication ChildProcess::communicate(std::span<const std::uint8_t> input) {
  return run_to_completion(exchange_here(take_pipes(), input));
}

std::optional<ExitStatus> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const UniqueFd pidfd(open_pidfd(m_pid));
  for (;;) {
    if (auto status = try_wait()) return status;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (m_pid <= 0 || left.count() <= 0) return std::nullopt;
    if (pidfd) {
      pollfd p{pidfd.get(), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

void ChildProcess::reap_in_background(const asio::any_io_executor& executor,
                                      std::function<void(const ExitStatus&)> on_exit) && {
  if (m_pid <= 0) return;
  m_pipes = Pipes{};
  m_owned = false;
  asio::co_spawn(executor, reap_when_done(std::move(*this), std::move(on_exit)), asio::detached);
}

asio::awaitable<std::expected<ProcessOutput, std::string>> run_process_async(const SpawnOptions& options,
                                                                             std::span<const std::uint8_t> input,
                                                                             AsyncRunLimits limits) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto child = ChildProcess::spawn(options);
  if (!child) co_return std::unexpected(child.error());

  const pid_t pid = child->pid();
  AsyncRun run{*child, Streams(ex, child->take_pipes(), input), adopt(ex, UniqueFd(open_pidfd(pid))), input, {}};
  run.output.status = std::unexpected(system_error_text(ECHILD));

  if (!limits.time_limit) {
    co_await communicate_and_wait(run);
    co_return std::move(run.output);
  }
  asio::steady_timer timer(ex, *limits.time_limit);
  auto finished = co_await (communicate_and_wait(run) || timer.async_wait(asio::use_awaitable));
  if (finished.index() == 0) co_return std::move(run.output);

  // Out of time: ask it to end, then make it.
  run.output.timed_out = true;
  run.streams.in.reset();
  child->send_signal(SIGTERM);
  timer.expires_after(limits.kill_grace);
  auto ended = co_await (wait_async(*child, run.pidfd) || timer.async_wait(asio::use_awaitable));
  if (ended.index() == 0) {
    run.output.status = std::get<0>(std::move(ended));
  } else {
    child->send_signal(SIGKILL);
    run.output.status = co_await wait_async(*child, run.pidfd);
  }
  co_return std::move(run.output);
}

void mark_descriptors_close_on_exec() {
#if defined(__linux__) && defined(CLOSE_RANGE_CLOEXEC)
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  // Without close_range (older kernels, macOS): walk every possible number.
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = 3; fd < max; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

std::expected<ProcessOutput, std::string> run_process(const SpawnOptions& options,
                                                      std::span<const std::uint8_t> input) {
  auto child = ChildProcess::spawn(options);
  if (!child) return std::unexpected(child.error());
  ProcessOutput output{child->communicate(input), {}};
  output.status = child->wait();
  return output;
}

}  // namespace agent_core
