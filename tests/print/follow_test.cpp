// Following each label to the paper against a real, private CUPS spooler: the
// whole road (store, worker, hand-over, follower, snapshot, status text) with
// queues that are paused, run out of labels, have their jobs cancelled or
// vanish while our labels wait.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "app/cli/render.hpp"
#include "app/state/printer_health.hpp"
#include "tests/worker/worker_harness.hpp"

namespace {

using namespace worker_test;
using test_support::StoreJob;
namespace asio = boost::asio;

// The CUPS backend wrapped to count the looks the follower takes.
class CountingBackend final : public agent_core::PrintBackend {
 public:
  explicit CountingBackend(agent_core::SpoolerTimings timings) : m_inner(timings) {}
  asio::awaitable<std::expected<std::vector<agent_core::PrinterInfo>, agent_core::PrintError>> list_printers()
      const override {
    co_return co_await m_inner.list_printers();
  }
  asio::awaitable<agent_core::HandOverResult> hand_over(std::span<const std::uint8_t> document, std::string mime_type,
                                                        agent_core::PrintRequest request,
                                                        agent_core::HandOverHook hook) const override {
    co_return co_await m_inner.hand_over(document, std::move(mime_type), std::move(request), std::move(hook));
  }
  asio::awaitable<std::expected<agent_core::Settlement, agent_core::PrintError>> settle(
      agent_core::CreatedJob job) const override {
    co_return co_await m_inner.settle(std::move(job));
  }
  bool follows_jobs() const override { return true; }
  asio::awaitable<std::expected<agent_core::SpoolerView, agent_core::PrintError>> observe(
      std::vector<int> ids) const override {
    looks.fetch_add(1);
    co_return co_await m_inner.observe(std::move(ids));
  }

  mutable std::atomic<int> looks{0};

 private:
  agent_core::CupsBackend m_inner;
};

struct Alerts {
  std::mutex mutex;
  std::vector<agent_app::PrinterAlert> seen;

  std::vector<agent_app::PrinterAlert> get() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

// The product's timings but a faster look, so a test waits milliseconds.
HarnessOptions follow_options() {
  HarnessOptions o;
  o.timings.follow.poll_interval = 100ms;
  o.timings.follow.backoff_unit = 50ms;
  o.timings.follow.backoff_cap = 400ms;
  o.spooler_timings.listing_limit = 1000ms;
  o.spooler_timings.check_interval = 50ms;
  return o;
}

class FollowTest : public testing::Test {
 protected:
  void SetUp() override {
    backend = std::make_shared<CountingBackend>(options.spooler_timings);
    h = std::make_unique<Harness>(options);
    h->app->make_print_backend = [b = backend] { return b; };
    h->app->tell_alert = [this](const agent_app::PrinterAlert& a) {
      std::lock_guard lock(alerts.mutex);
      alerts.seen.push_back(a);
    };
  }

  // Starts the worker and waits for its first printer report.
  void start() {
    h->start();
    ASSERT_TRUE(h->store.wait_for_reports(1, 20s));
  }

  // Delivers one label for `queue` and waits until the store has its
  // acknowledgement: the spooler took it.
  void hand_over(const std::string& id, const std::string& queue) {
    const std::size_t before = h->store.acks().size();
    h->store.enqueue(
        token,
        StoreJob{
            .id = id, .format = "zpl", .order_name = "#" + id, .printer = queue, .document = "^XA^FD" + id + "^FS^XZ"});
    ASSERT_TRUE(h->store.wait_for_acks(before + 1, 20s));
  }

  // Starts the worker, pauses a queue of this test's own (cupsdisable) and
  // hands label `id` over into it, until the snapshot shows it waiting there.
  void hold_in_paused_queue(const std::string& id) {
    queue = queue_for_test();
    spooler().add_raw_queue(queue);
    ASSERT_NO_FATAL_FAILURE(start());
    spooler().run_tool({"cupsdisable", queue});
    ASSERT_NO_FATAL_FAILURE(hand_over(id, queue));
    ASSERT_TRUE(stage_becomes(id, "paused")) << h->ui_json();
  }

  nlohmann::json printer(const std::string& name) {
    const nlohmann::json ui = h->ui();
    for (const auto& p : ui["printers"]) {
      if (p["name"] == name) return p;
    }
    return nullptr;
  }

  // The stage of a job in the snapshot, within `limit`.
  bool stage_becomes(const std::string& id, const std::string& stage, std::chrono::milliseconds limit = 2s) {
    return eventually([&] { return h->log_entry(id)["stage"] == stage; }, limit);
  }

