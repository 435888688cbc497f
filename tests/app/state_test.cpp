/*
 * Drives an App that has no printer backend and no real workers, and checks the state that the
 * window would be shown. Most tests build a Fixture, change the configuration or the runtime state
 * or feed in events through apply_worker_event, and then read a fresh snapshot or the payloads the
 * shell recorded. Events carry a worker generation, which decides whether they may still speak for
 * their store. The later tests cover the order of emits, update requests, stopping a worker and
 * the rule against holding both locks.
 */
#include "app/state/state.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "build_info.hpp"
#include "core/host.hpp"

using namespace agent_app;
using agent_core::ConnState;
using agent_core::JobUpdate;
using agent_core::PrintersUpdate;

namespace {

// Its desktop actions succeed without doing anything. The payloads are kept without a lock, so it
// suits tests that emit from one thread; ConcurrentShell is the one for several.
class RecordingShell : public Shell {
 public:
  std::expected<bool, std::string> autostart_enabled() override {
    if (autostart_fails) return std::unexpected(std::string("query failed"));
    return autostart;
  }
  std::expected<void, std::string> set_autostart(bool) override { return {}; }
  std::expected<void, std::string> open_url(const std::string&) override { return {}; }
  void show_main_window() override {}
  std::expected<void, std::string> restart() override { return {}; }

  bool autostart = false;
  bool autostart_fails = false;
  std::vector<std::string> payloads;

 protected:
  void deliver_to_window(std::string_view event, const std::string& payload) override {
    if (event == "agent-state") payloads.push_back(payload);
  }
};

Pairing pairing(std::string id, std::string shop, std::string base = "https://api.crateblossom.com") {
  return Pairing{base, std::move(id), std::move(shop), "Front desk", std::nullopt};
}

// The order of the members matters: app is built from runtime, shell and credentials, so it comes
// after them and is destroyed before them.
struct Fixture {
  explicit Fixture(Config config = {})
      : app{AppState("/nonexistent/config.json", "svc", std::move(config)),   runtime,     shell, credentials,
            [] { return std::shared_ptr<const agent_core::PrintBackend>(); }, AppTimings{}} {}

  agent_core::Runtime runtime{1, 1};
  RecordingShell shell;
  agent_core::MemoryCredentialStore credentials;
  App app;

  // A store entry whose running worker was started as `generation`.
  void add_entry(const std::string& id, std::uint64_t generation = 1) {
    app.state.with_runtime([&](RuntimeState& rt) {
      // The entry holds only the sending end of a stop signal and an empty task; nothing runs, and
      // the generation is what later events are matched against.
      rt.stores[id].worker = WorkerHandle{agent_core::make_watch(false).first, agent_core::Task<void>(), generation};
    });
  }
  std::string json() { return to_json(snapshot(app)); }
};

std::string head() {
  return R"({"version":")" + std::string(agent_core::build::version) + R"(","hostname":")" + agent_core::device_name() +
         R"(",)";
}

JobUpdate job(std::string id, std::string status, std::uint64_t at = 1) {
  return JobUpdate{std::move(id), "#1001", std::move(status), std::nullopt, std::nullopt, at};
}

}  // namespace

// Compares the whole text, which fixes the order of the keys and that values such as last_api_base
// are written as null when absent, not left out.
TEST(Snapshot, WithNoPairings) {
  Fixture f;
  EXPECT_EQ(f.json(), head() + R"("paired":false,"shops":[],"default_api_base":"https://api.crateblossom.com",)"
                               R"("last_api_base":null,"printers":[],"log":[],"autostart":false,)"
                               R"("pairing":{"state":"idle","error":null,"user_code":null,"browser_url":null},)"
                               R"("update":{"state":"idle","version":null,"error":null}})");
}

