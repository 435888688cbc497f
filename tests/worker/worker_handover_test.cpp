// The two-phase hand-over seen from the store: what a restart does with each
// hand-over an earlier run left in the journal, a scheduler frozen at start,
// a re-pair in the middle of a batch, acknowledgements that keep failing, a
// full disk under the journal, and a worker body that fails. The real agent
// and a private spooler of each test's own (some keep the job history, as
// Debian's cupsd does).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/stores/supervisor.hpp"
#include "core/jobs/journal.hpp"
#include "core/jobs/worker.hpp"
#include "tests/support/small_disk.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/worker/worker_harness.hpp"

namespace {

using namespace worker_test;
using agent_core::CreatedJob;
using test_support::Endpoint;
using test_support::Fault;
using test_support::StoreJob;

constexpr std::string_view printed_ack = R"({"error":null,"error_code":null,"status":"printed"})";
constexpr std::string_view unknown_ack =
    R"({"error":"print outcome unknown: check the printer before printing this label again","error_code":"print_failed","status":"error"})";

std::vector<test_support::AckRecord> acks_of(const test_support::JobStore& store, const std::string& id) {
  std::vector<test_support::AckRecord> out;
  for (auto& a : store.acks()) {
    if (a.job_id == id) out.push_back(a);
  }
  return out;
}

std::size_t downloads_of(const test_support::JobStore& store, const std::string& id) {
  std::size_t n = 0;
  for (const auto& d : store.downloads()) n += d.doc_id == id ? 1 : 0;
  return n;
}

std::vector<std::uint8_t> print_test_bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::string print_test_read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A job as a killed agent left it: created on the scheduler, recorded in the
// journal, its document sent or not.
CreatedJob leave_hand_over(const std::filesystem::path& journal_dir, const agent_core::StoreIdentity& store,
                           const std::string& id, const std::string& queue, bool with_document) {
  auto c = agent_core::IppConnection::open(agent_core::SpoolerTimings{});
  EXPECT_TRUE(c);
  auto job = c->create_job(queue, "Crateblossom #" + id, 1);
  EXPECT_TRUE(job);
  {
    auto journal = agent_core::JobJournal::open(journal_dir, store, agent_core::JobJournal::Sharing::Private);
    EXPECT_TRUE(journal->begin_hand_over(id, *job));
  }
  if (with_document) {
    EXPECT_TRUE(c->send_document(*job, "application/vnd.cups-raw", print_test_bytes(id)));
  }
  return *job;
}

// A spooler of the test's own that keeps its job history, as Debian's cupsd
// does, with one "Label" queue, and harness options that journal to a
// directory of the test's own.
struct KeptHistory {
  KeptHistory() {
    own.add_raw_queue("Label");
    options.journal_dir = state / "journal";
  }
  test_support::CupsSpooler own{test_support::CupsSpoolerOptions{true, std::nullopt}};
  test_support::TempDir state;
  HarnessOptions options;
};

struct RestartCase {
  const char* name;
  enum class Left { HandedOver, NoDocument, Forgotten } left;
  std::size_t printed;   // labels on the printer at the end
  std::size_t fetched;   // downloads of the job by the restarted agent
  std::string_view ack;  // what the store is told
  const char* log_status;
};

TEST(RestartAfterAKill, EachHandOverLeftInTheJournalIsSettledAsCupsSaysAndPrintsOnce) {
  const std::vector<RestartCase> cases = {
      {"document sent before the kill: printed, not again", RestartCase::Left::HandedOver, 1, 0, printed_ack,
       "printed"},
      {"killed before the document: cancelled, printed when delivered", RestartCase::Left::NoDocument, 1, 1,
       printed_ack, "printed"},
      {"the scheduler forgot the job: outcome unknown, never printed automatically", RestartCase::Left::Forgotten, 0, 0,
       unknown_ack, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeptHistory kept;
    auto& own = kept.own;
    const auto& options = kept.options;
    Harness h(options);
    const auto identity = agent_app::store_identity(h.pairing());
    if (c.left == RestartCase::Left::Forgotten) {
      // A record whose job id the scheduler never had (a spool reset).
      auto journal =
          agent_core::JobJournal::open(options.journal_dir, identity, agent_core::JobJournal::Sharing::Private);
      ASSERT_TRUE(journal->begin_hand_over("k1", CreatedJob{4242, "Label", 1, 2, "Crateblossom #k1", "root"}));
    } else {
      leave_hand_over(options.journal_dir, identity, "k1", "Label", c.left == RestartCase::Left::HandedOver);
    }
    if (c.left == RestartCase::Left::HandedOver) own.wait_for_jobs("Label", 1);

    // The store never got an acknowledgement, so it delivers the job again.
    h.store.enqueue(token, StoreJob{.id = "k1", .format = "zpl", .printer = "Label", .document = "k1"});
    h.start();
    ASSERT_TRUE(eventually([&] { return h.store.queued(token) == 0 && !acks_of(h.store, "k1").empty(); }, 30s));
    std::this_thread::sleep_for(500ms);
    const auto acks = acks_of(h.store, "k1");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].body, c.ack);
    EXPECT_EQ(downloads_of(h.store, "k1"), c.fetched);
    EXPECT_EQ(own.captured("Label").size(), c.printed);
    EXPECT_EQ(h.log_entry("k1")["status"], c.log_status) << h.ui_json();
    // Nothing is left in flight for the next start.
    agent_app::stop_worker(*h.app, device_id);
    for (const auto& t : h.app->state.with_runtime([](agent_app::RuntimeState& rt) { return rt.retired_workers; })) {
      t.wait_blocking(15s);
    }
    EXPECT_TRUE(
        agent_core::parse_journal(print_test_read(options.journal_dir / agent_core::journal_file_name(identity)))
            .in_flight.empty());
  }
}

