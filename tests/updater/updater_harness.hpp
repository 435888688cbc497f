#pragma once

// The updater against real parts: the App with its state and workers, a fake
// store over HTTPS that also serves the release feed and archives, releases
// signed by the real minisign tool, and a program folder with its MANIFEST on
// disk. The shell records restarts instead of re-executing the test.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <nlohmann/json.hpp>

#include "app/shell.hpp"
#include "app/state/state.hpp"
#include "app/stores/supervisor.hpp"
#include "app/updater/updater.hpp"
#include "build_info.hpp"
#include "core/credentials.hpp"
#include "core/log.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/cups_spooler.hpp"
#include "tests/support/job_store.hpp"
#include "tests/support/recording_shell.hpp"
#include "tests/support/release_feed.hpp"
#include "tests/support/temp_dir.hpp"

namespace updater_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent_app::updater::UpdaterSettings;

// Records every "agent-state" payload and every restart request; a restart
// "succeeds" without leaving the test.
class TestShell final : public test_support::RecordingShell {
 public:
  std::expected<void, std::string> restart() override {
    std::lock_guard lk(m_mutex);
    ++m_restarts;
    if (m_on_restart) m_on_restart();
    return {};
  }

  int restarts() const {
    std::lock_guard lk(m_mutex);
    return m_restarts;
  }

  // The update sub-states in the order they were shown since the first one
  // that was not the initial "idle" (workers emit before any check runs),
  // repeats of the same value (from emits of other changes) folded.
  std::vector<nlohmann::json> updates() const {
    std::vector<nlohmann::json> out;
    for (const auto& p : payloads()) {
      auto u = nlohmann::json::parse(p)["update"];
      if (out.empty() && u["state"] == "idle") continue;
      if (out.empty() || out.back() != u) out.push_back(std::move(u));
    }
    return out;
  }

  // The update sub-state shown last, null before any.
  nlohmann::json last() const {
    auto all = updates();
    return all.empty() ? nlohmann::json(nullptr) : all.back();
  }

  // Runs under the shell's restart lock at each restart request.
  void on_restart(std::function<void()> hook) {
    std::lock_guard lk(m_mutex);
    m_on_restart = std::move(hook);
  }

 private:
  mutable std::mutex m_mutex;  // guards the two below
  int m_restarts = 0;
  std::function<void()> m_on_restart;
};

inline nlohmann::json status(const char* state, std::optional<std::string> version = std::nullopt,
                             std::optional<std::string> error = std::nullopt) {
  nlohmann::json j;
  j["state"] = state;
  j["version"] = version ? nlohmann::json(*version) : nlohmann::json(nullptr);
  j["error"] = error ? nlohmann::json(*error) : nlohmann::json(nullptr);
  return j;
}

inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// Shared by every test of a program: two key pairs, the private spooler (so
// printer reports have a real scheduler to ask, and a frozen one holds a
// print), the throwaway CA trusted by every client, and a copy of the
// updater's log.
class UpdaterEnv : public testing::Environment {
 public:
  void SetUp() override {
    keys_dir = std::make_unique<test_support::TempDir>();
    release_keys = test_support::make_minisign_keys(keys_dir->path(), "release");
    other_keys = test_support::make_minisign_keys(keys_dir->path(), "other");
    spooler = std::make_unique<test_support::CupsSpooler>();
    spooler->add_raw_queue("Slow");
    ::setenv("CURL_CA_BUNDLE", test_support::throwaway_tls().cert.c_str(), 1);
    log = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512);
    log->set_pattern("%l: %v");
    agent_core::logger(agent_core::log_updater)->sinks().push_back(log);
  }
  void TearDown() override {
    spooler.reset();
    keys_dir.reset();
  }

  static inline std::unique_ptr<test_support::TempDir> keys_dir;
  static inline test_support::MinisignKeyPair release_keys;
  static inline test_support::MinisignKeyPair other_keys;
  static inline std::unique_ptr<test_support::CupsSpooler> spooler;
  // The store of the running test's harness, and whether its prints are held.
  static inline const test_support::JobStore* store = nullptr;
  static inline bool hold = false;
  static inline std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log;
};

// The updater's log records so far, as "level: text".
inline std::vector<std::string> updater_log() { return UpdaterEnv::log->last_formatted(); }

inline bool log_has(const std::string& line) {
  for (auto l : updater_log()) {
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    if (l == line) return true;
  }
  return false;
}