// The fifth pairing gets no registry entry, so its conn is null, while the other four each show
// one connection state. Only the offline one carries an error.
TEST(Snapshot, StoresWithEveryConnectionStateAndNoReportYet) {
  Config c;
  c.pairings = {pairing("d1", "a.myshopify.com"), pairing("d2", "b.myshopify.com", "http://127.0.0.1:9"),
                pairing("d3", "c.myshopify.com"), pairing("d4", "d.myshopify.com"), pairing("d5", "e.myshopify.com")};
  c.last_api_base = "http://127.0.0.1:9";
  Fixture f(c);
  for (const char* id : {"d1", "d2", "d3", "d4"}) f.add_entry(id);
  apply_worker_event(f.app, "d1", "a.myshopify.com", 1, ConnState::connecting());
  apply_worker_event(f.app, "d2", "b.myshopify.com", 1, ConnState::online());
  apply_worker_event(f.app, "d3", "c.myshopify.com", 1, ConnState::offline("network error: refused"));
  apply_worker_event(f.app, "d4", "d.myshopify.com", 1, ConnState::unauthorized());
  f.shell.autostart = true;
  const std::string shops =
      R"("shops":[)"
      R"({"device_id":"d1","shop":"a.myshopify.com","device_name":"Front desk","api_base":"https://api.crateblossom.com","conn":{"state":"connecting"},"server_default":null,"journal_warning":null},)"
      R"({"device_id":"d2","shop":"b.myshopify.com","device_name":"Front desk","api_base":"http://127.0.0.1:9","conn":{"state":"online"},"server_default":null,"journal_warning":null},)"
      R"({"device_id":"d3","shop":"c.myshopify.com","device_name":"Front desk","api_base":"https://api.crateblossom.com","conn":{"state":"offline","error":"network error: refused"},"server_default":null,"journal_warning":null},)"
      R"({"device_id":"d4","shop":"d.myshopify.com","device_name":"Front desk","api_base":"https://api.crateblossom.com","conn":{"state":"unauthorized"},"server_default":null,"journal_warning":null},)"
      R"({"device_id":"d5","shop":"e.myshopify.com","device_name":"Front desk","api_base":"https://api.crateblossom.com","conn":null,"server_default":null,"journal_warning":null}],)";
  EXPECT_EQ(f.json(), head() + R"("paired":true,)" + shops +
                          R"("default_api_base":"https://api.crateblossom.com","last_api_base":"http://127.0.0.1:9",)"
                          R"("printers":[],"log":[],"autostart":true,)"
                          R"("pairing":{"state":"idle","error":null,"user_code":null,"browser_url":null},)"
                          R"("update":{"state":"idle","version":null,"error":null}})");
}

// The first pairing lacks a base and the second an id. Neither is complete, so paired stays false
// though both are listed.
TEST(Snapshot, PairingWithoutIdOrBaseIsListedButDoesNotCountAsPaired) {
  Config c;
  c.pairings = {Pairing{"", "d1", "a", "", std::nullopt}, Pairing{"b", "", "s", "", std::nullopt}};
  Fixture f(c);
  const auto ui = snapshot(f.app);
  EXPECT_FALSE(ui.paired);
  EXPECT_EQ(ui.shops.size(), 2u);
}

TEST(Snapshot, FailedAutostartQueryReadsFalse) {
  Fixture f;
  f.shell.autostart_fails = true;
  EXPECT_FALSE(snapshot(f.app).autostart);
}

// The log runs newest first, so after jobs 1 and 2 it is 2, 1. The later update for job 1 rewrites
// that entry at index 1, with its time going from 10 to 12, and does not move it to the front.
TEST(JobLog, StatusChangeKeepsThePlaceAndNewJobsGoFirst) {
  Fixture f;
  apply_worker_event(f.app, "d1", "a", 1, job("1", "printing", 10));
  apply_worker_event(f.app, "d1", "a", 1, job("2", "printing", 11));
  JobUpdate done{"1", "#1001", "error", "Zebra", "printer not found: Zebra", 12};
  apply_worker_event(f.app, "d1", "a", 1, done);
  const auto log = snapshot(f.app).log;
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].id, "2");
  EXPECT_EQ(log[1], (JobLogEntry{"a", "d1", "1", "#1001", JobStatus::error, "Zebra", "printer not found: Zebra", 12}));
  EXPECT_NE(
      f.json().find(
          R"({"shop":"a","device_id":"d1","id":"1","label":"#1001","printer":"Zebra","status":"error","error":"printer not found: Zebra","at_ms":12,"cups_job":null,"stage":null,"stage_text":null,"stage_detail":null})"),
      std::string::npos);
}

