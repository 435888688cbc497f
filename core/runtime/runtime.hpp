#pragma once

// The task runtime: one io_context run by a few threads for asynchronous work,
// and a separate pool for blocking library calls (the credential store, the
// installer). The spooler tools never use the pool: their children are
// serviced on the io threads, so a hung spooler holds no thread and starves
// nothing.
//
// Two rules for coroutine code with GCC 12:
// - Inside a coroutine, never write a braced aggregate temporary or a
//   capturing lambda directly in a co_await expression (`co_await f(Req{a})`,
//   `co_await f([p] {...})`): GCC 12 destroys such a temporary twice. Name it
//   in a statement of its own first.
// - Never spawn a capturing lambda coroutine (`[&]() -> awaitable<T> {...}()`):
//   the closure dies at the end of the full expression while the coroutine
//   still refers to it. Pass what it needs as parameters instead.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/runtime/offload.hpp"
#include "core/runtime/wait.hpp"

namespace agent_core {

namespace asio = boost::asio;

using Clock = std::chrono::steady_clock;

// How a task ended.
enum class TaskOutcome { Running, Returned, Threw, Cancelled };

namespace detail {

template <class T>
struct TaskState {
  std::shared_ptr<WaitList> list = std::make_shared<WaitList>();
  std::condition_variable cv;  // for waits from plain threads; uses list->mutex
  TaskOutcome outcome = TaskOutcome::Running;
  std::string error;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  asio::cancellation_signal cancel;  // emitted only on the task's strand
  asio::strand<asio::io_context::executor_type> strand;

  explicit TaskState(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}

  void finish(TaskOutcome o, std::string err) {
    std::vector<WaitRef> woken;
    {
      std::lock_guard lk(list->mutex);
      outcome = o;
      error = std::move(err);
      woken = list->take_all_locked();
      cv.notify_all();
    }
    deliver_all(std::move(woken));
  }
};

std::pair<TaskOutcome, std::string> classify(std::exception_ptr e);

}  // namespace detail

// The handle of a spawned coroutine. Awaiting it (with a deadline) reports how
// it ended; dropping the handle detaches the task and never cancels it.
template <class T = void>
class Task {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskState<T>> s) : m_state(std::move(s)) {}

  bool valid() const { return m_state != nullptr; }

  bool finished() const { return outcome() != TaskOutcome::Running; }

  TaskOutcome outcome() const {
    std::lock_guard lk(m_state->list->mutex);
    return m_state->outcome;
  }

  // The exception text of a task that threw or was cancelled.
  std::string error() const {
    std::lock_guard lk(m_state->list->mutex);
    return m_state->error;
  }

  // The returned value of a task that returned.
  template <class U = T>
  requires(!std::is_void_v<U>) std::optional<U> value()
  const {
    std::lock_guard lk(m_state->list->mutex);
    return m_state->value;
  }

  // Waits until the task ends or the deadline passes; true when it ended.
  asio::awaitable<bool> wait_until(Clock::time_point deadline) const {
    using namespace asio::experimental::awaitable_operators;
    auto st = m_state;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    const auto ended = [st] { return st->outcome != TaskOutcome::Running; };
    auto ended_wait = detail::async_wait_on(st->list, ended, asio::use_awaitable);
    auto timer_wait = timer.async_wait(asio::use_awaitable);
    co_await (std::move(ended_wait) || std::move(timer_wait));
    std::lock_guard lk(st->list->mutex);
    co_return st->outcome != TaskOutcome::Running;
  }

  // Blocks the calling thread (never a runtime thread) until the task ends or
  // the time passes; true when it ended.
  bool wait_blocking(Clock::duration timeout) const {
    std::unique_lock lk(m_state->list->mutex);
    return m_state->cv.wait_for(lk, timeout, [&] { return m_state->outcome != TaskOutcome::Running; });
  }

  // Asks the task to stop: the operation it awaits ends with operation_aborted.
  void cancel() const {
    auto st = m_state;
    asio::post(st->strand, [st] { st->cancel.emit(asio::cancellation_type::terminal); });
  }

 private:
  std::shared_ptr<detail::TaskState<T>> m_state;
};

class Runtime {
 public:
  explicit Runtime(std::size_t io_threads = 2, std::size_t blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return m_io; }
  asio::io_context::executor_type executor() { return m_io.get_executor(); }

  // Runs the coroutine on a strand of its own.
  template <class T>
  Task<T> spawn(asio::awaitable<T> body) {
    auto st = std::make_shared<detail::TaskState<T>>(asio::make_strand(m_io));
    auto done = [st](const std::exception_ptr& e, auto&&... result) {
      if (e) {
        auto [o, text] = detail::classify(e);
        st->finish(o, std::move(text));
        return;
      }
      if constexpr (sizeof...(result) > 0) {
        std::lock_guard lk(st->list->mutex);
        st->value.emplace(std::forward<decltype(result)>(result)...);
      }
      st->finish(TaskOutcome::Returned, {});
    };
    asio::co_spawn(st->strand, std::move(body), asio::bind_cancellation_slot(st->cancel.slot(), std::move(done)));
    return Task<T>(st);
  }

  // Runs `fn` on the blocking pool and resumes with its result, or with the
  // text "task failed: <what>" when it threw.
  template <class F, class R = std::invoke_result_t<F&>>
  asio::awaitable<std::expected<R, std::string>> blocking(F fn) {
    return run_on(m_pool.get_executor(), std::move(fn));
  }

  // Awaits `body` and hands back its result, or the text "task failed:
  // <what>" when it threw, like blocking() does for a blocking call. A
  // cancellation still ends the awaiting coroutine.
  template <class T>
  static asio::awaitable<std::expected<T, std::string>> guarded(asio::awaitable<T> body) {
    try {
      co_return co_await std::move(body);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      co_return std::unexpected("task failed: " + std::string(e.what()));
    } catch (const std::exception& e) {
      co_return std::unexpected("task failed: " + std::string(e.what()));
    } catch (...) {
      co_return std::unexpected(std::string("task failed: unknown exception"));
    }
  }

  // Stops the io threads and the pool and joins them. Pending coroutines are
  // destroyed without running further. Called by the destructor.
  void stop();

  // The root cancellation of an orderly exit: once requested, long-running
  // tasks start nothing new and finish only what must not be lost. Safe from
  // any thread.
  void request_shutdown() { m_shutting_down.store(true); }
  bool shutting_down() const { return m_shutting_down.load(); }

 private:
  std::atomic<bool> m_shutting_down{false};
  asio::io_context m_io;
  asio::thread_pool m_pool;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_work;
  std::vector<std::thread> m_threads;
  bool m_stopped = false;
};

// The result of a call that answers with std::expected itself (run on the
// blocking pool, or on the credential store's threads), with a failure to run
// it and its own failure alike.
template <class T>
std::expected<T, std::string> flatten(std::expected<std::expected<T, std::string>, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return std::move(*result);
}

// Sleeps on the current coroutine's executor. Cancellation ends it with
// operation_aborted.
asio::awaitable<void> sleep_for(Clock::duration d);

}  // namespace agent_core