// Slow prints: the scheduler is frozen (SIGSTOP) once the workers have
// reported their printers, so every hand-over waits in the middle until the
// test lets them all go on. A print has started once its document was
// fetched: the hand-over follows at once.
inline std::size_t slow_prints_started() {
  return UpdaterEnv::store != nullptr ? UpdaterEnv::store->downloads().size() : 0;
}
inline void release_slow_prints() {
  UpdaterEnv::hold = false;
  UpdaterEnv::spooler->resume();
}
// Makes later prints wait again (from the next start of the workers).
inline void hold_slow_prints() { UpdaterEnv::hold = true; }

struct StoreDevice {
  std::string token;
  std::string device_id;
  std::string shop;
};

inline const StoreDevice first_store{"cbd_update_one", "dev-1", "one.myshopify.com"};
inline const StoreDevice second_store{"cbd_update_two", "dev-2", "two.myshopify.com"};

struct HarnessOptions {
  // Stores paired at start (all on the harness's store); none for an unpaired agent.
  std::vector<StoreDevice> paired{first_store};
  std::uint64_t poll_wait = 20;
  agent_app::AppTimings timings = [] {
    agent_app::AppTimings t;
    t.worker_backoff_unit = 50ms;
    t.worker_backoff_cap = 1000ms;
    t.report_interval = 300s;
    t.report_retry = 300s;
    t.api.store = 30s;
    t.api.connect = 2s;
    t.updater.uptodate_display = 150ms;
    t.updater.request_timeout = 10s;
    t.updater.download_limit = 20s;
    t.updater.settle_deadline = 20s;
    t.updater.first_delay = 1h;
    t.updater.interval = 1h;
    return t;
  }();
};

inline constexpr const char* installed_version_script = "#!/bin/sh\necho 1.1.1\n";
inline constexpr const char* new_version_script = "#!/bin/sh\necho 1.2.0\n";

class Harness {
 public:
  explicit Harness(HarnessOptions options = {}) : m_options(std::move(options)) {
    agent_core::Config config;
    config.poll_wait = m_options.poll_wait;
    for (const auto& d : m_options.paired) {
      store.add_device(d.token, d.device_id, "Slow");
      config.pairings.push_back(pairing(d));
      (void)credentials.set(agent_core::build::app_id, d.device_id, d.token);
    }
    app = std::unique_ptr<agent_app::App>(new agent_app::App{
        agent_app::AppState("/nonexistent/config.json", std::string(agent_core::build::app_id), std::move(config)),
        runtime, shell, credentials, [] { return std::make_shared<const agent_core::CupsBackend>(); },
        m_options.timings});

    // Installed as `cmake --install` lays it out under a prefix of its own.
    program_dir = dir / "prefix" / "lib" / "crateblossom-print";
    test_support::write_file(program_dir / "crateblossom-print", installed_version_script, 0755);
    test_support::write_file(program_dir / "share" / "readme.txt", "version 1.1.1\n");
    test_support::write_manifest(program_dir, "1.1.1");
    settings.public_key = UpdaterEnv::release_keys.public_base64();
    settings.program_dir = program_dir;
    settings.package_managed = false;
    settings.ca_file = store.sim().ca_file();
    UpdaterEnv::store = &store;
    hold_slow_prints();
  }

  ~Harness() {
    release_slow_prints();
    UpdaterEnv::store = nullptr;
    if (m_loop.valid()) {
      m_loop.cancel();
      (void)m_loop.wait_blocking(20s);
    }
    // Workers and their pumps are ended the normal way before the runtime
    // stops, so no coroutine frame of theirs is torn down by the shutdown.
    const auto ids = app->state.with_runtime([](agent_app::RuntimeState& rt) {
      std::vector<std::string> out;
      for (const auto& [id, entry] : rt.stores) out.push_back(id);
      return out;
    });
    for (const auto& id : ids) agent_app::stop_worker(*app, id);
    const auto retired = app->state.with_runtime([](agent_app::RuntimeState& rt) { return rt.retired_workers; });
    for (const auto& t : retired) (void)t.wait_blocking(20s);
    if (!retired.empty()) std::this_thread::sleep_for(50ms);  // lets the pumps see their senders go
    if (auto loop = agent_app::stop_follow_loop(*app); loop.valid()) loop.wait_blocking(10s);
    // The update task and anything else still running refer to the App: end them first.
    runtime.stop();
  }

  agent_core::Pairing pairing(const StoreDevice& d) const {
    return agent_core::Pairing{store.sim().base_url(), d.device_id, d.shop, "Packing desk", std::nullopt};
  }

