#pragma once

// The one waiting mechanism behind every channel and task handle: a list of
// parked completion handlers guarded by the owner's mutex. A parked wait ends
// exactly once, either because the owner woke it or because the waiting
// operation was cancelled (for example as the loser of an `a || b` race).
//
// Completion handlers are never run inline: they are posted to their own
// executor, so no handler runs while the owner's mutex is held. Tasks run on
// strands, so a handler's cancellation slot is only touched from its strand.

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace agent_core::detail {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// A parked completion handler together with the executor it must run on.
struct WaitHandler {
  std::move_only_function<void(error_code)> fn;
  asio::any_io_executor executor;
};

template <class Handler>
WaitHandler erase_handler(Handler&& h) {
  asio::any_io_executor ex = asio::get_associated_executor(h);
  return WaitHandler{std::move_only_function<void(error_code)>(std::forward<Handler>(h)), std::move(ex)};
}

// One parked wait. Whoever claims it first (a wake-up or a cancellation)
// completes the handler.
struct ParkedWait {
  std::mutex m;
  std::optional<WaitHandler> handler;

  std::optional<WaitHandler> claim() {
    std::lock_guard lk(m);
    std::optional<WaitHandler> h;
    h.swap(handler);
    return h;
  }
};

inline void complete(WaitHandler handler, error_code ec) {
  // Never called with a wait list's mutex held (see WaitList).
  auto ex = handler.executor;
  asio::post(ex, [fn = std::move(handler.fn), ec]() mutable { fn(ec); });
}

// The wait list of one synchronisation object. The owner keeps it next to the
// state it guards and holds `mutex` whenever it reads or changes that state.
struct WaitList {
  std::mutex mutex;
  std::deque<std::shared_ptr<ParkedWait>> waiters;

  // Claims the oldest live waiter. Call with `mutex` held; complete the
  // returned handler only after releasing it, because completing may destroy
  // a coroutine whose destructors take this same mutex (at shutdown, a post to
  // a stopped io_context destroys the handler at once).
  std::optional<WaitHandler> take_one_locked() {
    while (!waiters.empty()) {
      auto w = std::move(waiters.front());
      waiters.pop_front();
      if (auto h = w->claim()) return h;
    }
    return std::nullopt;
  }

  // Claims every waiter. Same rule: complete them after unlocking.
  std::vector<WaitHandler> take_all_locked() {
    std::vector<WaitHandler> all;
    while (auto h = take_one_locked()) all.push_back(std::move(*h));
    return all;
  }
};

// Starts a wait on `list`. `ready` is called with the list's mutex held: when it
// returns true the wait completes at once (it may consume state, such as a
// stored permit); otherwise the handler is parked until a wake-up or a
// cancellation, which completes it with operation_aborted.
//
// Callers inside coroutines pass `ready` as a named local, never as a temporary
// lambda: GCC 12 can destroy temporaries of a co_await expression twice.
template <class Ready, class Token>
auto async_wait_on(const std::shared_ptr<WaitList>& list_ref, const Ready& ready_ref, Token&& token) {
  return asio::async_initiate<Token, void(error_code)>(
      [list = list_ref, ready = ready_ref](auto handler) mutable {
        std::unique_lock lk(list->mutex);
        if (ready()) {
          lk.unlock();
          complete(erase_handler(std::move(handler)), {});
          return;
        }
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto parked = std::make_shared<ParkedWait>();
        parked->handler.emplace(erase_handler(std::move(handler)));
        list->waiters.push_back(parked);
        if (slot.is_connected()) {
          slot.assign([list, weak = std::weak_ptr<ParkedWait>(parked)](asio::cancellation_type) {
            auto p = weak.lock();
            if (!p) return;
            if (auto h = p->claim()) {
              {
                std::lock_guard g(list->mutex);
                std::erase(list->waiters, p);
              }
              complete(std::move(*h), asio::error::operation_aborted);
            }
          });
        }
      },
      token);
}

}  // namespace agent_core::detail

namespace agent_core::detail {

// Completes handlers taken from a wait list, after its mutex was released.
inline void complete_all(std::vector<WaitHandler> handlers) {
  for (auto& h : handlers) complete(std::move(h), {});
}

inline void complete_one(std::optional<WaitHandler> handler) {
  if (handler) complete(std::move(*handler), {});
}

}  // namespace agent_core::detail