// The log holds 100 entries. After 101 jobs the front is 101 and job 1 has dropped off the end,
// leaving 2 as the oldest.
TEST(JobLog, TheHundredAndFirstJobPushesOutTheOldest) {
  Fixture f;
  for (int i = 1; i <= 101; ++i) apply_worker_event(f.app, "d1", "a", 1, job(std::to_string(i), "printed"));
  const auto log = snapshot(f.app).log;
  ASSERT_EQ(log.size(), 100u);
  EXPECT_EQ(log.front().id, "101");
  EXPECT_EQ(log.back().id, "2");
}

TEST(JobLog, SameJobIdFromTwoStoresIsTwoEntries) {
  Fixture f;
  apply_worker_event(f.app, "d1", "a", 1, job("7", "printing"));
  apply_worker_event(f.app, "d2", "b", 1, job("7", "printing"));
  EXPECT_EQ(snapshot(f.app).log.size(), 2u);
}

// The log stands at 3, 2, 1 when d1 is forgotten; its jobs 3 and 1 lie on both sides of d2's job
// and both must go. The printers stay because the list is shared by the stores, even though d1
// reported it.
TEST(ForgetStore, RemovesItsJobsAndEntryButKeepsPrinters) {
  Config c;
  c.pairings = {pairing("d1", "a"), pairing("d2", "b")};
  Fixture f(c);
  f.add_entry("d1");
  f.add_entry("d2");
  apply_worker_event(f.app, "d1", "a", 1, PrintersUpdate{{PrinterInfo{"Zebra", std::nullopt, true}}, "Zebra"});
  apply_worker_event(f.app, "d1", "a", 1, job("1", "printed"));
  apply_worker_event(f.app, "d2", "b", 1, job("2", "printed"));
  apply_worker_event(f.app, "d1", "a", 1, job("3", "printed"));
  forget_store(f.app, "d1");
  const auto ui = snapshot(f.app);
  ASSERT_EQ(ui.log.size(), 1u);
  EXPECT_EQ(ui.log[0].id, "2");
  EXPECT_EQ(ui.printers.size(), 1u);
  f.app.state.with_runtime([](RuntimeState& rt) { EXPECT_EQ(rt.stores.count("d1"), 0u); });
}

// Each report replaces the whole list: A, then B and C, then B alone from a store with no entry.
// Defaults are kept per store, so d1 still has A, and d2, which reported none, has none.
TEST(WorkerEvents, PrintersReplaceTheGlobalListAndSetOnlyThatStoresDefault) {
  Config c;
  c.pairings = {pairing("d1", "a"), pairing("d2", "b")};
  Fixture f(c);
  f.add_entry("d1");
  f.add_entry("d2");
  apply_worker_event(f.app, "d1", "a", 1, PrintersUpdate{{PrinterInfo{"A", std::nullopt, false}}, "A"});
  apply_worker_event(
      f.app, "d2", "b", 1,
      PrintersUpdate{{PrinterInfo{"B", std::nullopt, true}, PrinterInfo{"C", std::nullopt, false}}, std::nullopt});
  apply_worker_event(f.app, "gone", "x", 1, PrintersUpdate{{PrinterInfo{"B", std::nullopt, true}}, "B"});
  const auto ui = snapshot(f.app);
  ASSERT_EQ(ui.printers.size(), 1u);
  EXPECT_EQ(ui.printers[0].name, "B");
  EXPECT_EQ(ui.shops[0].server_default, "A");
  EXPECT_EQ(ui.shops[1].server_default, std::nullopt);
  // An event for a store without an entry leaves the registry alone.
  f.app.state.with_runtime([](RuntimeState& rt) { EXPECT_EQ(rt.stores.count("gone"), 0u); });
}

