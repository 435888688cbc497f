#pragma once

// The one waiting mechanism behind every channel and task handle: a list of
// parked waits guarded by the owner's mutex.
//
// A wait that loses an `a || b` race must leave its channel as it was: the
// race throws away whatever the loser returns, so a loser that took an item,
// a permit or a "seen" version would lose it for good. Both branches of a race
// can be woken in the same strand turn (a stop arriving just as a poll
// fails), so being woken is not enough to consume. A wait therefore consumes
// only at the moment its completion actually runs, on the waiter's own
// executor, and only when it was not cancelled in between:
//
//   1. initiation parks the wait (or, when `ready` already holds, marks it
//      woken at once);
//   2. a wake-up from the owner only marks it woken and posts its delivery;
//   3. the delivery, on the waiter's executor, takes the owner's mutex: a
//      cancelled wait ends with operation_aborted and passes the wake-up on to
//      the next waiter; otherwise, if `ready` still holds, `take` consumes
//      and the handler runs at once; if not (another waiter was quicker) the
//      wait is parked again.
//
// The winner of a race resumes inline from its delivery and cancels the loser
// before the loser's delivery runs, since both run on the same strand; the
// loser then finds itself cancelled and takes nothing.
//
// Handlers never run while the owner's mutex is held: completing may destroy
// a coroutine whose destructors take this same mutex (at shutdown, a post to a
// stopped io_context destroys the handler at once).

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace agent_core::detail {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

struct WaitList;

// One wait on a WaitList, from initiation until its handler has run.
struct ParkedWait {
  enum class Stage { Parked, Woken, Done };

  // Both run with the owner's mutex held. `ready` says whether the wait could
  // end now; `take` consumes what it ends with (an item, a permit).
  std::move_only_function<bool()> ready;
  std::move_only_function<void()> take;
  std::shared_ptr<WaitList> list;
  asio::any_io_executor executor;  // where the handler runs

  std::mutex m;  // guards everything below
  Stage stage = Stage::Parked;
  bool cancelled = false;
  std::move_only_function<void(error_code)> handler;
  asio::cancellation_slot slot;
};

using WaitRef = std::shared_ptr<ParkedWait>;

// The wait list of one synchronisation object. The owner keeps it next to the
// state it guards and holds `mutex` whenever it reads or changes that state.
struct WaitList {
  std::mutex mutex;
  std::deque<WaitRef> waiters;
  // Waits woken but not yet delivered. The owner may read it under `mutex`
  // (Notify uses it to keep at most one spare permit).
  std::size_t in_flight = 0;

  // Marks the oldest parked wait woken. Call with `mutex` held; pass the
  // result to `deliver_all`/`deliver_one` only after releasing it.
  std::optional<WaitRef> take_one_locked() {
    while (!waiters.empty()) {
      auto w = std::move(waiters.front());
      waiters.pop_front();
      std::lock_guard g(w->m);
      if (w->stage != ParkedWait::Stage::Parked) continue;  // cancelled meanwhile
      w->stage = ParkedWait::Stage::Woken;
      ++in_flight;
      return w;
    }
    return std::nullopt;
  }

  // Marks every parked wait woken. Same rule as take_one_locked.
  std::vector<WaitRef> take_all_locked() {
    std::vector<WaitRef> all;
    while (auto w = take_one_locked()) all.push_back(std::move(*w));
    return all;
  }
};

// Runs a handler taken out of its wait, detached from its cancellation slot.
inline void run_handler(ParkedWait& w, std::move_only_function<void(error_code)> fn, error_code ec) {
  if (w.slot.is_connected()) w.slot.clear();
  fn(ec);
}

void deliver(const WaitRef& w);

// Posts the delivery of a woken wait to its executor. Call with no mutex held.
inline void deliver_one(std::optional<WaitRef> w) {
  if (!w) return;
  auto ex = (*w)->executor;
  asio::post(ex, [w = std::move(*w)] { deliver(w); });
}

inline void deliver_all(std::vector<WaitRef> all) {
  for (auto& w : all) deliver_one(std::move(w));
}

// Step 3 above; runs on the wait's executor.
inline void deliver(const WaitRef& w) {
  WaitList& list = *w->list;
  std::move_only_function<void(error_code)> fn;
  error_code ec;
  std::optional<WaitRef> passed_on;
  {
    std::lock_guard lk(list.mutex);
    bool pass_on = false;
    {
      std::lock_guard g(w->m);
      if (w->stage != ParkedWait::Stage::Woken) return;
      --list.in_flight;
      if (w->cancelled) {
        // The wake-up was meant for someone: hand it to the next waiter.
        pass_on = w->ready();
        ec = asio::error::operation_aborted;
      } else if (w->ready()) {
        w->take();
      } else {
        w->stage = ParkedWait::Stage::Parked;
        list.waiters.push_back(w);
        return;
      }
      w->stage = ParkedWait::Stage::Done;
      fn = std::move(w->handler);
    }
    if (pass_on) passed_on = list.take_one_locked();
  }
  deliver_one(std::move(passed_on));
  run_handler(*w, std::move(fn), ec);
}

// Called from the waiter's cancellation slot.
inline void cancel_wait(const WaitRef& w) {
  std::move_only_function<void(error_code)> fn;
  {
    std::lock_guard g(w->m);
    w->cancelled = true;
    // A woken wait is ended by its pending delivery.
    if (w->stage != ParkedWait::Stage::Parked) return;
    w->stage = ParkedWait::Stage::Done;
    fn = std::move(w->handler);
  }
  {
    std::lock_guard lk(w->list->mutex);
    std::erase(w->list->waiters, w);
  }
  asio::post(w->executor,
             [w, fn = std::move(fn)]() mutable { run_handler(*w, std::move(fn), asio::error::operation_aborted); });
}

// Starts a wait on `list` that ends when `ready` holds, consuming with `take`
// (see the top of this file); a cancellation ends it with operation_aborted
// and consumes nothing. Both functions are copied and later called with the
// list's mutex held.
//
// Callers inside coroutines pass them as named locals, never as temporary
// lambdas: GCC 12 can destroy temporaries of a co_await expression twice.
template <class Ready, class Take, class Token>
auto async_wait_on(const std::shared_ptr<WaitList>& list_ref, const Ready& ready_ref, const Take& take_ref,
                   Token&& token) {
  return asio::async_initiate<Token, void(error_code)>(
      [list = list_ref, ready = ready_ref, take = take_ref](auto handler) mutable {
        auto w = std::make_shared<ParkedWait>();
        w->ready = std::move(ready);
        w->take = std::move(take);
        w->list = list;
        w->executor = asio::get_associated_executor(handler);
        w->slot = asio::get_associated_cancellation_slot(handler);
        w->handler = std::move(handler);
        if (w->slot.is_connected()) {
          w->slot.assign([weak = std::weak_ptr<ParkedWait>(w)](asio::cancellation_type) {
            if (auto p = weak.lock()) cancel_wait(p);
          });
        }
        std::optional<WaitRef> now;
        {
          std::lock_guard lk(list->mutex);
          std::lock_guard g(w->m);
          if (w->ready()) {
            w->stage = ParkedWait::Stage::Woken;
            ++list->in_flight;
            now = w;
          } else {
            list->waiters.push_back(w);
          }
        }
        deliver_one(std::move(now));
      },
      token);
}

// A wait that consumes nothing: it only watches for a condition.
template <class Ready, class Token>
auto async_wait_on(const std::shared_ptr<WaitList>& list_ref, const Ready& ready_ref, Token&& token) {
  static constexpr auto nothing = [] {};
  return async_wait_on(list_ref, ready_ref, nothing, std::forward<Token>(token));
}

}  // namespace agent_core::detail
