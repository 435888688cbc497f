#include "core/runtime/runtime.hpp"

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "core/runtime/channels.hpp"
#include "core/runtime/co_try.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

using namespace agent_core;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

// Coroutine lambdas below take what they use as parameters, never as
// captures: a temporary lambda's captures die with the full expression, while
// parameters live in the coroutine frame.

// Runs a coroutine on the runtime and returns its value, failing the test if it
// does not end within a few seconds.
template <class T>
T run(Runtime& rt, asio::awaitable<T> body) {
  auto task = rt.spawn(std::move(body));
  EXPECT_TRUE(task.wait_blocking(5s)) << "task did not finish";
  EXPECT_EQ(task.outcome(), TaskOutcome::Returned) << task.error();
  if constexpr (!std::is_void_v<T>) return *task.value();
}

// Elapsed time of a coroutine, for checks like "ended at once" that allow a
// generous margin (the loser of a race here would take 10 s).
asio::awaitable<Clock::duration> wait_timed(Notify& n) {
  const auto start = Clock::now();
  co_await n.wait();
  co_return Clock::now() - start;
}

}  // namespace

TEST(Notify, PermitGivenBeforeTheWaitEndsTheNextWaitAtOnce) {
  Runtime rt;
  Notify n;
  n.notify_one();
  const auto took = run(rt, wait_timed(n));
  EXPECT_LT(took, 1s);
}

TEST(Notify, RemembersOnlyOnePermit) {
  Runtime rt;
  Notify n;
  n.notify_one();
  n.notify_one();
  const bool second_wait_woke = run(rt, [](Notify& n) -> asio::awaitable<bool> {
    co_await n.wait();  // takes the one permit
    asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
    auto r = co_await (n.wait() || t.async_wait(asio::use_awaitable));
    co_return r.index() == 0;
  }(n));
  EXPECT_FALSE(second_wait_woke);
}

TEST(Notify, WaitThatLostARaceDoesNotSwallowTheNextNotification) {
  Runtime rt;
  Notify n;
  run(rt, [](Notify& n) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
    co_await (n.wait() || t.async_wait(asio::use_awaitable));
  }(n));
  n.notify_one();  // nobody waits now: must be kept as a permit
  const auto took = run(rt, wait_timed(n));
  EXPECT_LT(took, 1s);
}

TEST(Notify, WakesAParkedWaiterFromAnotherThread) {
  Runtime rt;
  Notify n;
  auto task = rt.spawn(n.wait());
  EXPECT_FALSE(task.wait_blocking(50ms));
  n.notify_one();
  EXPECT_TRUE(task.wait_blocking(5s));
  EXPECT_EQ(task.outcome(), TaskOutcome::Returned);
}

TEST(Watch, SendWakesTheWaiterWithTheNewValue) {
  Runtime rt;
  auto [tx, rx] = make_watch(false);
  auto task = rt.spawn([](WatchReceiver<bool>& rx) -> asio::awaitable<bool> {
    const bool changed = co_await rx.changed();
    co_return changed&& rx.get();
  }(rx));
  EXPECT_FALSE(task.wait_blocking(50ms));
  tx.send(true);
  ASSERT_TRUE(task.wait_blocking(5s));
  EXPECT_TRUE(*task.value());
}

TEST(Watch, ClosingWakesTheWaiterAndReportsTheClose) {
  Runtime rt;
  auto [tx, rx] = make_watch(0);
  auto task = rt.spawn(rx.changed());
  EXPECT_FALSE(task.wait_blocking(50ms));
  { auto gone = std::move(tx); }
  ASSERT_TRUE(task.wait_blocking(5s));
  EXPECT_FALSE(*task.value());
  EXPECT_TRUE(rx.closed());
}

TEST(Watch, StaysOpenWhileACopyOfTheSenderLives) {
  Runtime rt;
  auto [tx, rx] = make_watch(0);
  auto copy = tx;
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rx.closed());
  copy.send(7);
  EXPECT_TRUE(run(rt, rx.changed()));
  EXPECT_EQ(rx.get(), 7);
}

TEST(Watch, ValueSentBeforeTheWaitCountsAsAChange) {
  Runtime rt;
  auto [tx, rx] = make_watch(false);
  tx.send(true);
  EXPECT_TRUE(run(rt, rx.changed()));
  EXPECT_TRUE(rx.get());
}

