#pragma once

// Channels between tasks and threads. Every operation is safe from any thread;
// every wait can be cancelled (so it can lose an `a || b` race) and then ends
// with operation_aborted, having taken nothing: a losing wait leaves its
// channel as it was, even when it was woken in the same strand turn in which
// the other branch won (see wait.hpp).
//
//   Watch<T>      the current value plus "wait for the next change"; closes when
//                 the last sender goes.
//   Unbounded<T>  an ordered queue that never blocks the sender; the receiver
//                 sees the end once the last sender is gone and the queue is empty.
//   Notify        notify-one that remembers one permit given while nobody waits.
//   Oneshot       a cancel signal: firing it or dropping the sender ends the wait.
//   Semaphore     a bounded number of permits; a wait for one can be cancelled.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime/wait.hpp"

namespace agent_core {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------
// Watch

namespace detail {
template <class T>
struct WatchState {
  std::shared_ptr<WaitList> list = std::make_shared<WaitList>();
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 1;
  bool closed = false;
  explicit WatchState(T v) : value(std::move(v)) {}
};
}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  WatchSender(const WatchSender& o) : m_state(o.m_state) {
    if (m_state) {
      std::lock_guard lk(m_state->list->mutex);
      ++m_state->senders;
    }
  }
  WatchSender(WatchSender&& o) noexcept : m_state(std::move(o.m_state)) {}
  WatchSender& operator=(WatchSender o) noexcept {
    std::swap(m_state, o.m_state);
    return *this;
  }
  // Only a failed allocation or mutex can throw here; ending the program then
  // beats leaving the receivers waiting forever for this sender's wake-up.
  // NOLINTNEXTLINE(bugprone-exception-escape)
  ~WatchSender() { release(); }

  // Replaces the value and wakes every waiting receiver.
  void send(T value) {
    if (!m_state) return;
    std::vector<detail::WaitRef> woken;
    {
      std::lock_guard lk(m_state->list->mutex);
      m_state->value = std::move(value);
      ++m_state->version;
      woken = m_state->list->take_all_locked();
    }
    detail::deliver_all(std::move(woken));
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : m_state(std::move(s)) {}

  void release() {
    if (!m_state) return;
    std::vector<detail::WaitRef> woken;
    {
      std::lock_guard lk(m_state->list->mutex);
      if (--m_state->senders == 0) {
        m_state->closed = true;
        woken = m_state->list->take_all_locked();
      }
    }
    m_state.reset();
    detail::deliver_all(std::move(woken));
  }

  std::shared_ptr<detail::WatchState<T>> m_state;
};

template <class T>
class WatchReceiver {
 public:
  // The current value.
  T get() const {
    std::lock_guard lk(m_state->list->mutex);
    return m_state->value;
  }

  // True once every sender is gone.
  bool closed() const {
    std::lock_guard lk(m_state->list->mutex);
    return m_state->closed;
  }

  // Waits until a value newer than the last one this receiver saw is sent
  // (returns true) or the channel closes (returns false). Marks the value seen,
  // unless the wait is cancelled: then the change is still there to be seen.
  asio::awaitable<bool> changed() {
    auto st = m_state;
    const std::uint64_t seen = m_seen;
    auto newer = std::make_shared<std::optional<std::uint64_t>>();
    const auto ready = [st, seen] { return st->version != seen || st->closed; };
    const auto take = [st, seen, newer] {
      if (st->version != seen) *newer = st->version;
    };
    co_await detail::async_wait_on(st->list, ready, take, asio::use_awaitable);
    const std::optional<std::uint64_t>& got = *newer;
    if (!got) co_return false;
    m_seen = *got;
    co_return true;
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : m_state(std::move(s)) {}

  std::shared_ptr<detail::WatchState<T>> m_state;
  std::uint64_t m_seen = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(st), WatchReceiver<T>(st)};
}

// ---------------------------------------------------------------------------
// Unbounded

namespace detail {
template <class T>
struct QueueState {
  std::shared_ptr<WaitList> list = std::make_shared<WaitList>();
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class UnboundedReceiver;

template <class T>
class UnboundedSender {
 public:
  UnboundedSender(const UnboundedSender& o) : m_state(o.m_state) {
    if (m_state) {
      std::lock_guard lk(m_state->list->mutex);
      ++m_state->senders;
    }
  }
  UnboundedSender(UnboundedSender&& o) noexcept : m_state(std::move(o.m_state)) {}
  UnboundedSender& operator=(UnboundedSender o) noexcept {
    std::swap(m_state, o.m_state);
    return *this;
  }
  // Only a failed allocation or mutex can throw here; ending the program then
  // beats leaving the receivers waiting forever for this sender's wake-up.
  // NOLINTNEXTLINE(bugprone-exception-escape)
  ~UnboundedSender() {
    if (!m_state) return;
    std::vector<detail::WaitRef> woken;
    {
      std::lock_guard lk(m_state->list->mutex);
      if (--m_state->senders == 0) woken = m_state->list->take_all_locked();
    }
    detail::deliver_all(std::move(woken));
  }

