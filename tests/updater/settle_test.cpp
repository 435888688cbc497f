// Waiting for store workers before an install, with real workers: the App's
// start_worker, the worker task long-polling a fake store over HTTPS, and an
// lp that holds its print until the test lets it go.

#include <gtest/gtest.h>

#include "tests/updater/updater_harness.hpp"

namespace updater_test {
namespace {

test_support::StoreJob slow_job(const std::string& id) {
  test_support::StoreJob job;
  job.id = id;
  job.format = "zpl";
  job.printer = "Slow";
  job.document = "^XA^FO50,50^FD" + id + "^FS^XZ";
  return job;
}

TEST(SettleWorkers, WorkerIdleInItsLongPollEndsAtOnceAndTheInstallFollows) {
  Harness h;  // polls wait 20 s
  h.start_workers();
  ASSERT_TRUE(h.store.wait_for_polls(1, 20s));
  const auto worker = h.worker_task(first_store.device_id);
  ASSERT_TRUE(worker);
  const fs::path release = h.make_release_dir();
  h.publish("1.2.0", test_support::release_archive(release, "1.2.0"));

  const auto start = std::chrono::steady_clock::now();
  h.check(true);
  // Far sooner than the 20 s the held poll would have lasted.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(worker->finished());
  EXPECT_EQ(h.shell.restarts(), 1);
  EXPECT_EQ(test_support::tree_listing(h.program_dir), test_support::tree_listing(release));
  EXPECT_FALSE(h.worker_task(first_store.device_id));
  EXPECT_TRUE(h.suspended());
  EXPECT_EQ(h.retired(), 0u);
}

TEST(SettleWorkers, UnpairedAgentInstallsWithoutWaiting) {
  Harness h({.paired = {}});
  h.app->state.with_config([&](agent_core::Config& c) {
    // The feed server only: a pairing whose token is unknown has no worker.
    c.pairings.push_back(h.pairing(first_store));
  });
  h.publish("1.2.0", h.release_archive());
  h.check(false);
  EXPECT_EQ(h.shell.restarts(), 1);
}

TEST(SettleWorkers, WorkerPrintingABatchIsWaitedForUntilItsLastAcknowledgement) {
  Harness h;
  h.start_workers();
  ASSERT_TRUE(h.store.enqueue(first_store.token, slow_job("j1")));
  ASSERT_TRUE(h.store.enqueue(first_store.token, slow_job("j2")));
  ASSERT_TRUE(eventually([] { return slow_prints_started() >= 1; }));
  h.publish("1.2.0", h.release_archive());

  auto task = h.runtime.spawn(agent_app::updater::run_update_check(*h.app, false, h.settings));
  ASSERT_TRUE(eventually([&] { return h.update_now() == status("installing", "1.2.0"); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(h.shell.restarts(), 0);
  EXPECT_EQ(h.store.acks().size(), 0u);

  // Both jobs finish (the batch is not cut by the stop), then the install runs.
  std::size_t acks_at_restart = 0;
  h.shell.on_restart([&] { acks_at_restart = h.store.acks().size(); });
  release_slow_prints();
  ASSERT_TRUE(task.wait_blocking(30s));
  EXPECT_EQ(h.shell.restarts(), 1);
  EXPECT_EQ(acks_at_restart, 2u);
  EXPECT_EQ(slow_prints_started(), 2u);
}

TEST(SettleWorkers, WorkerOutlastingTheDeadlinePostponesAndFreshWorkersStart) {
  HarnessOptions o;
  o.timings.updater.settle_deadline = 1s;
  Harness h(o);
  h.start_workers();
  ASSERT_TRUE(h.store.enqueue(first_store.token, slow_job("stuck")));
  ASSERT_TRUE(eventually([] { return slow_prints_started() >= 1; }));
  const auto old_worker = h.worker_task(first_store.device_id);
  ASSERT_TRUE(old_worker);
  const auto before = test_support::tree_listing(h.program_dir);
  h.publish("1.2.0", h.release_archive());
  const std::size_t polls_before = h.polls_from(first_store.token);

  h.check(false);

  const std::string postponed = "a print job is still running \u2014 update postponed";
  EXPECT_EQ(h.update_now(), status("error", "1.2.0", postponed));
  EXPECT_TRUE(log_has("warning: worker did not settle within 1s; postponing update to v1.2.0"));
  EXPECT_EQ(h.shell.restarts(), 0);
  EXPECT_EQ(test_support::tree_listing(h.program_dir), before);
  EXPECT_FALSE(h.suspended());
  // The busy worker waits in retired_workers for the next attempt; a fresh one serves the store.
  EXPECT_EQ(h.retired(), 1u);
  const auto fresh = h.worker_task(first_store.device_id);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(old_worker->finished());
  // The fresh worker waits for the store's journal lease while the old one
  // still holds its job, so the two never hand over the same job.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(h.polls_from(first_store.token), polls_before);

  // The held print still completes and is acknowledged; then the fresh
  // worker serves the store.
  release_slow_prints();
  EXPECT_TRUE(h.store.wait_for_acks(1, 20s));
  EXPECT_TRUE(old_worker->wait_blocking(20s));
  EXPECT_TRUE(eventually([&] { return h.polls_from(first_store.token) > polls_before; }));
}

TEST(SettleWorkers, InstallFailureResumesTheWorkers) {
  Harness h;
  h.start_workers();
  ASSERT_TRUE(h.store.wait_for_polls(1, 20s));
  using K = test_support::TarEntry::Kind;
  h.publish("1.2.0", test_support::make_tar_gz(
                         test_support::release_entries("1.2.0", {{"readme.txt", K::file, "no program here", 0644}})));

  h.check(false);

  const std::string text = "the update archive does not contain the executable crateblossom-print";
  EXPECT_EQ(h.update_now(), status("error", "1.2.0", "install failed: " + text));
  EXPECT_TRUE(log_has("error: update install failed: " + text));
  EXPECT_FALSE(h.suspended());
  ASSERT_TRUE(h.worker_task(first_store.device_id));
  // The fresh worker prints again.
  release_slow_prints();
  ASSERT_TRUE(h.store.enqueue(first_store.token, slow_job("after")));
  EXPECT_TRUE(h.store.wait_for_acks(1, 20s));
}

TEST(SettleWorkers, StorePairedDuringTheWaitGetsNoWorkerUntilResume) {
  HarnessOptions o;
  o.timings.updater.settle_deadline = 2s;
  Harness h(o);
  h.store.add_device(second_store.token, second_store.device_id, "Slow");
  (void)h.credentials.set(agent_core::build::app_id, second_store.device_id, second_store.token);
  h.start_workers();
  ASSERT_TRUE(h.store.enqueue(first_store.token, slow_job("busy")));
  ASSERT_TRUE(eventually([] { return slow_prints_started() >= 1; }));
  h.publish("1.2.0", h.release_archive());

  auto task = h.runtime.spawn(agent_app::updater::run_update_check(*h.app, false, h.settings));
  // "installing" is shown just before the workers are suspended and stopped.
  ASSERT_TRUE(eventually([&] { return h.update_now() == status("installing", "1.2.0") && h.suspended(); }));
  // A pairing lands while the updater waits.
  h.app->state.with_config([&](agent_core::Config& c) { c.pairings.push_back(h.pairing(second_store)); });
  agent_app::start_worker(*h.app, h.pairing(second_store));
  EXPECT_FALSE(h.worker_task(second_store.device_id));
  EXPECT_EQ(h.polls_from(second_store.token), 0u);

  ASSERT_TRUE(task.wait_blocking(30s));
  EXPECT_EQ(h.update_now()["state"], "error");
  // Resumed: every configured store, the new one included, has a worker.
  EXPECT_TRUE(h.worker_task(first_store.device_id));
  EXPECT_TRUE(h.worker_task(second_store.device_id));
  EXPECT_TRUE(eventually([&] { return h.polls_from(second_store.token) >= 1; }));
}

// A retired task that ends by throwing.
boost::asio::awaitable<void> throws_after(std::chrono::milliseconds d) {
  co_await agent_core::sleep_for(d);
  throw std::runtime_error("worker blew up");
}

boost::asio::awaitable<void> never_ends() {
  for (;;) co_await agent_core::sleep_for(std::chrono::hours(1));
}

TEST(SettleWorkers, WorkerThatThrewCountsAsSettled) {
  Harness h({.paired = {}});
  auto thrower = h.runtime.spawn(throws_after(100ms));
  h.app->state.with_runtime([&](agent_app::RuntimeState& rt) { rt.retired_workers.push_back(thrower); });
  auto settle = h.runtime.spawn(agent_app::updater::settle_workers(*h.app, agent_core::Clock::now() + 10s));
  ASSERT_TRUE(settle.wait_blocking(10s));
  ASSERT_TRUE(settle.value());
  EXPECT_TRUE(settle.value()->settled);
  EXPECT_EQ(thrower.outcome(), agent_core::TaskOutcome::Threw);
  EXPECT_TRUE(h.suspended());
}

TEST(SettleWorkers, DeadlineHandsBackEveryOutstandingTask) {
  Harness h({.paired = {}});
  auto done = h.runtime.spawn(throws_after(1ms));
  auto stuck1 = h.runtime.spawn(never_ends());
  auto stuck2 = h.runtime.spawn(never_ends());
  h.app->state.with_runtime([&](agent_app::RuntimeState& rt) { rt.retired_workers = {stuck1, done, stuck2}; });
  auto settle = h.runtime.spawn(agent_app::updater::settle_workers(*h.app, agent_core::Clock::now() + 300ms));
  ASSERT_TRUE(settle.wait_blocking(10s));
  ASSERT_TRUE(settle.value());
  EXPECT_FALSE(settle.value()->settled);
  // Waited last first: stuck2 timed out and was put back at the end; done and stuck1 were never reached.
  ASSERT_EQ(settle.value()->outstanding.size(), 3u);
  EXPECT_EQ(h.retired(), 0u);
  stuck1.cancel();
  stuck2.cancel();
}

}  // namespace
}  // namespace updater_test

testing::Environment* const updater_env = testing::AddGlobalTestEnvironment(new updater_test::UpdaterEnv);