  // The program folder of release 1.2.0, with its MANIFEST.
  fs::path make_release_dir(const std::string& name = "release-1.2.0") {
    const fs::path r = dir / name;
    test_support::write_file(r / "crateblossom-print", new_version_script, 0755);
    test_support::write_file(r / "share" / "readme.txt", "version 1.2.0\n");
    test_support::write_file(r / "lib" / "libhelper.so.1", "helper 1.2.0");
    fs::create_symlink("libhelper.so.1", r / "lib" / "libhelper.so");
    test_support::write_manifest(r, "1.2.0");
    return r;
  }

  // Release 1.2.0 as published: the archive layout around make_release_dir().
  std::string release_archive() { return test_support::release_archive(make_release_dir(), "1.2.0"); }

  // Serves `archive` at a fresh path, signs it (with the trusted comment a
  // release of `version` for this machine carries, unless `comment` is given)
  // and offers it as `version`. Returns the Base64 signature the feed carries.
  std::string publish(const std::string& version, const std::string& archive,
                      const test_support::MinisignKeyPair& keys = UpdaterEnv::release_keys,
                      test_support::SignStyle style = test_support::SignStyle::prehashed,
                      std::optional<std::string> comment = std::nullopt) {
    const std::string name = "agent-" + version + "-" + std::to_string(++m_published) + ".tar.gz";
    const fs::path file = dir / name;
    test_support::write_file(file, archive);
    const std::string signature =
        test_support::minisign_sign(keys, file, comment.value_or(test_support::release_comment(version)), style);
    offer(version, "/releases/" + name, archive, signature);
    return signature;
  }

  // Names beside the program folder that an update leaves behind (its
  // staging directories start with ".crateblossom-print.").
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(program_dir.parent_path())) {
      if (e.path().filename().string().starts_with(".crateblossom-print.")) out.push_back(e.path().filename());
    }
    return out;
  }

  // Offers `served` at `path` with the given signature text.
  void offer(const std::string& version, const std::string& path, std::string served, const std::string& signature) {
    feed.serve_archive(path, std::move(served));
    feed.serve_feed(test_support::feed_json(version, feed.url_of(path), signature));
  }

  void start_workers() {
    agent_app::start_all_workers(*app);
    if (!UpdaterEnv::hold) return;
    // The reports need the scheduler; the prints after them find it frozen.
    (void)store.wait_for_reports(m_options.paired.size(), 20s);
    UpdaterEnv::spooler->pause();
  }

  // Starts the update loop as the setup step does, but keeps its handle so
  // that it can be ended before the runtime stops.
  void start_loop() { m_loop = runtime.spawn(agent_app::updater::update_loop(*app, settings)); }

  // Runs one whole check and waits for it to end.
  void check(bool manual, std::chrono::milliseconds timeout = 60s) {
    auto task = runtime.spawn(agent_app::updater::run_update_check(*app, manual, settings));
    ASSERT_TRUE(task.wait_blocking(timeout)) << "the update check did not end";
    ASSERT_EQ(task.outcome(), agent_core::TaskOutcome::Returned) << task.error();
  }

  std::optional<agent_core::Task<void>> worker_task(const std::string& device_id) {
    return app->state.with_runtime([&](agent_app::RuntimeState& rt) -> std::optional<agent_core::Task<void>> {
      auto it = rt.stores.find(device_id);
      if (it == rt.stores.end() || !it->second.worker) return std::nullopt;
      return it->second.worker->task;
    });
  }
  // The update status as the state holds it now. Payloads recorded by the
  // shell can arrive out of order when a worker's pump emits at the same time.
  nlohmann::json update_now() {
    const auto u = app->state.with_runtime([](agent_app::RuntimeState& rt) { return rt.update; });
    return status(std::string(agent_app::name_of(u.state)).c_str(), u.version, u.error);
  }
  bool suspended() {
    return app->state.with_runtime([](agent_app::RuntimeState& rt) { return rt.workers_suspended; });
  }
  std::size_t retired() {
    return app->state.with_runtime([](agent_app::RuntimeState& rt) { return rt.retired_workers.size(); });
  }

  // Polls the store received from one device token.
  std::size_t polls_from(const std::string& token) {
    std::size_t n = 0;
    for (const auto& p : store.polls()) n += p.token == token;
    return n;
  }

  HarnessOptions m_options;
  test_support::TempDir dir;
  test_support::JobStore store{test_support::SimOptions::https()};
  test_support::ReleaseFeed feed{store.sim()};
  agent_core::Runtime runtime;
  TestShell shell;
  agent_core::MemoryCredentialStore credentials;
  std::unique_ptr<agent_app::App> app;
  UpdaterSettings settings;
  fs::path program_dir;

 private:
  int m_published = 0;
  agent_core::Task<void> m_loop;
};

}  // namespace updater_test