// Health reports are not filtered by generation: d1 runs worker 2, yet the warning from worker 1
// is taken. A healthy report clears it, and d2 shows no warning.
TEST(WorkerEvents, JournalHealthShowsOnItsStoreUntilItRecovers) {
  Config c;
  c.pairings = {pairing("d1", "a"), pairing("d2", "b")};
  Fixture f(c);
  f.add_entry("d1", 2);
  f.add_entry("d2");
  const std::string why = "the job journal cannot be written (No space left on device)";
  // Told by the replaced worker: the journal is the store's, whichever worker writes it.
  apply_worker_event(f.app, "d1", "a", 1, agent_core::JournalHealth{false, why});
  auto ui = snapshot(f.app);
  EXPECT_EQ(ui.shops[0].journal_warning, why);
  EXPECT_EQ(ui.shops[1].journal_warning, std::nullopt);
  apply_worker_event(f.app, "d1", "a", 2, agent_core::JournalHealth{true, ""});
  EXPECT_EQ(snapshot(f.app).shops[0].journal_warning, std::nullopt);
}

// Connection state and default printer are accepted only from the generation in the store's entry,
// here 2. Jobs and the printer list are taken from worker 1 as well.
TEST(WorkerEvents, AReplacedOrStoppedWorkerCannotChangeTheStoreButItsJobsAndPrintersCount) {
  Config c;
  c.pairings = {pairing("d1", "a")};
  Fixture f(c);
  f.add_entry("d1", 2);  // worker 1 was replaced by worker 2
  apply_worker_event(f.app, "d1", "a", 2, ConnState::online());
  apply_worker_event(f.app, "d1", "a", 2, PrintersUpdate{{PrinterInfo{"A", std::nullopt, true}}, "A"});
  // Worker 1 finishes its batch: the store refused its old token.
  apply_worker_event(f.app, "d1", "a", 1, job("9", "printed"));
  // Were this report's missing default accepted, it would clear the A that worker 2 set.
  apply_worker_event(f.app, "d1", "a", 1, PrintersUpdate{{PrinterInfo{"B", std::nullopt, true}}, std::nullopt});
  apply_worker_event(f.app, "d1", "a", 1, ConnState::unauthorized());
  auto ui = snapshot(f.app);
  EXPECT_EQ(ui.shops[0].conn, ConnState::online());
  EXPECT_EQ(ui.shops[0].server_default, "A");
  ASSERT_EQ(ui.log.size(), 1u);
  EXPECT_EQ(ui.log[0].status, JobStatus::printed);
  ASSERT_EQ(ui.printers.size(), 1u);
  EXPECT_EQ(ui.printers[0].name, "B");
  // Each event still emitted its snapshot.
  EXPECT_EQ(f.shell.payloads.size(), 5u);

  // Once stopped, worker 2 no longer speaks for the store either.
  stop_worker(f.app, "d1");
  // The entry now has no worker, so no generation matches and the last accepted state, online,
  // stays.
  apply_worker_event(f.app, "d1", "a", 2, ConnState::offline("network error: refused"));
  EXPECT_EQ(snapshot(f.app).shops[0].conn, ConnState::online());
}

// No store entry exists for d1, yet both events emit. The last payload has to equal a snapshot
// taken afterwards, so the emit must come after the change.
TEST(WorkerEvents, EveryEventEmitsOneSnapshot) {
  Fixture f;
  apply_worker_event(f.app, "d1", "a", 1, job("1", "printing"));
  apply_worker_event(f.app, "d1", "a", 1, ConnState::online());
  ASSERT_EQ(f.shell.payloads.size(), 2u);
  EXPECT_EQ(f.shell.payloads[1], f.json());
}