TEST(Race, StopSignalCancelsTheLosingOperation) {
  Runtime rt;
  auto [tx, rx] = make_watch(false);
  std::atomic<bool> long_op_finished{false};
  auto task = rt.spawn([](WatchReceiver<bool>& rx, std::atomic<bool>& finished) -> asio::awaitable<int> {
    auto long_op = [](std::atomic<bool>& finished) -> asio::awaitable<void> {
      co_await sleep_for(10s);
      finished = true;
    };
    auto r = co_await (long_op(finished) || rx.changed());
    co_return static_cast<int>(r.index());
  }(rx, long_op_finished));
  EXPECT_FALSE(task.wait_blocking(50ms));
  tx.send(true);
  ASSERT_TRUE(task.wait_blocking(2s)) << "the race did not end when the stop arrived";
  EXPECT_EQ(*task.value(), 1);
  EXPECT_FALSE(long_op_finished);
}

TEST(Race, FinishedOperationCancelsTheStopWait) {
  Runtime rt;
  auto [tx, rx] = make_watch(false);
  const auto index = run(rt, [](WatchReceiver<bool>& rx) -> asio::awaitable<int> {
    auto r = co_await (sleep_for(10ms) || rx.changed());
    co_return static_cast<int>(r.index());
  }(rx));
  EXPECT_EQ(index, 0);
  // The cancelled wait left nothing behind: a later change is still seen.
  tx.send(true);
  EXPECT_TRUE(run(rt, rx.changed()));
}

// ---------------------------------------------------------------------------
// Both branches of a race woken in the same strand turn.
//
// These run on a single-threaded io_context driven by hand: poll() runs until
// every coroutine is parked, then both wake-ups are given with nothing running
// in between, exactly as when a stop arrives in the turn in which a poll fails.
// The wake-up given first wins; the loser must leave its channel as it was.

namespace {

enum class Kind { Watch, Queue, Notify, Semaphore };

const char* name(Kind k) {
  switch (k) {
    case Kind::Watch:
      return "watch";
    case Kind::Queue:
      return "queue";
    case Kind::Notify:
      return "notify";
    case Kind::Semaphore:
      return "semaphore";
  }
  return "?";
}

struct Channels {
  Channels() : Channels(make_watch(0), make_unbounded<int>()) {}

  WatchSender<int> watch_tx;
  WatchReceiver<int> watch_rx;
  UnboundedSender<int> queue_tx;
  UnboundedReceiver<int> queue_rx;
  Notify notify;
  // Its one permit is held until fired; a wait keeps the permit it gets.
  Semaphore semaphore{1};
  Semaphore::Permit held = semaphore.try_acquire();
  Semaphore::Permit taken;

  void fire(Kind k) {
    switch (k) {
      case Kind::Watch:
        watch_tx.send(1);
        break;
      case Kind::Queue:
        queue_tx.send(7);
        break;
      case Kind::Notify:
        notify.notify_one();
        break;
      case Kind::Semaphore:
        held.reset();
        break;
    }
  }

 private:
  Channels(std::pair<WatchSender<int>, WatchReceiver<int>> w, std::pair<UnboundedSender<int>, UnboundedReceiver<int>> q)
      : watch_tx(std::move(w.first)),
        watch_rx(std::move(w.second)),
        queue_tx(std::move(q.first)),
        queue_rx(std::move(q.second)) {}
};

asio::awaitable<void> wait_on(Channels& c, Kind k) {
  switch (k) {
    case Kind::Watch:
      co_await c.watch_rx.changed();
      break;
    case Kind::Queue:
      co_await c.queue_rx.recv();
      break;
    case Kind::Notify:
      co_await c.notify.wait();
      break;
    case Kind::Semaphore:
      c.taken = co_await c.semaphore.acquire();
      break;
  }
}

asio::awaitable<std::size_t> race(Channels& c, Kind a, Kind b) {
  auto r = co_await (wait_on(c, a) || wait_on(c, b));
  co_return r.index();
}

// Whether a fresh wait on `k` ends without anything more being sent. A wait
// that does not end is cancelled so no coroutine is left parked.
bool ends_at_once(asio::io_context& io, Channels& c, Kind k) {
  asio::cancellation_signal cancel;
  bool done = false;
  asio::co_spawn(io, wait_on(c, k),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { done = !e; }));
  io.restart();
  io.poll();
  if (!done) {
    cancel.emit(asio::cancellation_type::terminal);
    io.restart();
    io.poll();
  }
  return done;
}

}  // namespace

