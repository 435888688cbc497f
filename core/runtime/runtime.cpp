/*
 * Starts and stops the io threads and the blocking pool, sorts a task's exception into cancelled
 * or threw, and implements the coroutine sleep.
 */
#include "core/runtime/runtime.hpp"

#include <boost/system/system_error.hpp>

namespace agent_core {

namespace detail {

// Needs a non-null `e`, since rethrowing is how its type is recovered.
std::pair<TaskOutcome, std::string> classify(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const boost::system::system_error& se) {
    if (se.code() == asio::error::operation_aborted) return {TaskOutcome::Cancelled, "task was cancelled"};
    return {TaskOutcome::Threw, se.what()};
  } catch (const std::exception& ex) {
    return {TaskOutcome::Threw, ex.what()};
  } catch (...) {
    return {TaskOutcome::Threw, "unknown exception"};
  }
}

}  // namespace detail

Runtime::Runtime(std::size_t io_threads, std::size_t blocking_threads)
    : m_io(static_cast<int>(io_threads)), m_pool(blocking_threads) {
  // Without this guard, run() would return at once on an idle context and its thread would end.
  m_work.emplace(m_io.get_executor());
  for (std::size_t i = 0; i < io_threads; ++i) m_threads.emplace_back([this] { m_io.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  if (m_stopped) return;
  m_stopped = true;
  m_work.reset();
  // Makes run() return even with work pending, so the joins below cannot wait on unfinished
  // coroutines.
  m_io.stop();
  for (auto& t : m_threads) {
    if (t.joinable()) t.join();
  }
  m_pool.stop();
  // Still waits for a blocking call already running.
  m_pool.join();
}

asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace agent_core
