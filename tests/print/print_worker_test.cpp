// The store worker against a spooler that stops, restarts or hangs: a job that
// arrives while the print system is unreachable waits and prints once, never
// fails. Each test runs its own private spooler, since it stops it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <dirent.h>

#include <fstream>
#include <sstream>

#include "app/pairing/flows.hpp"
#include "app/stores/supervisor.hpp"
#include "app/stores/test_page.hpp"
#include "tests/support/pairing_store.hpp"
#include "tests/support/quiet_shell.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/worker/worker_harness.hpp"

namespace {

using namespace worker_test;
using test_support::StoreJob;

// Compared with the acknowledgement body as plain text, so the key order and the lack of spaces
// count as well as the values.
constexpr std::string_view printed_ack = R"({"error":null,"error_code":null,"status":"printed"})";
constexpr const char* waiting_text = "Waiting for the print system…";

// Keeps every match, whatever its body says: a second acknowledgement of the same job shows as
// size 2, and an error acknowledgement is not overlooked where none is expected.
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

  // Stopped before the job is enqueued, so that the first hand-over attempt already meets a dead
  // scheduler.
  spooler.stop();
  h.store.enqueue(token, StoreJob{.id = "j1",
                                  .format = "zpl",
                                  .order_name = "#2001",
                                  .printer = "Label",
                                  .document = "^XA^FDwhile down^FS^XZ"});
  // The window shows the job waiting, and the store hears nothing of it.
  ASSERT_TRUE(eventually([&] {
    // The null test has to come first: until the worker has picked the job up there is no entry,
    // and indexing a const null JSON value by key throws.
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
  // The acknowledgement reaching the store does not prove that the window's log has moved on, so
  // the log is polled. The waiting text must be gone afterwards too.
  ASSERT_TRUE(eventually([&] { return h.log_entry("j1")["status"] == "printed"; })) << h.ui_json();
  EXPECT_TRUE(h.log_entry("j1")["error"].is_null());

  // A queue that really does not exist on the running scheduler still fails
  // at once as printer_not_found.
  h.store.enqueue(token, StoreJob{.id = "j2", .format = "zpl", .printer = "No_Such_Queue", .document = "^XA^XZ"});
  // The count covers all jobs: one acknowledgement for j1 and one for j2.
  ASSERT_TRUE(h.store.wait_for_acks(2, 20s));
  const auto missing = acks_of(h.store, "j2");
  ASSERT_EQ(missing.size(), 1u);
  // Both sides are parsed, so only keys and values matter here, not their order or spacing.
  EXPECT_EQ(nlohmann::json::parse(missing[0].body),
            nlohmann::json::parse(R"({"error":"printer not found: No_Such_Queue",)"
                                  R"("error_code":"printer_not_found","status":"error"})"));

  // Printed exactly once, acknowledged exactly once.
  const auto first = acks_of(h.store, "j1");
  // Checked only after j2 has gone through as well, which gives a repeated print or
  // acknowledgement of j1 time to show up.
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
  // Seeing the waiting text proves the worker is in its retry wait when it is stopped, and not
  // still idle or fetching the job.
  ASSERT_TRUE(eventually([&] { return h.log_entry("j1")["error"] == waiting_text; })) << h.ui_json();

  // Fetched before stop_worker, so the test holds its own handle to wait on once the worker has
  // been told to end.
  auto task = h.task();
  ASSERT_TRUE(task);
  agent_app::stop_worker(*h.app, device_id);
  EXPECT_TRUE(task->wait_blocking(5s)) << "the worker did not end while waiting for the print system";
  EXPECT_TRUE(acks_of(h.store, "j1").empty());
  EXPECT_TRUE(spooler.captured("Label").empty());
}

// Counts the threads of the whole process, test servers included, since Linux lists one directory
// per thread there. Names starting with a dot are "." and "..", not threads. Gives 0 if the
// directory cannot be opened.
int thread_count() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// A file that cannot be opened gives an empty string, so a search in the result then finds
// nothing.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Takes a thread count with all workers idle, freezes the scheduler under twenty jobs and a test
// print, pairs one more store meanwhile, then thaws it and expects every print to arrive. The
// thread count must not rise above the first one.
TEST(HungSpooler, TwentyStoresWaitWithoutThreadsWhilePairingStillCompletes) {
  constexpr int stores = 20;
  test_support::CupsSpooler spooler;
  spooler.add_raw_queue("Label");
  // Every store's held long poll occupies a server thread.
  test_support::SimOptions sim_options;
  sim_options.threads = 64;
  test_support::JobStore store(sim_options);
  test_support::PairingStore pairing_store(store.sim(), test_support::PairingStore::WorkerTraffic::Leave);
  // A device issued by pairing is registered with the job store just as the twenty below are, so
  // its token is known there too.
  pairing_store.on_issue([&](const test_support::IssuedDevice& d) { store.add_device(d.token, d.device_id); });
  test_support::TempDir dir;

  agent_core::Runtime runtime;
  test_support::QuietShell shell;
  agent_core::MemoryCredentialStore credentials;
  agent_core::Config config;
  // The same token must reach the job store, the credential store and later enqueue, so all three
  // derive it from the store's index.
  auto token_of = [](int s) { return "cbd_hung_" + std::to_string(s); };
  for (int s = 0; s < stores; ++s) {
    const std::string device = "hung-" + std::to_string(s);
    store.add_device(token_of(s), device);
    config.pairings.push_back(agent_core::Pairing{
        store.sim().base_url(), device, "hung-" + std::to_string(s) + ".myshopify.com", "Desk", std::nullopt});
    (void)credentials.set(agent_core::build::app_id, device, token_of(s));
  }
  agent_app::AppTimings timings;
  timings.worker_backoff_unit = 50ms;
  timings.worker_backoff_cap = 1000ms;
  timings.report_retry = 1s;
  timings.api.connect = 2s;
  agent_core::SpoolerTimings spooler_timings;
  // With limits of 1 s and a backoff capped at 1 s, the 3.5 s sleep further down is long enough
  // for calls to time out and be tried again.
  spooler_timings.connect_limit = 1s;
  spooler_timings.request_limit = 1s;
  spooler_timings.listing_limit = 1s;
  agent_app::App app{
      agent_app::AppState(dir / "config.json", std::string(agent_core::build::app_id), std::move(config)),
      runtime,
      shell,
      credentials,
      [spooler_timings] { return std::make_shared<const agent_core::CupsBackend>(spooler_timings); },
      timings};
  agent_app::start_all_workers(app);
  ASSERT_TRUE(store.wait_for_reports(stores, 30s)) << store.reports().size() << " reports";
  ASSERT_TRUE(store.wait_for_polls(stores, 30s));
  std::this_thread::sleep_for(200ms);
  // Measured once every store has reported and polled, so threads started for that are part of the
  // baseline and not mistaken for growth.
  const int threads_before = thread_count();

  // Frozen before anything is enqueued, so no job can slip through to the printer early.
  spooler.pause();
  for (int s = 0; s < stores; ++s) {
    store.enqueue(token_of(s), StoreJob{.id = "hung-job-" + std::to_string(s),
                                        .format = "zpl",
                                        .printer = "Label",
                                        .document = "^XA^FDstore " + std::to_string(s) + "^FS^XZ"});
  }
  const std::optional<std::string> test_printer = "Label";
  auto test_print = runtime.spawn(agent_app::test_print(app, test_printer, std::nullopt));

  // Every store's job is being handed over (or waits its turn on the
  // spooler pool), none is done.
  ASSERT_TRUE(eventually([&] {
    int printing = 0;
    const auto state = nlohmann::json::parse(agent_app::to_json(agent_app::snapshot(app)));
    for (const auto& e : state["log"]) printing += e["status"] == "printing" ? 1 : 0;
    // Must be exactly 20: a job that had failed or finished would lower the sum, and the wait
    // would run out.
    return printing == stores;
  }));
  int threads_during = thread_count();

  // Pairing by code needs the network, the credential store and the
  // configuration file, none of which may wait for the frozen spooler.
  pairing_store.accept_code("246810", "fresh-shop.myshopify.com");
  const auto pair_start = std::chrono::steady_clock::now();
  const std::optional<std::string> base = store.sim().base_url();
  auto paired = runtime.spawn(agent_app::pair_with_code_flow(app, "246810", base));
  ASSERT_TRUE(paired.wait_blocking(10s)) << "pairing did not complete while the spooler hung";
  const auto pair_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pair_start).count();
  // Two layers: the outer value is missing if the task itself failed, with its text in
  // paired.error(); the inner one carries the pairing flow's own result or error.
  ASSERT_TRUE(paired.value().has_value() && paired.value()->has_value())
      << (paired.value() && !paired.value()->has_value() ? paired.value()->error() : paired.error());
  EXPECT_NE(read_text(dir / "config.json").find("fresh-shop.myshopify.com"), std::string::npos);

  // Hand-overs and reports against the frozen spooler run out of time and
  // are retried; none of it costs a thread beyond the fixed spooler pool.
  std::this_thread::sleep_for(3500ms);
  // Keeps the higher of two samples, one soon after the freeze and one after the time-outs, so
  // growth at either point counts.
  threads_during = std::max(threads_during, thread_count());
  EXPECT_FALSE(test_print.finished()) << "the test print ended while the spooler was frozen";
  // A time-out passed on to the store as an error would appear here as an acknowledgement.
  EXPECT_TRUE(store.acks().empty());

  spooler.resume();
  ASSERT_TRUE(store.wait_for_acks(stores, 60s));
  ASSERT_TRUE(test_print.wait_blocking(30s));
  ASSERT_TRUE(test_print.value().has_value());
  EXPECT_TRUE(test_print.value()->has_value()) << test_print.value()->error();
  for (const auto& ack : store.acks()) {
    EXPECT_EQ(ack.body, printed_ack) << ack.job_id;
  }
  // 21 jobs: one for each of the 20 stores and the test print. Equality also catches a retry that
  // printed a second copy.
  EXPECT_EQ(spooler.wait_for_jobs("Label", stores + 1).size(), static_cast<std::size_t>(stores + 1));
  const int threads_after = thread_count();
  std::printf("threads before / during / after: %d / %d / %d; pairing while frozen: %lld ms\n", threads_before,
              threads_during, threads_after, static_cast<long long>(pair_ms));
  EXPECT_LE(threads_during, threads_before);

  // The list is read from the app now, so a store added by pairing is stopped too. The lambda
  // returns a copy, which stays unchanged while workers are being stopped.
  for (const auto& p : app.state.with_config([](const agent_core::Config& c) { return c.pairings; })) {
    agent_app::stop_worker(app, p.device_id);
  }
  // Waiting starts only after every worker has been told to stop, so they wind down side by side,
  // and before runtime.stop() ends the runtime they run on.
  for (const auto& t : app.state.with_runtime([](agent_app::RuntimeState& rt) { return rt.retired_workers; })) {
    t.wait_blocking(15s);
  }
  if (auto loop = agent_app::stop_follow_loop(app); loop.valid()) loop.wait_blocking(10s);
  std::this_thread::sleep_for(50ms);
  runtime.stop();
}

}  // namespace
