#pragma once

// Running a blocking call on a pool of threads from a coroutine.

#include <exception>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace agent_core {

// Runs `fn` on `executor` and resumes the awaiting coroutine on its own
// executor with the result, or with the text "task failed: <what>" when it
// threw. A plain function, not a coroutine: GCC 12 mishandles some by-value
// parameters of coroutines, and this one takes any callable.
template <class Executor, class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<std::expected<R, std::string>> run_on(Executor executor, F fn) {
  namespace asio = boost::asio;
  using Result = std::expected<R, std::string>;
  auto run = [fn = std::move(fn)]() mutable -> Result {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        return {};
      } else {
        return fn();
      }
    } catch (const std::exception& e) {
      return std::unexpected("task failed: " + std::string(e.what()));
    } catch (...) {
      return std::unexpected(std::string("task failed: unknown exception"));
    }
  };
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Result)>(
      [executor](auto handler, auto run) {
        asio::post(executor, [run = std::move(run), handler = std::move(handler)]() mutable {
          Result r = run();
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex,
                     [handler = std::move(handler), r = std::move(r)]() mutable { std::move(handler)(std::move(r)); });
        });
      },
      asio::use_awaitable, std::move(run));
}

}  // namespace agent_core