  // Queues a value; never blocks. Returns false (dropping the value) when the
  // receiver is gone.
  bool send(T value) {
    if (!m_state) return false;
    std::optional<detail::WaitRef> woken;
    {
      std::lock_guard lk(m_state->list->mutex);
      if (!m_state->receiver_alive) return false;
      m_state->items.push_back(std::move(value));
      woken = m_state->list->take_one_locked();
    }
    detail::deliver_one(std::move(woken));
    return true;
  }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> make_unbounded();
  explicit UnboundedSender(std::shared_ptr<detail::QueueState<T>> s) : m_state(std::move(s)) {}
  std::shared_ptr<detail::QueueState<T>> m_state;
};

template <class T>
class UnboundedReceiver {
 public:
  UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
  UnboundedReceiver& operator=(UnboundedReceiver&&) noexcept = default;
  UnboundedReceiver(const UnboundedReceiver&) = delete;
  UnboundedReceiver& operator=(const UnboundedReceiver&) = delete;
  ~UnboundedReceiver() {
    if (!m_state) return;
    std::deque<T> dropped;  // destroyed after the lock is released
    std::lock_guard lk(m_state->list->mutex);
    m_state->receiver_alive = false;
    dropped.swap(m_state->items);
  }

  // The next value in send order, or nothing once every sender is gone and the
  // queue is drained. A cancelled wait takes no value.
  asio::awaitable<std::optional<T>> recv() {
    auto st = m_state;
    auto got = std::make_shared<std::optional<T>>();
    const auto ready = [st] { return !st->items.empty() || st->senders == 0; };
    const auto take = [st, got] {
      if (st->items.empty()) return;
      got->emplace(std::move(st->items.front()));
      st->items.pop_front();
    };
    co_await detail::async_wait_on(st->list, ready, take, asio::use_awaitable);
    co_return std::move(*got);
  }

  // Takes the next value if one is queued.
  std::optional<T> try_recv() {
    std::lock_guard lk(m_state->list->mutex);
    if (m_state->items.empty()) return std::nullopt;
    T v = std::move(m_state->items.front());
    m_state->items.pop_front();
    return v;
  }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> make_unbounded();
  explicit UnboundedReceiver(std::shared_ptr<detail::QueueState<T>> s) : m_state(std::move(s)) {}
  std::shared_ptr<detail::QueueState<T>> m_state;
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded() {
  auto st = std::make_shared<detail::QueueState<T>>();
  return {UnboundedSender<T>(st), UnboundedReceiver<T>(st)};
}

// ---------------------------------------------------------------------------
// Notify

// Wakes one waiter. A notification given while nobody waits is remembered (one
// permit, never more) and ends the next wait at once. A wait that is cancelled
// after a notification woke it leaves the permit behind for the next wait.
class Notify {
 public:
  void notify_one() {
    std::optional<detail::WaitRef> woken;
    {
      std::lock_guard lk(m_list->mutex);
      // One permit for every waiter already woken, plus one spare.
      if (m_permits < m_list->in_flight + 1) ++m_permits;
      if (m_permits > m_list->in_flight) woken = m_list->take_one_locked();
    }
    detail::deliver_one(std::move(woken));
  }

  asio::awaitable<void> wait() {
    const auto ready = [this] { return m_permits > 0; };
    const auto take = [this] {
      --m_permits;
      m_permits = std::min(m_permits, m_list->in_flight + 1);
    };
    co_await detail::async_wait_on(m_list, ready, take, asio::use_awaitable);
  }

  // Takes the spare permit, if there is one, without waiting. A caller that
  // just woke for another reason uses it to learn whether it was also asked.
  bool try_take() {
    std::lock_guard lk(m_list->mutex);
    if (m_permits <= m_list->in_flight) return false;
    --m_permits;
    return true;
  }