TEST(SameTurnRace, TheLoserLeavesItsChannelAsItWas) {
  struct Case {
    Kind a, b;  // the race is wait(a) || wait(b)
    bool a_woken_first;
  };
  const Case cases[] = {
      // The worker's case: a poll (here any other wait) ends as the stop
      // arrives; the stop must still be seen by the next wait on it.
      {Kind::Queue, Kind::Watch, true},
      {Kind::Queue, Kind::Watch, false},
      // The update loop's case: a manual request racing the other branch.
      {Kind::Watch, Kind::Notify, true},
      {Kind::Watch, Kind::Notify, false},
      {Kind::Notify, Kind::Queue, true},
      {Kind::Notify, Kind::Queue, false},
      // A spooler slot wanted while the stop arrives.
      {Kind::Semaphore, Kind::Watch, true},
      {Kind::Semaphore, Kind::Watch, false},
      {Kind::Queue, Kind::Semaphore, true},
      {Kind::Queue, Kind::Semaphore, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(name(tc.a)) + " || " + name(tc.b) + ", " + (tc.a_woken_first ? name(tc.a) : name(tc.b)) +
                 " woken first");
    asio::io_context io;
    Channels c;
    std::optional<std::size_t> winner;
    asio::co_spawn(io, race(c, tc.a, tc.b), [&](std::exception_ptr e, std::size_t index) {
      if (!e) winner = index;
    });
    io.poll();  // both waits are parked now
    ASSERT_FALSE(winner);

    c.fire(tc.a_woken_first ? tc.a : tc.b);
    c.fire(tc.a_woken_first ? tc.b : tc.a);
    io.restart();
    io.poll();

    ASSERT_TRUE(winner) << "the race did not end";
    EXPECT_EQ(*winner, tc.a_woken_first ? 0u : 1u);
    const Kind won = *winner == 0 ? tc.a : tc.b;
    const Kind lost = *winner == 0 ? tc.b : tc.a;
    EXPECT_FALSE(ends_at_once(io, c, won)) << "the winner did not take what woke it";
    EXPECT_TRUE(ends_at_once(io, c, lost)) << "the loser swallowed what woke it";
  }
}

TEST(SameTurnRace, ALosingQueueWaitKeepsTheItemInPlace) {
  asio::io_context io;
  Channels c;
  std::optional<std::size_t> winner;
  asio::co_spawn(io, race(c, Kind::Watch, Kind::Queue), [&](std::exception_ptr e, std::size_t index) {
    if (!e) winner = index;
  });
  io.poll();
  c.fire(Kind::Watch);
  c.queue_tx.send(41);
  c.queue_tx.send(42);
  io.restart();
  io.poll();
  ASSERT_EQ(winner, 0u);
  EXPECT_EQ(c.queue_rx.try_recv(), 41);
  EXPECT_EQ(c.queue_rx.try_recv(), 42);
}

TEST(SameTurnRace, ANotificationWhoseWaiterLostGoesToTheNextWaiter) {
  // Two tasks wait on one Notify; the first one woken loses its race in the
  // same turn, so the notification belongs to the second.
  asio::io_context io;
  Channels c;
  std::optional<std::size_t> first;
  bool second_woke = false;
  asio::co_spawn(io, race(c, Kind::Watch, Kind::Notify), [&](std::exception_ptr e, std::size_t index) {
    if (!e) first = index;
  });
  io.poll();
  asio::co_spawn(io, c.notify.wait(), [&](std::exception_ptr e) { second_woke = !e; });
  io.poll();

  c.fire(Kind::Watch);
  c.fire(Kind::Notify);  // wakes the oldest waiter: the racing one
  io.restart();
  io.poll();

  ASSERT_EQ(first, 0u);
  EXPECT_TRUE(second_woke);
  EXPECT_FALSE(c.notify.try_take()) << "one notification must not serve two waits";
}

TEST(Notify, TryTakeTakesTheSparePermitOnly) {
  Notify n;
  EXPECT_FALSE(n.try_take());
  n.notify_one();
  n.notify_one();
  EXPECT_TRUE(n.try_take());
  EXPECT_FALSE(n.try_take());
}

TEST(Unbounded, KeepsOrderAndEndsAfterTheLastSenderIsGone) {
  Runtime rt;
  auto [tx, rx] = make_unbounded<int>();
  auto tx2 = tx;
  for (int i = 0; i < 100; ++i) (i % 2 ? tx : tx2).send(i);
  {
    auto a = std::move(tx);
    auto b = std::move(tx2);
  }
  const auto got = run(rt, [](UnboundedReceiver<int>& rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    for (;;) {
      auto v = co_await rx.recv();
      if (!v) break;
      out.push_back(*v);
    }
    co_return out;
  }(rx));
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

TEST(Unbounded, SendAfterTheReceiverIsGoneIsDropped) {
  auto [tx, rx] = make_unbounded<std::string>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send("late"));
}