// A shell for emits from many threads: it keeps payloads in the order the
// window would get them, and pauses between a snapshot being built and being
// delivered, which is where an unordered emit lets a newer one overtake.
class ConcurrentShell : public RecordingShell {
 public:
  std::vector<std::string> received() {
    std::lock_guard lk(m_mutex);
    return m_received;
  }

 protected:
  // Does not call the base version, so the inherited payloads stays empty and tests read received
  // instead.
  void deliver_to_window(std::string_view event, const std::string& payload) override {
    std::this_thread::yield();
    std::lock_guard lk(m_mutex);
    if (event == "agent-state") m_received.push_back(payload);
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_received;
};

// A counter kept in a state field as decimal text (absent is 0).
std::uint64_t counter(const nlohmann::json& field) {
  return field.is_null() ? 0 : std::stoull(field.get<std::string>());
}
// Counts one step in text: absent becomes 1, and 41 becomes 42.
std::string bump(const std::optional<std::string>& v) { return std::to_string((v ? std::stoull(*v) : 0) + 1); }

TEST(EmitState, ConcurrentEmittersNeverDeliverAnOlderSnapshotAfterANewerOne) {
  ConcurrentShell shell;
  agent_core::Runtime runtime{1, 1};
  agent_core::MemoryCredentialStore credentials;
  App app{AppState("/nonexistent/config.json", "svc", Config{}),
          runtime,
          shell,
          credentials,
          [] { return std::shared_ptr<const agent_core::PrintBackend>(); },
          AppTimings{}};

  // Half the threads change the runtime state, half the configuration; each
  // change is one step of a counter and is followed by an emit.
  constexpr int threads = 4;
  // Four threads with 300 rounds each give 1200 emits; each must deliver its own payload, none
  // merged with another.
  constexpr int rounds = 300;
  std::vector<std::thread> emitters;
  for (int t = 0; t < threads; ++t) {
    emitters.emplace_back([&app, t] {
      for (int i = 0; i < rounds; ++i) {
        if (t % 2 == 0) {
          app.state.with_runtime([](RuntimeState& rt) { rt.update.version = bump(rt.update.version); });
        } else {
          app.state.with_config([](Config& c) { c.last_api_base = bump(c.last_api_base); });
        }
        emit_state(app);
      }
    });
  }
  for (auto& e : emitters) e.join();

  const auto received = shell.received();
  ASSERT_EQ(received.size(), static_cast<std::size_t>(threads * rounds));
  std::uint64_t runtime_seen = 0;
  std::uint64_t config_seen = 0;
  for (std::size_t i = 0; i < received.size(); ++i) {
    const auto ui = nlohmann::json::parse(received[i]);
    const auto r = counter(ui["update"]["version"]);
    const auto c = counter(ui["last_api_base"]);
    // Equal values are fine: a payload may differ only in the other counter, and two threads may
    // both have made their change before either emits. Only a value that goes down shows a stale
    // snapshot.
    ASSERT_GE(r, runtime_seen) << "snapshot " << i << " is older than one delivered before it";
    ASSERT_GE(c, config_seen) << "snapshot " << i << " is older than one delivered before it";
    runtime_seen = r;
    config_seen = c;
  }
  // The emit delivered last must show the final state, or the window would stay out of date with
  // nothing left to correct it.
  EXPECT_EQ(received.back(), to_json(snapshot(app)));
  // Half of the four threads raise each counter, so both end at 2 times 300, which is 600.
  EXPECT_EQ(runtime_seen, static_cast<std::uint64_t>(threads / 2 * rounds));
  EXPECT_EQ(config_seen, static_cast<std::uint64_t>(threads / 2 * rounds));
}

// The listener emits from inside an emit. A second payload then follows, which shows the
// listener's change; the changed flag keeps the second round from emitting again.
TEST(EmitState, AListenerThatEmitsGetsOneMoreRoundInsteadOfADeadlock) {
  Fixture f;
  bool changed = false;
  f.shell.listen([&](const UiState&, const std::string&) {
    if (changed) return;
    changed = true;
    f.app.state.with_runtime([](RuntimeState& rt) { rt.update.state = UpdateState::uptodate; });
    emit_state(f.app);
  });
  emit_state(f.app);
  ASSERT_EQ(f.shell.payloads.size(), 2u);
  EXPECT_EQ(f.shell.payloads.back(), f.json());
  EXPECT_NE(f.shell.payloads.back().find(R"("update":{"state":"uptodate")"), std::string::npos);
}

// Checking, downloading and installing count as under way and are left alone; the other states are
// at rest and move to checking.
TEST(UpdateCheck, RequestMovesToCheckingOnlyFromRestingStatesAndAlwaysWakesTheLoop) {
  struct Case {
    UpdateState from;
    UpdateState to;
  };
  for (const Case c :
       {Case{UpdateState::idle, UpdateState::checking}, Case{UpdateState::error, UpdateState::checking},
        Case{UpdateState::uptodate, UpdateState::checking}, Case{UpdateState::checking, UpdateState::checking},
        Case{UpdateState::downloading, UpdateState::downloading},
        Case{UpdateState::installing, UpdateState::installing},
        Case{UpdateState::package_managed, UpdateState::checking}}) {
    SCOPED_TRACE(name_of(c.from));
    Fixture f;
    // The version is planted to tell the two cases apart: idle ends with no version, downloading
    // still has 2.0.0.
    f.app.state.with_runtime([&](RuntimeState& rt) { rt.update = UpdateStatus{c.from, "2.0.0", std::nullopt}; });
    request_update_check(f.app);
    const auto ui = snapshot(f.app);
    EXPECT_EQ(ui.update.state, c.to);
    // A resting status is replaced whole; one under way is left as it was.
    const bool replaced = c.from != c.to;
    EXPECT_EQ(ui.update.version, replaced ? std::nullopt : std::optional<std::string>("2.0.0"));
    EXPECT_EQ(f.shell.payloads.size(), 1u);
    // The wake-up was remembered for the loop.
    auto waited = f.runtime.spawn(f.app.state.update_trigger.wait());
    EXPECT_TRUE(waited.wait_blocking(std::chrono::seconds(5)));
  }
}

TEST(StopWorker, ParksTheTaskAndTellsTheWorkerToStop) {
  Fixture f;
  auto [tx, rx] = agent_core::make_watch(false);
  f.app.state.with_runtime([&](RuntimeState& rt) {
    rt.stores["d1"].worker = WorkerHandle{std::move(tx), agent_core::Task<void>()};
  });
  stop_worker(f.app, "d1");
  // The test holds the receiving end, so it sees what a worker would see: the stop value turned
  // true, and the channel closed because the sender is gone.
  EXPECT_TRUE(rx.get());
  EXPECT_TRUE(rx.closed());
  f.app.state.with_runtime([](RuntimeState& rt) {
    EXPECT_FALSE(rt.stores["d1"].worker.has_value());
    // The task is kept here and not discarded, so that it can still be waited for.
    EXPECT_EQ(rt.retired_workers.size(), 1u);
  });
  // stop_worker leaves telling the window to its caller.
  EXPECT_TRUE(f.shell.payloads.empty());
}

// Holding both locks could deadlock against a thread that takes them the other way round, so the
// attempt must abort at once.
TEST(LocksDeathTest, TakingBothLocksOnOneThreadAborts) {
  // The threadsafe style runs the test anew in a fresh process, which matters because a plain fork
  // carries over only the calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Fixture f;
        f.app.state.with_config([&](Config&) { f.app.state.with_runtime([](RuntimeState&) {}); });
      },
      "");
}
