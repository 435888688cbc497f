// A store worker's connection life: the printer report before the first poll,
// back-off after failed polls, token rejection, stopping, starting without a
// token or while suspended, and hostile store answers. Real sockets, the real
// agent, a private spooler.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "tests/worker/worker_harness.hpp"

namespace {

using namespace worker_test;
using test_support::Endpoint;
using test_support::Fault;
using test_support::StoreJob;

const nlohmann::json online = nlohmann::json::parse(R"({"state":"online"})");
const nlohmann::json unauthorized = nlohmann::json::parse(R"({"state":"unauthorized"})");

// The store's connection states as the window saw them, repeats folded.
std::vector<nlohmann::json> conn_history(const RecordingShell& shell) {
  std::vector<nlohmann::json> out;
  for (const auto& p : shell.payloads()) {
    auto conn = nlohmann::json::parse(p)["shops"][0]["conn"];
    if (out.empty() || out.back() != conn) out.push_back(conn);
  }
  return out;
}

std::vector<test_support::SimRequest> polls_seen(Harness& h) {
  return h.store.sim().requests_to("GET", "/companion/agent/jobs.json");
}

bool task_ends(Harness& h, agent_core::Task<void> task, std::chrono::milliseconds within = 3s) {
  (void)h;
  return task.wait_blocking(within);
}

TEST(WorkerConn, PrinterReportComesBeforeTheFirstPollAndItsAnswerReachesTheWindow) {
  Harness h;
  const std::string queue = queue_for_test();
  spooler().add_raw_queue(queue);
  spooler().set_default(queue);
  h.start();
  ASSERT_TRUE(h.store.wait_for_polls(1, 10s));
  auto requests = h.store.sim().requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/companion/agent/printers.json");
  EXPECT_EQ(requests[1].path, "/companion/agent/jobs.json");
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + token);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");

  auto report = nlohmann::json::parse(h.store.reports().at(0).body);
  EXPECT_EQ(report["platform"], "linux");
  EXPECT_EQ(report["version"], "1.1.1");
  EXPECT_TRUE(report["printers"].is_array());
  const auto listed = report["printers"];
  const auto ours = std::find_if(listed.begin(), listed.end(), [&](auto& p) { return p["name"] == queue; });
  ASSERT_NE(ours, listed.end()) << report.dump();
  EXPECT_EQ(*ours, nlohmann::json::parse(R"({"driver":null,"is_default":true,"name":")" + queue + R"("})"));
  // The store answered {"default_printer":null}: the window shows none, and
  // the printer list is the one reported (in the window's key order). The
  // store took the report, so it shows online without waiting for the
  // long poll to end.
  ASSERT_TRUE(eventually([&] { return h.ui()["printers"].size() == listed.size(); }));
  auto ui = h.ui();
  EXPECT_TRUE(ui["shops"][0]["server_default"].is_null());
  EXPECT_EQ(ui["shops"][0]["conn"], online);
  EXPECT_NE(h.ui_json().find(
                R"({"name":")" + queue +
                R"(","driver":null,"is_default":true,"state":"idle","accepting":true,"reasons":[],"waiting":0})"),
            std::string::npos);
}

TEST(WorkerConn, ReportAnsweredWith401EndsTheWorkerUnauthorized) {
  Harness h;
  h.store.inject(Endpoint::Report, Fault::unauthorized());
  h.start();
  auto task = h.task();
  ASSERT_TRUE(task);
  ASSERT_TRUE(task_ends(h, *task));
  ASSERT_TRUE(eventually([&] { return h.conn() == unauthorized; }));
  EXPECT_TRUE(polls_seen(h).empty());
  EXPECT_EQ(h.store.sim().requests().size(), 1u);
}

