#pragma once

// Child processes for the spooler tools (lp, lpstat) and the browser opener.
// Programs are found through the search path and get an argument vector, never
// a shell. A child gets its three standard streams and nothing else of ours:
// every pipe is close-on-exec so concurrent spawns on other threads never
// inherit each other's ends, and every other descriptor is closed in the child
// before the program runs. A child is always reaped: a ChildProcess that goes
// away before its child was waited for kills it first.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/unique_fd.hpp"

namespace agent_core {

namespace asio = boost::asio;

// Where a standard stream of the child goes.
enum class StreamMode {
  Null,     // the null device
  Pipe,     // a pipe to this process (stdin: written by us; stdout/stderr: captured)
  Inherit,  // this process's own stream
};

struct SpawnOptions {
  // argv[0] is the program, looked up through PATH.
  std::vector<std::string> argv;
  StreamMode stdin_mode = StreamMode::Null;
  StreamMode stdout_mode = StreamMode::Null;
  StreamMode stderr_mode = StreamMode::Null;
  // Added to (or replacing entries of) this process's environment.
  std::vector<std::pair<std::string, std::string>> extra_env;
  // Starts the child in a session of its own, so that it outlives a
  // terminal or a process group that this process leaves with (the browser
  // opener).
  bool new_session = false;
};

// How a child ended.
struct ExitStatus {
  int raw = 0;  // the waitpid status word

  bool exited() const;
  std::optional<int> code() const;    // exit code when it exited normally
  std::optional<int> signal() const;  // terminating signal when it was killed
  // True only for a normal exit with status 0.
  bool success() const;
};

// What communicate() gathered.
struct Communication {
  std::string out;  // captured stdout (empty unless stdout_mode is Pipe)
  std::string err;  // captured stderr (empty unless stderr_mode is Pipe)
  // Set when writing the input failed; the child may still have exited 0.
  std::optional<std::string> write_error;
};

class ChildProcess {
 public:
  // Starts the child. The error is the operating system's text for why the
  // program could not be started ("No such file or directory").
  static std::expected<ChildProcess, std::string> spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills (SIGKILL) and reaps a child that was not waited for.
  ~ChildProcess();

  pid_t pid() const { return m_pid; }

  // Writes all of `input` to the child's stdin (when it is a pipe) while
  // draining captured stdout/stderr, so a child that writes a lot before it
  // reads can never deadlock us. Then closes stdin and reads the captured
  // streams to their end. Does not wait for the child.
  Communication communicate(std::span<const std::uint8_t> input = {});

  // Waits for the child to exit and reaps it. Retries on EINTR.
  std::expected<ExitStatus, std::string> wait();

  // Non-blocking check; nullopt while the child still runs.
  std::optional<ExitStatus> try_wait();

  // Waits at most `timeout` for the child to exit and reaps it; nullopt
  // while it still runs.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);

  // Gives the child up: it is reaped on `executor` whenever it ends (without
  // holding a thread), and `on_exit` is told how it ended. Unlike a dropped
  // ChildProcess, the child is never killed: should the executor stop first,
  // it is left to end on its own.
  void reap_in_background(const asio::any_io_executor& executor, std::function<void(const ExitStatus&)> on_exit) &&;

  // Sends a signal to the child if it has not been reaped yet.
  void send_signal(int sig);

  // Hands the parent's pipe ends (empty where a stream is not a pipe) to the
  // caller; the child itself stays with this object.
  struct Pipes {
    UniqueFd in;
    UniqueFd out;
    UniqueFd err;
  };
  Pipes take_pipes();

 private:
  ChildProcess() = default;
  void kill_and_reap();

  pid_t m_pid = -1;     // -1 once reaped (or never started)
  bool m_owned = true;  // killed and reaped when dropped before it was waited for
  Pipes m_pipes;
};

// Everything about one finished run.
struct ProcessOutput {
  Communication io;
  std::expected<ExitStatus, std::string> status;
  // The run outlived its time limit and was terminated (see AsyncRunLimits).
  bool timed_out = false;
};

struct AsyncRunLimits {
  // A child still running this long after its start gets SIGTERM, and SIGKILL
  // after kill_grace more. Absent: no limit.
  std::optional<std::chrono::steady_clock::duration> time_limit;
  std::chrono::steady_clock::duration kill_grace = std::chrono::seconds(2);
};

// Runs a child without a thread of its own: its pipes are serviced and its
// exit awaited (through a pidfd where the kernel has them) on the calling
// coroutine's executor. Like run_process, the outer error is a failure to
// start. `input` must stay alive until the result is in. If the coroutine is
// destroyed before that (the runtime shuts down), the child is killed and
// reaped.
asio::awaitable<std::expected<ProcessOutput, std::string>> run_process_async(const SpawnOptions& options,
                                                                             std::span<const std::uint8_t> input,
                                                                             AsyncRunLimits limits);

// Runs an asynchronous operation to its end on a private io_context of the
// calling thread, for callers that are plain threads (tests, tools).
template <class T>
T run_to_completion(asio::awaitable<T> body) {
  asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(body), [&](const std::exception_ptr& e, T value) {
    if (e) {
      failure = e;
    } else {
      result.emplace(std::move(value));
    }
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  if (!result) throw std::logic_error("the operation ended without a result");
  return std::move(*result);
}

// Spawns, feeds `input`, gathers output and waits. The outer error is a
// failure to start the program.
std::expected<ProcessOutput, std::string> run_process(const SpawnOptions& options,
                                                      std::span<const std::uint8_t> input = {});

// Marks every descriptor above the standard three close-on-exec, for a program
// that is about to replace itself with exec: the new image starts with only
// stdin, stdout and stderr, while a failed exec leaves this process with all
// its descriptors still open and working.
void mark_descriptors_close_on_exec();

}  // namespace agent_core
