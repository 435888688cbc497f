// A store paired again under the same device id while its old worker is in
// the middle of a batch. The new worker waits for the store's lease until the
// old one has ended. The service refuses the old token from then on, so the
// old worker ends "unauthorized" once its acknowledgement is refused; that
// must not mark the new, healthy connection, whose worker reports its state
// only when it changes, and the job must not print a second time. The agent
// has no state directory here, so the store's journal is kept in memory.
// Real sockets, the real agent, a private spooler.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.hpp"
#include "tests/worker/worker_harness.hpp"

namespace {

using namespace worker_test;
using test_support::StoreJob;

const nlohmann::json online = nlohmann::json::parse(R"({"state":"online"})");

bool window_showed(const RecordingShell& shell, const std::string& state) {
  for (const auto& p : shell.payloads()) {
    if (nlohmann::json::parse(p)["shops"][0]["conn"]["state"] == state) return true;
  }
  return false;
}

TEST(WorkerReplace, OldWorkerRefusedAfterARepairLeavesTheNewConnectionOnline) {
  // The scheduler freezes once the old worker's printer report is in, so
  // that the old worker is certainly in the middle of handing the job over
  // (and the new one waits for the lease) when the test lets them go on.
  {
    Harness h;
    const std::string queue = queue_for_test();
    spooler().add_raw_queue(queue);
    h.store.enqueue(token, StoreJob{.id = "j1", .format = "raw", .printer = queue, .document = "label 1"});
    h.start();
    ASSERT_TRUE(h.store.wait_for_reports(1, 10s));
    spooler().pause();
    ASSERT_TRUE(eventually([&] { return h.store.downloads().size() == 1; }, 10s));
    auto old_worker = h.task();
    ASSERT_TRUE(old_worker);

    // Paired again: the same device id with a new token; the old one is refused.
    const std::string new_token = "cbd_test_token_2";
    ASSERT_TRUE(h.store.replace_token(token, new_token));
    // Stored under the pairing's full identity, as a new pairing stores it.
    ASSERT_TRUE(
        h.credentials.set(agent_core::token_key(agent_core::build::app_id, h.pairing()), new_token).has_value());
    h.start();
    auto new_worker = h.task();
    ASSERT_TRUE(new_worker);

    // The new worker waits for the lease the old one holds while it hands
    // the job over, so it neither polls nor prints meanwhile.
    const std::size_t polls_before = h.store.polls().size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(h.store.polls().size(), polls_before) << "the new worker polled while the old one printed";
    spooler().resume();

    // The old worker's acknowledgement is refused (the store does not record
    // requests with an unknown token); the new worker, which shares the
    // store's memory of finished jobs, sends it again with its own token.
    ASSERT_TRUE(old_worker->wait_blocking(15s));
    ASSERT_TRUE(h.store.wait_for_acks(1, 15s));
    const auto acks = h.store.acks();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].token, new_token);
    EXPECT_TRUE(acks[0].applied);
    EXPECT_GE(h.store.rejected(), 1u);
    EXPECT_FALSE(new_worker->finished());
    EXPECT_EQ(spooler().wait_for_jobs(queue, 1).size(), 1u);

    // The old worker's "unauthorized" is applied within moments of its end;
    // it must never reach the window.
    EXPECT_FALSE(eventually([&] { return window_showed(h.shell, "unauthorized"); }, 500ms));
    EXPECT_TRUE(eventually([&] { return h.conn() == online; }, 5s)) << h.ui_json();
    EXPECT_EQ(spooler().captured(queue).size(), 1u) << "the job printed twice";
    // The replaced worker was retired, so settling before an update waits for it.
    const auto retired = h.app->state.with_runtime([](agent_app::RuntimeState& rt) { return rt.retired_workers; });
    ASSERT_EQ(retired.size(), 1u);
    EXPECT_TRUE(retired[0].finished());
  }
}

}  // namespace

testing::Environment* const spooler_env = testing::AddGlobalTestEnvironment(new worker_test::SpoolerEnv);