TEST(WorkerConn, FailedPollsGoOfflineOnceWithTheFirstErrorAndBackOffDoubling) {
  Harness h;  // back-off unit 50 ms
  h.store.inject(Endpoint::Poll, Fault{Fault::Kind::Status, 503, R"({"error":"first outage"})"});
  h.store.inject(Endpoint::Poll, Fault{Fault::Kind::Status, 502, R"({"error":"second outage"})"});
  h.store.inject(Endpoint::Poll, Fault{Fault::Kind::Status, 500, R"({"error":"third outage"})"});
  // Then an immediate, empty answer (an idle poll would be held for seconds).
  h.store.inject(Endpoint::Poll, Fault{Fault::Kind::Status, 200, R"({"jobs":[]})"});
  h.start();
  ASSERT_TRUE(h.store.wait_for_polls(4, 10s));
  ASSERT_TRUE(eventually([&] { return h.conn() == online; }));

  const auto polls = h.store.polls();
  const auto gap = [&](std::size_t i) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(polls[i + 1].received - polls[i].received);
  };
  // 1, 2 and 4 units; the upper margin only has to tell the steps apart from
  // the next doubling.
  for (std::size_t i = 0; i < 3; ++i) {
    const auto expected = 50ms * (1 << i);
    SCOPED_TRACE("gap " + std::to_string(i) + ": " + std::to_string(gap(i).count()) + " ms");
    EXPECT_GE(gap(i), expected);
    EXPECT_LT(gap(i), expected + 45ms + 150ms);
  }
  // Online once the printer report was taken, then offline with the first
  // failure's text, then online again.
  const std::vector<nlohmann::json> expected_history = {
      nlohmann::json::parse(R"({"state":"connecting"})"),
      online,
      nlohmann::json::parse(R"({"state":"offline","error":"first outage"})"),
      online,
  };
  EXPECT_EQ(conn_history(h.shell), expected_history);
}

TEST(WorkerConn, PollAnsweredWith401EndsTheWorkerAndNothingMoreReachesTheStore) {
  Harness h;
  h.store.inject(Endpoint::Poll, Fault::unauthorized());
  h.start();
  auto task = h.task();
  ASSERT_TRUE(task);
  ASSERT_TRUE(task_ends(h, *task));
  ASSERT_TRUE(eventually([&] { return h.conn() == unauthorized; }));
  const auto seen = h.store.sim().requests().size();
  EXPECT_EQ(seen, 2u);                 // the report and the one poll
  std::this_thread::sleep_for(300ms);  // several back-off units: nothing may follow
  EXPECT_EQ(h.store.sim().requests().size(), seen);
}

TEST(WorkerConn, AcknowledgementAnswered401EndsTheWorkerBeforeTheRestOfTheBatchPrints) {
  Harness h;
  const std::string queue = queue_for_test();
  spooler().add_raw_queue(queue);
  enqueue_raw_jobs(h.store, "r", queue, "revoked");
  h.store.inject(Endpoint::Ack, Fault::unauthorized());
  h.start();
  auto task = h.task();
  ASSERT_TRUE(task);
  ASSERT_TRUE(task_ends(h, *task));
  ASSERT_TRUE(eventually([&] { return h.conn() == unauthorized; }));
  // The first label printed before the store refused its acknowledgement;
  // the other two stay with the store for the next pairing.
  EXPECT_EQ(spooler().wait_for_jobs(queue, 1).size(), 1u);
  EXPECT_EQ(h.store.acks().size(), 1u);
  EXPECT_EQ(h.store.queued(token), 3u);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(spooler().captured(queue).size(), 1u);
  EXPECT_EQ(h.store.polls().size(), 1u);
}