TEST(Unbounded, ReceiverParkedBeforeTheSendIsWoken) {
  Runtime rt;
  auto [tx, rx] = make_unbounded<int>();
  auto task = rt.spawn(
      [](UnboundedReceiver<int>& rx) -> asio::awaitable<int> { co_return (co_await rx.recv()).value_or(-1); }(rx));
  EXPECT_FALSE(task.wait_blocking(50ms));
  tx.send(42);
  ASSERT_TRUE(task.wait_blocking(5s));
  EXPECT_EQ(*task.value(), 42);
}

TEST(Oneshot, FiringOrDroppingTheSenderEndsTheWait) {
  for (const bool drop : {false, true}) {
    Runtime rt;
    auto [tx, rx] = make_oneshot();
    auto task = rt.spawn(rx.wait());
    EXPECT_FALSE(task.wait_blocking(50ms));
    if (drop) {
      auto gone = std::move(tx);
    } else {
      tx.fire();
    }
    EXPECT_TRUE(task.wait_blocking(5s)) << (drop ? "drop" : "fire");
    EXPECT_TRUE(rx.fired());
  }
}

TEST(Semaphore, AtMostItsPermitsAreHeldAndAReleaseLetsTheOldestWaiterIn) {
  Runtime rt;
  Semaphore slots(2);
  auto first = slots.try_acquire();
  auto second = slots.try_acquire();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(slots.try_acquire()) << "a third holder got in";

  auto hold = [](Semaphore& s, std::atomic<int>& order, int me) -> asio::awaitable<int> {
    auto permit = co_await s.acquire();
    co_return order.fetch_add(1) * 10 + me;
  };
  std::atomic<int> order{0};
  auto a = rt.spawn(hold(slots, order, 1));
  EXPECT_FALSE(a.wait_blocking(50ms)) << "a waiter got in while every permit was held";
  auto b = rt.spawn(hold(slots, order, 2));
  EXPECT_FALSE(b.wait_blocking(50ms));

  first.reset();
  ASSERT_TRUE(a.wait_blocking(5s));
  EXPECT_EQ(*a.value(), 1) << "the oldest waiter comes first";
  // Its permit went back as it ended, so the second waiter is in too.
  ASSERT_TRUE(b.wait_blocking(5s));
  EXPECT_EQ(*b.value(), 12);
  second.reset();
  EXPECT_EQ(slots.available(), 2u);
}

TEST(Semaphore, ACancelledWaitTakesNoPermit) {
  Runtime rt;
  Semaphore slots(1);
  auto held = slots.try_acquire();
  ASSERT_TRUE(held);
  auto waiting = rt.spawn([](Semaphore& s) -> asio::awaitable<void> { (void)co_await s.acquire(); }(slots));
  EXPECT_FALSE(waiting.wait_blocking(50ms));
  waiting.cancel();
  ASSERT_TRUE(waiting.wait_blocking(5s));
  EXPECT_EQ(waiting.outcome(), TaskOutcome::Cancelled);
  held.reset();
  EXPECT_EQ(slots.available(), 1u) << "the cancelled wait kept the permit given back";
}

namespace {

// Three steps of which the one named fails; CO_TRY hands the first failure
// on and runs nothing after it.
asio::awaitable<std::expected<int, std::string>> step(int value, bool fails, std::vector<int>& ran) {
  ran.push_back(value);
  if (fails) co_return std::unexpected("step " + std::to_string(value) + " failed");
  co_return value;
}

asio::awaitable<std::expected<void, std::string>> check(bool fails, std::vector<int>& ran) {
  if (fails) co_return std::unexpected(std::string("check failed"));
  ran.push_back(0);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<int, std::string>> three_steps(int failing, std::vector<int>& ran) {
  CO_TRY(const int a, co_await step(1, failing == 1, ran));
  CO_TRY_VOID(co_await check(failing == 0, ran));
  CO_TRY(const int b, co_await step(2, failing == 2, ran));
  CO_TRY(const int c, co_await step(3, failing == 3, ran));
  co_return a + b + c;
}

}  // namespace

TEST(CoTry, HandsOnTheFirstFailureAndRunsNothingAfterIt) {
  struct Case {
    int failing;  // 0: the check, -1: none
    std::expected<int, std::string> answer;
    std::vector<int> ran;
  };
  const Case cases[] = {
      {-1, 6, {1, 0, 2, 3}},
      {1, std::unexpected(std::string("step 1 failed")), {1}},
      {0, std::unexpected(std::string("check failed")), {1}},
      {2, std::unexpected(std::string("step 2 failed")), {1, 0, 2}},
      {3, std::unexpected(std::string("step 3 failed")), {1, 0, 2, 3}},
  };
  Runtime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    std::vector<int> ran;
    EXPECT_EQ(run(rt, three_steps(c.failing, ran)), c.answer);
    EXPECT_EQ(ran, c.ran);
  }
}