  HarnessOptions options = follow_options();
  std::string queue;  // the test's own queue
  std::shared_ptr<CountingBackend> backend;
  std::unique_ptr<Harness> h;
  Alerts alerts;
};

// A queue paused by the merchant (cupsdisable) holds the label: the window,
// `status` and the tray say so within 2 s, once as an alert, and the label
// turns "Printed" once the queue is enabled again.
TEST_F(FollowTest, PausedQueueShowsWaitingThenPrintedAfterEnable) {
  ASSERT_NO_FATAL_FAILURE(hold_in_paused_queue("p1"));
  const auto entry = h->log_entry("p1");
  EXPECT_EQ(entry["status"], "printed");  // what the store was told stays
  EXPECT_EQ(entry["stage_text"], "Waiting — printer paused");
  EXPECT_EQ(entry["printer"], queue);
  EXPECT_TRUE(entry["cups_job"].is_number_unsigned());

  ASSERT_TRUE(eventually([&] { return printer(queue)["waiting"] == 1; }, 2s)) << h->ui_json();
  const auto p = printer(queue);
  EXPECT_EQ(p["state"], "stopped");
  EXPECT_EQ(p["reasons"][0]["keyword"], "paused");
  EXPECT_EQ(p["reasons"][0]["blocks"], true);

  const agent_app::UiState ui = agent_app::snapshot(*h->app);
  const std::string status = agent_app::cli::status_text(ui, agent_app::cli::Style{});
  EXPECT_NE(status.find("Waiting — printer paused"), std::string::npos) << status;
  EXPECT_NE(status.find(queue + "  stopped: paused, 1 label waiting"), std::string::npos) << status;
  const auto tray = agent_app::tray_summary(ui);
  EXPECT_TRUE(tray.warning) << tray.tooltip;
  EXPECT_NE(tray.tooltip.find("Labels not printing on " + queue + ": paused"), std::string::npos) << tray.tooltip;

  ASSERT_TRUE(eventually([&] { return alerts.get().size() == 1; }, 2s));
  EXPECT_EQ(alerts.get()[0].kind, agent_app::PrinterAlert::Kind::stopped);
  EXPECT_EQ(alerts.get()[0].printer, queue);

  spooler().run_tool({"cupsenable", queue});
  ASSERT_TRUE(stage_becomes("p1", "printed", 10s)) << h->ui_json();
  EXPECT_EQ(h->log_entry("p1")["stage_text"], "Printed");
  EXPECT_EQ(spooler().wait_for_jobs(queue, 1).size(), 1u);
  ASSERT_TRUE(eventually([&] { return printer(queue)["waiting"] == 0 && printer(queue)["state"] != "stopped"; }, 2s))
      << h->ui_json();
  ASSERT_TRUE(eventually([&] { return alerts.get().size() == 2; }, 2s));
  EXPECT_EQ(alerts.get()[1].kind, agent_app::PrinterAlert::Kind::recovered);
  EXPECT_FALSE(agent_app::tray_summary(agent_app::snapshot(*h->app)).warning);
}

// A printer whose backend reports it is out of labels and gives up: the
// queue stops, and the label says why.
TEST_F(FollowTest, BackendOutOfLabelsStopsThePrinterWithThatReason) {
  queue = queue_for_test();
  const auto backend_path = spooler().root() / "bin/backend/emptyroll";
  {
    std::ofstream out(backend_path);
    // Without arguments a backend lists its devices: none here.
    out << "#!/bin/sh\n[ $# -eq 0 ] && exit 0\ncat >/dev/null\necho 'STATE: +media-empty' >&2\n"
           "echo 'ERROR: out of labels' >&2\nexit 1\n";
  }
  ASSERT_EQ(::chmod(backend_path.c_str(), 0700), 0);
  spooler().run_tool({"lpadmin", "-p", queue, "-E", "-v", "emptyroll:/roll"});
  ASSERT_NO_FATAL_FAILURE(start());

  ASSERT_NO_FATAL_FAILURE(hand_over("m1", queue));
  ASSERT_TRUE(stage_becomes("m1", "out_of_labels", 10s)) << h->ui_json();
  EXPECT_EQ(h->log_entry("m1")["stage_text"], "Stopped — out of labels");
  // The scheduler may keep the queue running to try the label again; either
  // way the printer shows out of labels, as a reason that keeps labels back.
  const auto reasons = printer(queue)["reasons"];
  bool out_of_labels = false;
  for (const auto& r : reasons) out_of_labels = out_of_labels || (r["text"] == "out of labels" && r["blocks"] == true);
  EXPECT_TRUE(out_of_labels) << reasons.dump();
  ASSERT_TRUE(eventually([&] { return !alerts.get().empty(); }, 2s));
  EXPECT_NE(alerts.get()[0].text.find("out of labels"), std::string::npos) << alerts.get()[0].text;
  // The store heard "printed" when the spooler took the label, and nothing
  // since.
  EXPECT_EQ(h->store.acks().size(), 1u);
}

// A label cancelled in the print queue by someone else says so; the queue
// it waited in counts it no longer.
TEST_F(FollowTest, JobCancelledInTheQueue) {
  ASSERT_NO_FATAL_FAILURE(hold_in_paused_queue("c1"));

  const auto cups_job = h->log_entry("c1")["cups_job"].get<std::uint64_t>();
  spooler().run_tool({"cancel", queue + "-" + std::to_string(cups_job)});
  ASSERT_TRUE(stage_becomes("c1", "cancelled")) << h->ui_json();
  EXPECT_EQ(h->log_entry("c1")["stage_text"], "Cancelled in the print queue");
  ASSERT_TRUE(eventually([&] { return printer(queue)["waiting"] == 0; }, 2s)) << h->ui_json();
  spooler().run_tool({"cupsenable", queue});
}

// A queue deleted while our labels wait in it: the labels end (they never
// print), the printer leaves the list, and nothing is counted as waiting.
TEST_F(FollowTest, QueueDeletedWhileLabelsWait) {
  ASSERT_NO_FATAL_FAILURE(hold_in_paused_queue("d1"));
  ASSERT_NO_FATAL_FAILURE(hand_over("d2", queue));
  ASSERT_TRUE(stage_becomes("d2", "paused")) << h->ui_json();
  ASSERT_TRUE(eventually([&] { return printer(queue)["waiting"] == 2; }, 2s)) << h->ui_json();

  spooler().run_tool({"lpadmin", "-x", queue});
  for (const std::string id : {"d1", "d2"}) {
    ASSERT_TRUE(eventually(
        [&] {
          const auto stage = h->log_entry(id)["stage"];
          return stage == "cancelled" || stage == "gone" || stage == "failed";
        },
        2s))
        << h->ui_json();
  }
  ASSERT_TRUE(eventually([&] { return printer(queue).is_null(); }, 2s)) << h->ui_json();
  EXPECT_TRUE(spooler().captured(queue).empty());
}

// While no label of ours is in a queue the follower asks the scheduler
// nothing at all; it looks only while one is, and stops once it is out.
TEST_F(FollowTest, NoRequestWhileNoJobIsFollowed) {
  queue = queue_for_test();
  spooler().add_raw_queue(queue);
  ASSERT_NO_FATAL_FAILURE(start());
  std::this_thread::sleep_for(options.timings.follow.poll_interval * 4);
  EXPECT_EQ(backend->looks.load(), 0);

  ASSERT_NO_FATAL_FAILURE(hand_over("n1", queue));
  ASSERT_TRUE(stage_becomes("n1", "printed", 10s)) << h->ui_json();
  const int looks = backend->looks.load();
  EXPECT_GE(looks, 1);
  std::this_thread::sleep_for(options.timings.follow.poll_interval * 4);
  EXPECT_EQ(backend->looks.load(), looks);
}

// At shutdown the follow loop is ended and awaited like a worker (parked on
// the follower's wake-up it would outlive the runtime); while it is stopped
// nothing is looked at, and the next worker started takes up the labels it
// followed.
TEST_F(FollowTest, StoppedFollowLoopEndsAndTheNextWorkerTakesItUp) {
  ASSERT_NO_FATAL_FAILURE(hold_in_paused_queue("w1"));

  const auto loop = agent_app::stop_follow_loop(*h->app);
  ASSERT_TRUE(loop.valid());
  ASSERT_TRUE(loop.wait_blocking(5s));
  const int looks = backend->looks.load();
  spooler().run_tool({"cupsenable", queue});
  std::this_thread::sleep_for(options.timings.follow.poll_interval * 4);
  EXPECT_EQ(backend->looks.load(), looks) << "the follower looked after its loop was stopped";
  EXPECT_EQ(h->log_entry("w1")["stage"], "paused");

  h->start();
  ASSERT_TRUE(stage_becomes("w1", "printed", 10s)) << h->ui_json();
}

// A frozen scheduler holds the follower's look only until its deadline;
// once it answers again the label is followed to its end.
TEST_F(FollowTest, FrozenSchedulerDelaysFollowingOnly) {
  ASSERT_NO_FATAL_FAILURE(hold_in_paused_queue("f1"));

  const int before = backend->looks.load();
  spooler().pause();
  // The looks go on, each cut short by the listing deadline, with the
  // back-off in between: the follower never hangs on the frozen scheduler.
  const bool went_on = eventually([&] { return backend->looks.load() >= before + 2; }, 5s);
  spooler().resume();
  EXPECT_TRUE(went_on);
  EXPECT_EQ(h->log_entry("f1")["stage"], "paused");
  spooler().run_tool({"cupsenable", queue});
  ASSERT_TRUE(stage_becomes("f1", "printed", 10s)) << h->ui_json();
}

// Finished jobs are kept so the follower can tell how they ended.
struct HistorySpoolerEnv : worker_test::SpoolerEnv {
  void SetUp() override {
    test_support::CupsSpoolerOptions o;
    o.preserve_history = true;
    spooler = std::make_unique<test_support::CupsSpooler>(o);
  }
};
testing::Environment* const spooler_env = testing::AddGlobalTestEnvironment(new HistorySpoolerEnv);

}  // namespace