TEST(WorkerConn, StopDuringTheLongPollEndsTheWorkerAtOnce) {
  Harness h;
  h.start();
  ASSERT_TRUE(h.store.wait_for_polls(1, 10s));
  auto task = h.task();
  ASSERT_TRUE(task);
  const auto before = std::chrono::steady_clock::now();
  agent_app::stop_worker(*h.app, device_id);
  ASSERT_TRUE(task->wait_blocking(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  // The held poll was abandoned: the store sees the client leave.
  EXPECT_TRUE(h.store.sim().wait_for_client_closes(1, 5s));
  auto retired = h.app->state.with_runtime([](agent_app::RuntimeState& rt) { return rt.retired_workers.size(); });
  EXPECT_EQ(retired, 1u);
}

TEST(WorkerConn, StopDuringABatchTakesEffectAfterTheBatch) {
  // A frozen scheduler makes "during the batch" certain: the scheduler
  // freezes once the printer report is in, so a hand-over of the batch
  // waits until it is let go.
  Harness h;
  const std::string queue = queue_for_test();
  spooler().add_raw_queue(queue);
  enqueue_raw_jobs(h.store, "b", queue, "batch");
  h.start();
  ASSERT_TRUE(h.store.wait_for_reports(1, 10s));
  spooler().pause();
  ASSERT_TRUE(eventually(
      [&] {
        for (const char* id : {"b0", "b1", "b2"}) {
          if (h.log_entry(id)["status"] == "printing") return true;
        }
        return false;
      },
      10s));
  auto task = h.task();
  ASSERT_TRUE(task);
  agent_app::stop_worker(*h.app, device_id);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(task->finished());
  spooler().resume();
  ASSERT_TRUE(task->wait_blocking(30s));
  // The whole batch was printed and acknowledged, and nothing was polled after.
  EXPECT_EQ(h.store.acks().size(), 3u);
  EXPECT_EQ(spooler().wait_for_jobs(queue, 3).size(), 3u);
  EXPECT_EQ(h.store.polls().size(), 1u);
}

TEST(WorkerConn, StartWithoutATokenShowsTheStoreOfflineAndStartsNothing) {
  HarnessOptions options;
  options.store_token = false;
  Harness h(options);
  h.start();
  const auto expected = nlohmann::json::parse(
      R"({"state":"offline","error":"device token missing: disconnect this store and pair it again"})");
  // The token is read off the calling thread, on the credential store's own.
  ASSERT_TRUE(eventually([&] { return h.conn() == expected; }, 5s));
  auto task = h.task();
  EXPECT_TRUE(!task || task->wait_blocking(5s)) << "nothing keeps running";
  // The change was pushed to the window (the push follows the state change
  // on the event pump, so it may come a moment later).
  EXPECT_TRUE(eventually(
      [&] {
        const auto payloads = h.shell.payloads();
        return !payloads.empty() && nlohmann::json::parse(payloads.back())["shops"][0]["conn"] == expected;
      },
      5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(h.store.sim().requests().empty());
}

TEST(WorkerConn, StartWhileSuspendedStopsTheRunningWorkerAndStartsNothing) {
  Harness h;
  h.start();
  ASSERT_TRUE(h.store.wait_for_polls(1, 10s));
  auto first = h.task();
  ASSERT_TRUE(first);
  h.app->state.with_runtime([](agent_app::RuntimeState& rt) { rt.workers_suspended = true; });
  h.start();
  ASSERT_TRUE(first->wait_blocking(2s));
  EXPECT_FALSE(h.task());
  const auto seen = h.store.sim().requests().size();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(h.store.sim().requests().size(), seen);
}

// A poll answer body shared by the hostile cases: real-looking jobs that must
// never print because the answer as a whole is bad.
std::string jobs_json(int count, const std::string& queue, const std::string& last = "") {
  std::string s = R"({"jobs":[)";
  for (int i = 0; i < count; ++i) {
    if (i > 0) s += ',';
    s += test_support::job_entry_json(
        StoreJob{.id = "m" + std::to_string(i), .format = "raw", .printer = queue, .document = "x"});
  }
  if (!last.empty()) s += (count > 0 ? "," : "") + last;
  return s + "]}";
}

TEST(WorkerConn, HostileAnswersNeverCrashTheAgentNorPrintAPartialBatch) {
  HarnessOptions options;
  options.timings.worker_backoff_cap = 200ms;
  Harness h(options);
  const std::string queue = queue_for_test();
  spooler().add_raw_queue(queue);
  const std::string job = test_support::job_entry_json(StoreJob{.id = "m0", .format = "raw", .printer = queue});
  std::string huge = jobs_json(1, queue);
  huge.pop_back();
  huge += R"(,"pad":")" + std::string(24u << 20, 'p');  // 24 MB that never ends

  struct Case {
    const char* name;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"huge and unterminated", huge},
      {"nested 100000 deep", R"({"jobs":[)" + job + "," + std::string(100000, '[') + std::string(100000, ']') + "]}"},
      {"duplicate key", jobs_json(1, queue, R"({"id":"d","id":"e","type":"label","format":"raw","url":"/docs/d"})")},
      {"copies as a string",
       jobs_json(1, queue, R"({"id":"t","type":"label","format":"raw","url":"/x","copies":"2"})")},
      {"negative copies", jobs_json(2, queue, R"({"id":"n","type":"label","format":"raw","url":"/x","copies":-1})")},
      {"invalid UTF-8", jobs_json(1, queue,
                                  "{\"id\":\"u\",\"type\":\"label\",\"format\":\"raw\",\"url\":\"/x\","
                                  "\"order_name\":\"\xff\xfe\"}")},
      {"10000 jobs, the last one bad", jobs_json(9999, queue, R"({"id":"z","type":"label","format":"raw"})")},
      {"not JSON", "<html>502 Bad Gateway</html>"},
      {"no jobs key", "{}"},
  };
  for (const auto& c : cases) h.store.inject(Endpoint::Poll, Fault::malformed(c.body));
  h.store.inject(Endpoint::Poll, Fault{Fault::Kind::Status, 200, R"({"jobs":[]})"});
  h.start();
  // Generous: decoding the big answers takes seconds in sanitizer builds.
  ASSERT_TRUE(h.store.wait_for_polls(cases.size() + 1, 150s));
  ASSERT_TRUE(eventually([&] { return h.conn() == online; }));

  auto polls = h.store.polls();
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_TRUE(polls[i].faulted) << cases[i].name;
  EXPECT_TRUE(h.store.acks().empty());
  EXPECT_TRUE(h.store.downloads().empty());
  EXPECT_TRUE(spooler().captured(queue).empty());
  EXPECT_TRUE(h.ui()["log"].empty());
  // Online after the printer report, offline through the whole run of bad
  // answers (one state, the first error's text), online again.
  auto history = conn_history(h.shell);
  ASSERT_EQ(history.size(), 4u) << nlohmann::json(history).dump();
  EXPECT_EQ(history[2]["state"], "offline");
  const std::string first_error = history[2]["error"];
  // The 24 MB answer is refused at the size limit for store answers before
  // any of it is decoded or held.
  EXPECT_EQ(first_error, "invalid server response: answer larger than the 8 MiB limit");
  // Neither a decoder's quote of where it stopped nor anything else of a
  // hostile answer may make the offline text shown in every snapshot large.
  EXPECT_LT(first_error.size(), 1000u);
  EXPECT_LT(h.ui_json().size(), 10000u);

  // The agent is still serving the store.
  h.store.enqueue(token, StoreJob{.id = "after", .format = "raw", .printer = queue, .document = "still alive"});
  ASSERT_TRUE(h.store.wait_for_acks(1, 20s));
  EXPECT_EQ(spooler().wait_for_jobs(queue, 1)[0].data, "still alive");
}

TEST(WorkerConn, StoreHoldingThePollForeverIsCutByTheStoreTimeout) {
  HarnessOptions options;
  options.timings.api.store = 700ms;
  Harness h(options);
  h.store.inject(Endpoint::Poll, Fault::hold_forever());
  h.start();
  ASSERT_TRUE(eventually([&] { return h.conn()["state"] == "offline"; }, 5s));
  const std::string error = h.conn()["error"];
  EXPECT_TRUE(error.starts_with("network error: ")) << error;
  EXPECT_NE(error.find("timed out"), std::string::npos) << error;
  // The connection was closed and the worker polls again after its back-off.
  EXPECT_TRUE(h.store.sim().wait_for_client_closes(1, 5s));
  EXPECT_TRUE(h.store.wait_for_polls(2, 5s));
  auto task = h.task();
  ASSERT_TRUE(task);
  EXPECT_FALSE(task->finished());
}

}  // namespace

testing::Environment* const spooler_env = testing::AddGlobalTestEnvironment(new worker_test::SpoolerEnv);