TEST(Blocking, ThrowingFunctionIsReportedAsFailedNotACrash) {
  Runtime rt;
  const auto r = run(rt, rt.blocking([]() -> int { throw std::runtime_error("boom"); }));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "task failed: boom");
}

TEST(Blocking, RunsOffTheIoThreadsAndReturnsTheValue) {
  Runtime rt;
  std::thread::id caller;
  const auto r =
      run(rt, [](Runtime& rt, std::thread::id& caller) -> asio::awaitable<std::expected<std::thread::id, std::string>> {
        caller = std::this_thread::get_id();
        co_return co_await rt.blocking([] { return std::this_thread::get_id(); });
      }(rt, caller));
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(*r, caller);
}

TEST(Blocking, SlowBlockingCallDoesNotStallOtherTasks) {
  Runtime rt(2, 2);
  std::atomic<bool> release{false};
  auto slow = rt.spawn(rt.blocking([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  }));
  auto quick = rt.spawn([]() -> asio::awaitable<int> {
    co_await sleep_for(1ms);
    co_return 1;
  }());
  EXPECT_TRUE(quick.wait_blocking(5s));
  EXPECT_FALSE(slow.finished());
  release = true;
  EXPECT_TRUE(slow.wait_blocking(5s));
}

TEST(Task, OutcomeSaysReturnedThrewOrCancelled) {
  Runtime rt;
  auto returned = rt.spawn([]() -> asio::awaitable<int> { co_return 5; }());
  auto threw = rt.spawn([]() -> asio::awaitable<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("bad job");
  }());
  auto cancelled = rt.spawn([]() -> asio::awaitable<void> { co_await sleep_for(10s); }());
  ASSERT_TRUE(returned.wait_blocking(5s));
  ASSERT_TRUE(threw.wait_blocking(5s));
  EXPECT_FALSE(cancelled.wait_blocking(20ms));
  cancelled.cancel();
  ASSERT_TRUE(cancelled.wait_blocking(5s));

  EXPECT_EQ(returned.outcome(), TaskOutcome::Returned);
  EXPECT_EQ(*returned.value(), 5);
  EXPECT_EQ(threw.outcome(), TaskOutcome::Threw);
  EXPECT_EQ(threw.error(), "bad job");
  EXPECT_EQ(cancelled.outcome(), TaskOutcome::Cancelled);
}

TEST(Task, AwaitWithADeadlineReportsWhetherTheTaskEnded) {
  Runtime rt;
  Notify go;
  auto worker = rt.spawn(go.wait());
  const auto before = run(rt, worker.wait_until(Clock::now() + 30ms));
  EXPECT_FALSE(before);
  go.notify_one();
  const auto after = run(rt, worker.wait_until(Clock::now() + 5s));
  EXPECT_TRUE(after);
}

TEST(Task, DroppingTheHandleDetachesTheTask) {
  Runtime rt;
  std::atomic<bool> ran_to_end{false};
  Notify go;
  {
    auto handle = rt.spawn([](Notify& go, std::atomic<bool>& ran_to_end) -> asio::awaitable<void> {
      co_await go.wait();
      ran_to_end = true;
    }(go, ran_to_end));
  }
  go.notify_one();
  for (int i = 0; i < 500 && !ran_to_end; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(ran_to_end);
}

TEST(Shutdown, StoppingTheRuntimeWithALiveSenderAndAParkedReceiverEnds) {
  // A worker that never ends holds the sender; its pump waits on the receiver.
  // Destroying the runtime destroys both coroutines, in either order; the
  // sender's wake-up must not run while the queue's mutex is held.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([done] {
    for (int round = 0; round < 20; ++round) {
      Runtime rt;
      auto [tx, rx] = make_unbounded<int>();
      rt.spawn([](UnboundedSender<int> tx) -> asio::awaitable<void> {
        co_await sleep_for(10s);
        tx.send(1);
      }(std::move(tx)));
      rt.spawn([](UnboundedReceiver<int> rx) -> asio::awaitable<void> {
        for (;;) {
          auto v = co_await rx.recv();
          if (!v) co_return;
        }
      }(std::move(rx)));
      std::this_thread::sleep_for(1ms);
    }
    *done = true;
  });
  for (int i = 0; i < 1000 && !*done; ++i) std::this_thread::sleep_for(10ms);
  if (!*done) {
    ADD_FAILURE() << "runtime shutdown hung";
    std::abort();
  }
  t.join();
}
