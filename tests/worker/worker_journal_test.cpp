// What the worker remembers across restarts and which outcomes it
// remembers at all, and how it paces a store that answers polls at once.
// The real agent (App, start_worker, the worker task, the journal, the CUPS
// backend) against the fake store and a private spooler.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/jobs/journal.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/worker/worker_harness.hpp"

namespace {

using namespace worker_test;
using test_support::Endpoint;
using test_support::Fault;
using test_support::StoreJob;

constexpr std::string_view printed_ack = R"({"error":null,"error_code":null,"status":"printed"})";

std::vector<test_support::AckRecord> acks_of(const test_support::JobStore& store, const std::string& id) {
  std::vector<test_support::AckRecord> out;
  for (auto& a : store.acks()) {
    if (a.job_id == id) out.push_back(a);
  }
  return out;
}

// One run of the agent against a store that outlives it: the App, its
// runtime and its workers, ended the ordinary way when it goes.
class AgentRun {
 public:
  AgentRun(test_support::JobStore& store, const std::filesystem::path& journal_dir) : m_store(store) {
    agent_core::Config config;
    config.pairings.push_back(pairing());
    (void)credentials.set(agent_core::build::app_id, device_id, token);
    HarnessOptions defaults;
    app = std::unique_ptr<agent_app::App>(new agent_app::App{
        agent_app::AppState("/nonexistent/config.json", std::string(agent_core::build::app_id), std::move(config)),
        runtime, shell, credentials, [] { return std::make_shared<const agent_core::CupsBackend>(); }, defaults.timings,
        journal_dir});
  }
  ~AgentRun() {
    agent_app::stop_worker(*app, device_id);
    for (const auto& t : app->state.with_runtime([](agent_app::RuntimeState& rt) { return rt.retired_workers; })) {
      t.wait_blocking(15s);
    }
    if (auto loop = agent_app::stop_follow_loop(*app); loop.valid()) loop.wait_blocking(10s);
    std::this_thread::sleep_for(50ms);
    runtime.stop();
  }

  agent_core::Pairing pairing() const {
    return agent_core::Pairing{m_store.sim().base_url(), device_id, shop, "Packing desk", std::nullopt};
  }
  void start() { agent_app::start_all_workers(*app); }

  test_support::JobStore& m_store;
  agent_core::Runtime runtime;
  RecordingShell shell;
  agent_core::MemoryCredentialStore credentials;
  std::unique_ptr<agent_app::App> app;
};

TEST(WorkerJournal, AgentStartedAgainNeitherPrintsAJobAgainNorLeavesItUnacknowledged) {
  test_support::TempDir state;
  const auto journal_dir = state / "journal";
  test_support::JobStore store;
  store.add_device(token, device_id);
  const std::string queue = queue_for_test();
  spooler().add_raw_queue(queue);
  // The store takes no acknowledgement during the first run.
  store.inject(Endpoint::Ack, Fault::server_error(503), 1000);
  store.enqueue(token, StoreJob{.id = "k1", .format = "zpl", .printer = queue, .document = "^XA^FDonce^FS^XZ"});
  store.enqueue(token, StoreJob{.id = "k2", .format = "zpl", .printer = "No_Such_Queue", .document = "^XA^XZ"});
  {
    AgentRun first(store, journal_dir);
    first.start();
    // Printed and failed, and delivered again (and re-acknowledged in vain)
    // at least once each.
    ASSERT_TRUE(eventually([&] { return acks_of(store, "k1").size() >= 2 && acks_of(store, "k2").size() >= 2; }, 30s));
  }
  EXPECT_EQ(spooler().wait_for_jobs(queue, 1).size(), 1u);
  ASSERT_EQ(store.queued(token), 2u);
  store.clear_faults();

  // The second run reads the journal from disk: the first run's objects are gone.
  const auto before = store.sim().requests().size();
  const auto polls_before = store.polls().size();
  const auto downloads_before = store.downloads().size();
  {
    AgentRun second(store, journal_dir);
    second.start();
    ASSERT_TRUE(eventually([&] { return store.queued(token) == 0 && store.polls().size() > polls_before; }, 30s));
  }

  // Both acknowledgements went out before the second run's first poll, with
  // the bodies of the first run.
  const auto requests = store.sim().requests();
  std::vector<std::string> paths;
  for (std::size_t i = before; i < requests.size(); ++i) {
    if (requests[i].path != "/companion/agent/printers.json") paths.push_back(requests[i].path);
  }
  ASSERT_GE(paths.size(), 3u);
  EXPECT_EQ(paths[0], "/companion/agent/jobs/k1/ack.json");
  EXPECT_EQ(paths[1], "/companion/agent/jobs/k2/ack.json");
  EXPECT_EQ(paths[2], "/companion/agent/jobs.json");
  for (const std::string id : {"k1", "k2"}) {
    SCOPED_TRACE(id);
    const auto acks = acks_of(store, id);
    EXPECT_TRUE(acks.back().applied);
    for (const auto& a : acks) EXPECT_EQ(a.body, acks.front().body);
  }
  EXPECT_EQ(acks_of(store, "k1").back().body, printed_ack);
  EXPECT_EQ(acks_of(store, "k2").back().body,
            R"({"error":"printer not found: No_Such_Queue","error_code":"printer_not_found","status":"error"})");
  EXPECT_EQ(store.downloads().size(), downloads_before);
  EXPECT_EQ(spooler().captured(queue).size(), 1u);
}

TEST(WorkerJournal, JobRedeliveredAfterARestartIsAcknowledgedAgainIdenticallyAndNotPrinted) {
  test_support::TempDir state;
  const auto journal_dir = state / "journal";
  test_support::JobStore store;
  store.add_device(token, device_id);
  const std::string queue = queue_for_test();
  spooler().add_raw_queue(queue);
  const StoreJob job{.id = "r1", .format = "zpl", .printer = queue, .document = "^XA^FDr1^FS^XZ"};
  store.enqueue(token, job);
  {
    AgentRun first(store, journal_dir);
    first.start();
    ASSERT_TRUE(store.wait_for_acks(1, 30s));
  }
  // The store lost the acknowledgement after taking it and delivers the job
  // again to the restarted agent.
  store.enqueue(token, job);
  {
    AgentRun second(store, journal_dir);
    second.start();
    ASSERT_TRUE(store.wait_for_acks(2, 30s));
  }
  const auto acks = acks_of(store, "r1");
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[1].body, acks[0].body);
  EXPECT_EQ(store.downloads().size(), 1u);
  EXPECT_EQ(spooler().wait_for_jobs(queue, 1).size(), 1u);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(spooler().captured(queue).size(), 1u);
}

