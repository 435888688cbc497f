// The store worker against a spooler that stops, restarts or hangs: a job that
// arrives while the print system is unreachable waits and prints once, never
// fails. Each test runs its own private spooler, since it stops it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/worker/worker_harness.hpp"

namespace {

using namespace worker_test;
using test_support::StoreJob;

constexpr std::string_view printed_ack = R"({"error":null,"error_code":null,"status":"printed"})";
constexpr const char* waiting_text = "Waiting for the print system…";

std::vector<test_support::AckRecord> acks_of(const test_support::JobStore& store, const std::string& id) {
  std::vector<test_support::AckRecord> out;
  for (auto& a : store.acks()) {
    if (a.job_id == id) out.push_back(a);
  }
  return out;
}

TEST(PrintSystemDown, JobWaitsForTheSchedulerThenPrintsOnceAndIsAckedPrinted) {
  test_support::CupsSpooler spooler;
  spooler.add_raw_queue("Label");
  Harness h;
  h.start();
  ASSERT_TRUE(h.store.wait_for_reports(1, 20s));

  spooler.stop();
  h.store.enqueue(token, StoreJob{.id = "j1", .format = "zpl", .order_name = "#2001", .printer = "Label",
                                  .document = "^XA^FDwhile down^FS^XZ"});
  // The window shows the job waiting, and the store hears nothing of it.
  ASSERT_TRUE(eventually([&] {
    const auto e = h.log_entry("j1");
    return !e.is_null() && e["status"] == "printing" && e["error"] == waiting_text;
  })) << h.ui_json();
  // A few retries (50 ms, 100 ms, 200 ms ... with these timings) go by down.
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(acks_of(h.store, "j1").empty());
  EXPECT_EQ(h.log_entry("j1")["status"], "printing");

  spooler.start();
  ASSERT_TRUE(h.store.wait_for_acks(1, 20s));
  const auto jobs = spooler.wait_for_jobs("Label", 1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].data, "^XA^FDwhile down^FS^XZ");
  EXPECT_EQ(jobs[0].title, "Crateblossom #2001");
  ASSERT_TRUE(eventually([&] { return h.log_entry("j1")["status"] == "printed"; })) << h.ui_json();
  EXPECT_TRUE(h.log_entry("j1")["error"].is_null());

  // A queue that really does not exist on the running scheduler still fails
  // at once as printer_not_found.
  h.store.enqueue(token, StoreJob{.id = "j2", .format = "zpl", .printer = "No_Such_Queue", .document = "^XA^XZ"});
  ASSERT_TRUE(h.store.wait_for_acks(2, 20s));
  const auto missing = acks_of(h.store, "j2");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(missing[0].body),
            nlohmann::json::parse(R"({"error":"printer not found: No_Such_Queue",)"
                                  R"("error_code":"printer_not_found","status":"error"})"));

  // Printed exactly once, acknowledged exactly once.
  const auto first = acks_of(h.store, "j1");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].body, printed_ack);
  EXPECT_EQ(spooler.captured("Label").size(), 1u);
}

TEST(PrintSystemDown, StopWhileWaitingLeavesTheJobUnacknowledgedForTheStore) {
  test_support::CupsSpooler spooler;
  spooler.add_raw_queue("Label");
  Harness h;
  h.start();
  ASSERT_TRUE(h.store.wait_for_reports(1, 20s));
  spooler.stop();
  h.store.enqueue(token, StoreJob{.id = "j1", .format = "zpl", .printer = "Label", .document = "^XA^XZ"});
  ASSERT_TRUE(eventually([&] { return h.log_entry("j1")["error"] == waiting_text; })) << h.ui_json();

  auto task = h.task();
  ASSERT_TRUE(task);
  agent_app::stop_worker(*h.app, device_id);
  EXPECT_TRUE(task->wait_blocking(5s)) << "the worker did not end while waiting for the print system";
  EXPECT_TRUE(acks_of(h.store, "j1").empty());
  EXPECT_TRUE(spooler.captured("Label").empty());
}

}  // namespace