 private:
  std::shared_ptr<detail::WaitList> m_list = std::make_shared<detail::WaitList>();
  std::size_t m_permits = 0;  // guarded by m_list->mutex
};

// ---------------------------------------------------------------------------
// Oneshot

namespace detail {
struct OneshotState {
  std::shared_ptr<WaitList> list = std::make_shared<WaitList>();
  bool fired = false;
};
}  // namespace detail

class OneshotReceiver;

// Fires once; dropping an unfired sender counts as firing.
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  // Only a failed allocation or mutex can throw here; ending the program then
  // beats leaving the receivers waiting forever for this sender's wake-up.
  // NOLINTNEXTLINE(bugprone-exception-escape)
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      fire();
      m_state = std::move(o.m_state);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  // Only a failed allocation or mutex can throw here; ending the program then
  // beats leaving the receivers waiting forever for this sender's wake-up.
  // NOLINTNEXTLINE(bugprone-exception-escape)
  ~OneshotSender() { fire(); }

  void fire() {
    if (!m_state) return;
    std::vector<detail::WaitRef> woken;
    {
      std::lock_guard lk(m_state->list->mutex);
      m_state->fired = true;
      woken = m_state->list->take_all_locked();
    }
    detail::deliver_all(std::move(woken));
  }

 private:
  friend std::pair<OneshotSender, OneshotReceiver> make_oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState> s) : m_state(std::move(s)) {}
  std::shared_ptr<detail::OneshotState> m_state;
};

class OneshotReceiver {
 public:
  bool fired() const {
    std::lock_guard lk(m_state->list->mutex);
    return m_state->fired;
  }

  // Ends when the sender fires or is dropped.
  asio::awaitable<void> wait() {
    auto st = m_state;
    const auto ready = [st] { return st->fired; };
    co_await detail::async_wait_on(st->list, ready, asio::use_awaitable);
  }

 private:
  friend std::pair<OneshotSender, OneshotReceiver> make_oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState> s) : m_state(std::move(s)) {}
  std::shared_ptr<detail::OneshotState> m_state;
};

inline std::pair<OneshotSender, OneshotReceiver> make_oneshot() {
  auto st = std::make_shared<detail::OneshotState>();
  return {OneshotSender(st), OneshotReceiver(st)};
}

// ---------------------------------------------------------------------------
// Semaphore

namespace detail {

struct SemaphoreState {
  std::shared_ptr<WaitList> list = std::make_shared<WaitList>();
  std::size_t available = 0;
};

// Gives a permit back when its holder drops it.
struct PermitReturn {
  std::shared_ptr<SemaphoreState> state;

  void operator()(SemaphoreState* s) const {
    std::optional<WaitRef> woken;
    {
      std::lock_guard lk(s->list->mutex);
      ++s->available;
      woken = s->list->take_one_locked();
    }
    deliver_one(std::move(woken));
  }
};

}  // namespace detail

// Lets at most a fixed number of holders in at once. A holder keeps a Permit
// and gives it back by dropping it. A wait for a permit that is cancelled
// (a lost race, a stopped task) takes none.
class Semaphore {
 public:
  // Empty when default-made or moved from.
  using Permit = std::unique_ptr<detail::SemaphoreState, detail::PermitReturn>;

  explicit Semaphore(std::size_t permits) { m_state->available = permits; }

  // Waits for a free permit.
  asio::awaitable<Permit> acquire() {
    auto st = m_state;
    const auto ready = [st] { return st->available > 0; };
    const auto take = [st] { --st->available; };
    co_await detail::async_wait_on(st->list, ready, take, asio::use_awaitable);
    co_return permit(st);
  }

  // A free permit if there is one now; empty otherwise.
  Permit try_acquire() {
    {
      std::lock_guard lk(m_state->list->mutex);
      if (m_state->available == 0) return Permit();
      --m_state->available;
    }
    return permit(m_state);
  }

  std::size_t available() const {
    std::lock_guard lk(m_state->list->mutex);
    return m_state->available;
  }

 private:
  static Permit permit(const std::shared_ptr<detail::SemaphoreState>& state) {
    return Permit(state.get(), detail::PermitReturn{state});
  }

  std::shared_ptr<detail::SemaphoreState> m_state = std::make_shared<detail::SemaphoreState>();
};

}  // namespace agent_core