TEST(WorkerJournal, JobWhoseDownloadFailedIsFetchedAndPrintedWhenDeliveredAgain) {
  test_support::TempDir state;
  HarnessOptions options;
  options.journal_dir = state / "journal";
  Harness h(options);
  const std::string queue = queue_for_test();
  spooler().add_raw_queue(queue);
  // The download fails and so does the acknowledgement of that failure, so
  // the store delivers the job again.
  h.store.inject(Endpoint::Download, Fault::server_error(503), 1);
  h.store.inject(Endpoint::Ack, Fault::server_error(503), 1);
  h.store.enqueue(token, StoreJob{.id = "d1", .format = "zpl", .printer = queue, .document = "^XA^FDd1^FS^XZ"});
  h.start();

  ASSERT_TRUE(eventually([&] { return h.store.queued(token) == 0; }, 30s));
  const auto acks = acks_of(h.store, "d1");
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(acks[0].body)["error_code"], "download_failed");
  EXPECT_FALSE(acks[0].applied);
  EXPECT_EQ(acks[1].body, printed_ack);
  EXPECT_TRUE(acks[1].applied);
  EXPECT_EQ(h.store.downloads().size(), 2u);
  auto jobs = spooler().wait_for_jobs(queue, 1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].data, "^XA^FDd1^FS^XZ");
  EXPECT_TRUE(eventually([&] { return h.log_entry("d1")["status"] == "printed"; }));
}

TEST(WorkerJournal, AJournalThatCannotBeWrittenLeavesTheAgentPrinting) {
  test_support::TempDir state;
  // A file where the directory should be: nothing can be created below it.
  std::ofstream(state / "blocked") << "not a directory";
  HarnessOptions options;
  options.journal_dir = state / "blocked" / "journal";
  Harness h(options);
  const std::string queue = queue_for_test();
  spooler().add_raw_queue(queue);
  h.store.inject(Endpoint::Ack, Fault::server_error(503), 1);
  h.store.enqueue(token, StoreJob{.id = "ro1", .format = "zpl", .printer = queue, .document = "^XA^FDro1^FS^XZ"});
  h.start();
  ASSERT_TRUE(eventually([&] { return h.store.queued(token) == 0; }, 30s));
  // Printed once; its lost acknowledgement was answered from memory.
  const auto acks = acks_of(h.store, "ro1");
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].body, printed_ack);
  EXPECT_EQ(acks[1].body, printed_ack);
  EXPECT_EQ(spooler().wait_for_jobs(queue, 1).size(), 1u);
  EXPECT_EQ(h.store.downloads().size(), 1u);
}

TEST(WorkerJournal, AStoreThatAnswersPollsAtOnceIsPolledAboutOncePerSpacing) {
  HarnessOptions options;
  options.timings.worker_empty_poll_spacing = 250ms;
  Harness h(options);
  // The store answers every poll at once with no jobs.
  h.store.inject(Endpoint::Poll, Fault::malformed(R"({"jobs":[]})"), 100000);
  h.start();
  ASSERT_TRUE(h.store.wait_for_polls(1, 10s));
  const auto first = h.store.polls().front().received;
  std::this_thread::sleep_for(1200ms);
  const auto polls = h.store.polls();
  std::size_t in_window = 0;
  for (const auto& p : polls) {
    if (p.received - first < 1000ms) ++in_window;
  }
  // Four in the first second (at 0, 250, 500 and 750 ms); without the
  // spacing there would be hundreds.
  EXPECT_GE(in_window, 3u);
  EXPECT_LE(in_window, 5u);
  // The spacing runs from one poll's start to the next; the store sees each
  // poll after a latency of its own, which a loaded machine stretches, so a
  // gap seen here can be shorter than the spacing, but never close to the
  // millisecond an unspaced poll would take.
  for (std::size_t i = 1; i < polls.size(); ++i) {
    EXPECT_GE(polls[i].received - polls[i - 1].received, 125ms) << i;
  }
  EXPECT_EQ(h.conn(), nlohmann::json::parse(R"({"state":"online"})"));
}

TEST(WorkerJournal, PollsThatBringJobsAreNotSpaced) {
  HarnessOptions options;
  // Far longer than the test: any spacing after a batch would show.
  options.timings.worker_empty_poll_spacing = 30s;
  Harness h(options);
  const std::string queue = queue_for_test();
  spooler().add_raw_queue(queue);
  h.store.set_batch_size(1);
  enqueue_raw_jobs(h.store, "b", queue, "batch");
  h.start();
  ASSERT_TRUE(h.store.wait_for_acks(3, 20s));
  EXPECT_EQ(spooler().wait_for_jobs(queue, 3).size(), 3u);
}

}  // namespace

testing::Environment* const spooler_env = testing::AddGlobalTestEnvironment(new worker_test::SpoolerEnv);