TEST(RestartAfterAKill, ASchedulerStillFrozenAtStartHoldsThePollsUntilItAnswers) {
  KeptHistory kept;
  auto& own = kept.own;
  Harness h(kept.options);
  leave_hand_over(kept.options.journal_dir, agent_app::store_identity(h.pairing()), "k1", "Label", false);
  h.store.enqueue(token, StoreJob{.id = "k1", .format = "zpl", .printer = "Label", .document = "k1"});

  own.pause();
  h.start();
  std::this_thread::sleep_for(1500ms);
  // Until the scheduler says what became of k1, the store is not polled:
  // polling would bring k1 back while its fate is unknown.
  EXPECT_TRUE(h.store.polls().empty());
  EXPECT_EQ(h.conn(), nlohmann::json::parse(R"({"state":"connecting"})"));
  own.resume();
  ASSERT_TRUE(eventually([&] { return !acks_of(h.store, "k1").empty(); }, 40s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(acks_of(h.store, "k1").size(), 1u);
  EXPECT_EQ(acks_of(h.store, "k1")[0].body, printed_ack);
  EXPECT_EQ(own.captured("Label").size(), 1u);
}

TEST(RePair, ASecondWorkerOfTheSameStoreWaitsForTheFirstToFinishItsBatch) {
  // With a state directory the lease is the journal file's; without one the
  // journal lives in memory, and the lease must hold all the same.
  for (const bool with_state_dir : {true, false}) {
    SCOPED_TRACE(with_state_dir ? "journal on disk" : "journal in memory");
    test_support::CupsSpooler own;
    own.add_raw_queue("Label");
    test_support::TempDir state;
    HarnessOptions options;
    if (with_state_dir) options.journal_dir = state / "journal";
    Harness h(options);
    h.start();
    ASSERT_TRUE(h.store.wait_for_polls(1, 10s));
    own.pause();
    enqueue_raw_jobs(h.store, "r", "Label", "re-pair");
    ASSERT_TRUE(eventually([&] { return h.log_entry("r0")["status"] == "printing"; }, 10s));
    const std::size_t polls_before = h.store.polls().size();
    // Paired again (a new token for the same device, or the same pairing
    // started anew): the old worker is told to stop and finishes its batch.
    h.start();
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(h.store.polls().size(), polls_before) << "the new worker polled while the old one printed";
    EXPECT_EQ(h.conn(), nlohmann::json::parse(R"({"state":"connecting"})"));
    own.resume();
    ASSERT_TRUE(h.store.wait_for_acks(3, 30s));
    ASSERT_TRUE(h.store.wait_for_polls(polls_before + 1, 30s));
    std::this_thread::sleep_for(500ms);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(acks_of(h.store, "r" + std::to_string(i)).size(), 1u) << i;
    EXPECT_EQ(own.captured("Label").size(), 3u);
    EXPECT_TRUE(eventually([&] { return h.conn() == nlohmann::json::parse(R"({"state":"online"})"); }));
  }
}

TEST(FailingAcknowledgements, AreRetriedWithTheBackOffInsteadOfPollingAgainAtOnce) {
  struct Case {
    const char* name;
    Fault fault;
  };
  const std::vector<Case> cases = {
      {"503", Fault::server_error(503)},
      {"422", Fault{Fault::Kind::Status, 422, R"({"error":"unprocessable"})"}},
      {"dropped", Fault::drop()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::CupsSpooler own;
    own.add_raw_queue("Label");
    Harness h;  // back-off unit 50 ms, cap 3 s
    h.store.inject(Endpoint::Ack, c.fault, 100000);
    h.store.enqueue(token, StoreJob{.id = "a1", .format = "raw", .printer = "Label", .document = "ack me"});
    h.start();
    ASSERT_TRUE(eventually([&] { return !acks_of(h.store, "a1").empty(); }, 20s));
    const auto first_ack = std::chrono::steady_clock::now();
    const std::size_t polls_at_first_ack = h.store.polls().size();
    std::this_thread::sleep_for(2s);
    const std::size_t polls = h.store.polls().size() - polls_at_first_ack;
    const std::size_t acks = acks_of(h.store, "a1").size();
    std::printf("%s: %zu polls and %zu acknowledgements in %lld ms\n", c.name, polls, acks,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - first_ack)
                        .count()));
    // 50, 100, 200, 400, 800 ms apart: a handful, where an agent that polls
    // again at once makes hundreds.
    EXPECT_LE(polls, 10u);
    EXPECT_LE(acks, 20u);
    EXPECT_EQ(own.captured("Label").size(), 1u);
    EXPECT_EQ(downloads_of(h.store, "a1"), 1u);
  }
}

TEST(FullDisk, AJobWaitsWhileItsRecordCannotBeMadeDurableThenPrintsOnce) {
  test_support::TempDir state;
  test_support::SmallDisk disk(state / "disk", "256k");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  test_support::CupsSpooler own(test_support::CupsSpoolerOptions{true, std::nullopt});
  own.add_raw_queue("Label");
  HarnessOptions options;
  options.journal_dir = state / "disk" / "journal";
  Harness h(options);
  // Full from the start: a record appended inside a page the journal file
  // already holds would still fit.
  disk.fill();
  h.start();
  ASSERT_TRUE(h.store.wait_for_polls(1, 10s));
  h.store.enqueue(token, StoreJob{.id = "d1", .format = "raw", .printer = "Label", .document = "disk full"});
  ASSERT_TRUE(eventually([&] { return h.log_entry("d1")["error"] == "Waiting for the print system…"; }, 20s))
      << h.ui_json();
  // The store says why, in the snapshot every face renders, until it recovers.
  ASSERT_TRUE(eventually([&] { return h.ui()["shops"][0]["journal_warning"].is_string(); }, 10s)) << h.ui_json();
  EXPECT_NE(h.ui()["shops"][0]["journal_warning"].get<std::string>().find("No space left on device"), std::string::npos)
      << h.ui_json();
  std::this_thread::sleep_for(700ms);
  // Nothing printed, nothing acknowledged, no empty job left on the queue.
  EXPECT_TRUE(own.captured("Label").empty());
  EXPECT_TRUE(acks_of(h.store, "d1").empty());
  EXPECT_EQ(own.tool_output({"lpstat", "-o", "Label"}), "");

  disk.free_space();
  ASSERT_TRUE(eventually([&] { return !acks_of(h.store, "d1").empty(); }, 30s));
  EXPECT_EQ(acks_of(h.store, "d1")[0].body, printed_ack);
  EXPECT_EQ(own.wait_for_jobs("Label", 1).size(), 1u);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(own.captured("Label").size(), 1u);
  EXPECT_TRUE(h.ui()["shops"][0]["journal_warning"].is_null()) << h.ui_json();
}

// The worker task on its own, its events read directly.
struct CoreRun {
  explicit CoreRun(test_support::JobStore& store, std::shared_ptr<const agent_core::PrintBackend> backend,
                   std::shared_ptr<agent_core::JobJournal> journal) {
    auto client = agent_core::ApiClient::create(runtime.io(), store.sim().base_url(), token);
    EXPECT_TRUE(client);
    auto [stop_tx, stop_rx] = agent_core::make_watch(false);
    auto [events_tx, events_rx] = agent_core::make_unbounded<agent_core::WorkerEvent>();
    stop = std::make_unique<agent_core::WatchSender<bool>>(std::move(stop_tx));
    events = std::make_unique<agent_core::UnboundedReceiver<agent_core::WorkerEvent>>(std::move(events_rx));
    agent_core::WorkerTimings timings;
    timings.backoff_unit = 50ms;
    timings.backoff_cap = 400ms;
    agent_core::WorkerInputs inputs{
        std::move(*client), std::move(backend), std::move(stop_rx), std::move(events_tx), 5, timings,
        std::move(journal)};
    task = runtime.spawn(agent_core::run_store_worker(runtime, std::move(inputs)));
  }
  ~CoreRun() {
    stop->send(true);
    task.wait_blocking(15s);
    runtime.stop();
  }
  // Every event sent so far, added to `seen`.
  const std::vector<agent_core::WorkerEvent>& drain() {
    while (auto e = events->try_recv()) seen.push_back(std::move(*e));
    return seen;
  }

  agent_core::Runtime runtime;
  std::unique_ptr<agent_core::WatchSender<bool>> stop;
  std::unique_ptr<agent_core::UnboundedReceiver<agent_core::WorkerEvent>> events;
  std::vector<agent_core::WorkerEvent> seen;
  agent_core::Task<void> task;
};

// Throws from its first hand-over, as a worker body can fail for reasons of
// its own; then hands over for real.
class ThrowsOnce final : public agent_core::PrintBackend {
 public:
  boost::asio::awaitable<std::expected<std::vector<agent_core::PrinterInfo>, agent_core::PrintError>> list_printers()
      const override {
    co_return co_await m_cups.list_printers();
  }
  boost::asio::awaitable<agent_core::HandOverResult> hand_over(std::span<const std::uint8_t> document,
                                                               std::string mime_type, agent_core::PrintRequest request,
                                                               agent_core::HandOverHook hook) const override {
    if (!m_thrown.exchange(true)) throw std::runtime_error("a fault of the worker's own");
    co_return co_await m_cups.hand_over(document, std::move(mime_type), std::move(request), std::move(hook));
  }
  boost::asio::awaitable<std::expected<agent_core::Settlement, agent_core::PrintError>> settle(
      CreatedJob job) const override {
    co_return co_await m_cups.settle(std::move(job));
  }

 private:
  agent_core::CupsBackend m_cups;
  mutable std::atomic<bool> m_thrown{false};
};

TEST(WorkerBody, AFailedBodyIsRestartedWithTheErrorShownAndTheJobPrintedOnce) {
  test_support::CupsSpooler own;
  own.add_raw_queue("Label");
  test_support::JobStore store;
  store.add_device(token, device_id);
  store.enqueue(token, StoreJob{.id = "t1", .format = "raw", .printer = "Label", .document = "after a fault"});
  CoreRun run(store, std::make_shared<ThrowsOnce>(), nullptr);
  ASSERT_TRUE(eventually([&] { return !acks_of(store, "t1").empty(); }, 20s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(acks_of(store, "t1").size(), 1u);
  EXPECT_EQ(own.captured("Label").size(), 1u);
  std::vector<agent_core::ConnState> states;
  for (const auto& e : run.drain()) {
    if (auto* c = std::get_if<agent_core::ConnState>(&e)) states.push_back(*c);
  }
  // Online, then offline with the failure (never a stale "online"), then
  // connecting and online again.
  const auto failed = std::find(states.begin(), states.end(),
                                agent_core::ConnState::offline("store worker failed: a fault of the worker's own"));
  ASSERT_NE(failed, states.end());
  EXPECT_NE(std::find(failed, states.end(), agent_core::ConnState::online()), states.end());
}

TEST(WorkerBody, TheJournalsHealthIsReportedAtStartAndAtEveryChange) {
  test_support::TempDir state;
  test_support::SmallDisk disk(state / "disk", "256k");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  test_support::CupsSpooler own;
  own.add_raw_queue("Label");
  test_support::JobStore store;
  store.add_device(token, device_id);
  const agent_core::StoreIdentity identity{store.sim().base_url(), shop, device_id};
  auto journal = agent_core::JobJournal::open(state / "disk" / "journal", identity);
  disk.fill();
  // The full disk shows once the journal's file needs another page.
  for (int i = 0; i < 10 && journal->health().ok; ++i) {
    journal->record("before-" + std::to_string(i),
                    agent_core::JobOutcome{std::string(1000, 'x'), "print_failed", true});
  }
  ASSERT_FALSE(journal->health().ok);
  CoreRun run(store, std::make_shared<agent_core::CupsBackend>(), journal);
  ASSERT_TRUE(store.wait_for_polls(1, 10s));
  store.enqueue(token, StoreJob{.id = "h1", .format = "raw", .printer = "Label", .document = "health"});
  const auto health = [&] {
    std::vector<agent_core::JournalHealth> out;
    for (const auto& e : run.drain()) {
      if (auto* h = std::get_if<agent_core::JournalHealth>(&e)) out.push_back(*h);
    }
    return out;
  };
  ASSERT_TRUE(eventually([&] { return !health().empty(); }, 20s));
  EXPECT_FALSE(health()[0].ok);
  EXPECT_NE(health()[0].text.find("No space left on device"), std::string::npos) << health()[0].text;
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(acks_of(store, "h1").empty());
  disk.free_space();
  ASSERT_TRUE(eventually([&] { return !acks_of(store, "h1").empty(); }, 20s));
  ASSERT_TRUE(eventually([&] { return health().size() >= 2; }, 20s));
  EXPECT_TRUE(health()[1].ok);
  EXPECT_EQ(health().size(), 2u);
  EXPECT_EQ(own.wait_for_jobs("Label", 1).size(), 1u);
}

}  // namespace
