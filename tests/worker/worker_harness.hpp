#pragma once

// The whole job road in one process: the real App with its state, start_worker,
// the event pump and the CUPS backend, a fake store on a real socket and a
// private spooler. Timings are shrunk so back-off and retries take
// milliseconds; the long-poll wait stays the agent's own (5 s at least), so
// idle polls simply stay held until the test ends or stops the worker.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell.hpp"
#include "app/state/state.hpp"
#include "app/stores/supervisor.hpp"
#include "build_info.hpp"
#include "core/credentials.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/cups_spooler.hpp"
#include "tests/support/job_store.hpp"
#include "tests/support/recording_shell.hpp"

namespace worker_test {

using namespace std::chrono_literals;

using test_support::RecordingShell;

inline constexpr const char* token = "cbd_test_token_1";
inline constexpr const char* device_id = "dev-1";
inline constexpr const char* shop = "crate-test.myshopify.com";

// Polls `cond` every 5 ms until it holds or the time passes.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

struct HarnessOptions {
  std::uint64_t poll_wait = 20;
  bool store_token = true;
  // The job journals' directory; empty keeps finished jobs in memory only.
  std::filesystem::path journal_dir{};
  // The spooler's deadlines (the product's unless a test shortens them).
  agent_core::SpoolerTimings spooler_timings{};
  agent_app::AppTimings timings = [] {
    agent_app::AppTimings t;
    t.worker_backoff_unit = 50ms;
    t.worker_backoff_cap = 3000ms;
    t.report_interval = 300s;
    t.report_retry = 30s;
    t.api.store = 10s;
    t.api.connect = 2s;
    return t;
  }();
};

// One agent with one pairing against one fake store.
class Harness {
 public:
  explicit Harness(HarnessOptions options = {}) : m_options(std::move(options)) {
    store.add_device(token, device_id);
    agent_core::Config config;
    config.poll_wait = m_options.poll_wait;
    config.pairings.push_back(pairing());
    if (m_options.store_token) {
      (void)credentials.set(agent_core::build::app_id, device_id, token);
    }
    app = std::unique_ptr<agent_app::App>(new agent_app::App{
        agent_app::AppState("/nonexistent/config.json", std::string(agent_core::build::app_id), std::move(config)),
        runtime, shell, credentials,
        [timings = m_options.spooler_timings] { return std::make_shared<const agent_core::CupsBackend>(timings); },
        m_options.timings, m_options.journal_dir});
  }

  ~Harness() {
    // Workers and pumps refer to the App: end them before it goes. They are
    // ended the ordinary way (stop, then the pump drains) rather than by
    // destroying their frames in Runtime::stop, which can deadlock when a
    // worker's frame is destroyed while its pump still waits.
    agent_app::stop_worker(*app, device_id);
    auto tasks = app->state.with_runtime([](agent_app::RuntimeState& rt) { return rt.retired_workers; });
    for (const auto& t : tasks) t.wait_blocking(15s);
    if (auto loop = agent_app::stop_follow_loop(*app); loop.valid()) loop.wait_blocking(10s);
    std::this_thread::sleep_for(50ms);
    runtime.stop();
  }

  agent_core::Pairing pairing() const {
    return agent_core::Pairing{store.sim().base_url(), device_id, shop, "Packing desk", std::nullopt};
  }

  void start() { agent_app::start_worker(*app, pairing()); }

  // The worker task of the store, if one is registered.
  std::optional<agent_core::Task<void>> task() {
    return app->state.with_runtime([](agent_app::RuntimeState& rt) -> std::optional<agent_core::Task<void>> {
      auto it = rt.stores.find(device_id);
      if (it == rt.stores.end() || !it->second.worker) return std::nullopt;
      return it->second.worker->task;
    });
  }

  std::string ui_json() { return agent_app::to_json(agent_app::snapshot(*app)); }
  nlohmann::json ui() { return nlohmann::json::parse(ui_json()); }

  nlohmann::json conn() { return ui()["shops"][0]["conn"]; }

  // The log entry of a job, or null.
  nlohmann::json log_entry(const std::string& id) {
    const auto state = ui();
    for (const auto& e : state["log"]) {
      if (e["id"] == id) return e;
    }
    return nullptr;
  }

  HarnessOptions m_options;
  test_support::JobStore store;
  agent_core::Runtime runtime;
  RecordingShell shell;
  agent_core::MemoryCredentialStore credentials;
  std::unique_ptr<agent_app::App> app;
};

// One private spooler per test program; each test adds queues of its own.
class SpoolerEnv : public testing::Environment {
 public:
  void SetUp() override { spooler = std::make_unique<test_support::CupsSpooler>(); }
  void TearDown() override { spooler.reset(); }
  static inline std::unique_ptr<test_support::CupsSpooler> spooler;
};

inline test_support::CupsSpooler& spooler() { return *SpoolerEnv::spooler; }

// A queue name unique to the running test.
inline std::string queue_for_test(const std::string& suffix = "") {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->name()) + suffix;
  for (auto& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') c = '_';
  }
  return name.substr(0, 120);
}

// Queues `count` raw jobs "<prefix>0", "<prefix>1", … for the test's device,
// each document "<text> <n>".
inline void enqueue_raw_jobs(test_support::JobStore& store, const std::string& prefix, const std::string& queue,
                             const std::string& text, int count = 3) {
  for (int i = 0; i < count; ++i) {
    store.enqueue(token, test_support::StoreJob{.id = prefix + std::to_string(i),
                                                .format = "raw",
                                                .printer = queue,
                                                .document = text + " " + std::to_string(i)});
  }
}

}  // namespace worker_test
