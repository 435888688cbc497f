#pragma once

// One agent as the window sees it: the command dispatcher over a real App
// with the real Secret Service keyring (the test runs under with-keyring), a
// real configuration file in a temp directory, the simulated store with its
// pairing endpoints, and shrunk timings. Every "agent-state" payload is kept.
// When it goes away it checks that no device or poll token reached the log.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <nlohmann/json.hpp>

#include "app/commands/dispatch.hpp"
#include "app/pairing/flows.hpp"
#include "app/platform/autostart.hpp"
#include "app/platform/browser.hpp"
#include "app/state/state.hpp"
#include "app/stores/supervisor.hpp"
#include "build_info.hpp"
#include "core/credentials.hpp"
#include "core/jobs/print.hpp"
#include "core/log.hpp"
#include "tests/support/pairing_store.hpp"
#include "tests/support/store_sim.hpp"
#include "tests/support/temp_dir.hpp"

namespace pairing_test {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using agent_app::App;
using agent_app::CommandAnswer;

// Everything every logger of the agent writes, at every level.
class LogCapture {
 public:
  static LogCapture& get() {
    static LogCapture capture;
    return capture;
  }
  std::string text() {
    std::lock_guard lk(m_mutex);
    m_sink->flush();
    return m_stream.str();
  }

 private:
  LogCapture() {
    m_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(m_stream);
    m_sink->set_level(spdlog::level::trace);
    for (const auto& target : {agent_core::log_app, agent_core::log_jobs, agent_core::log_updater}) {
      auto l = agent_core::logger(target);
      l->sinks().push_back(m_sink);
      l->set_level(spdlog::level::trace);
      l->flush_on(spdlog::level::trace);
    }
  }
  std::mutex m_mutex;
  std::ostringstream m_stream;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> m_sink;
};

// The desktop as the tests need it: the real XDG autostart entry (under a
// private XDG_CONFIG_HOME), a browser opener that records links and succeeds
// or fails with a given text, and failures to inject into the autostart calls.
class TestShell : public agent_app::Shell {
 public:
  std::expected<bool, std::string> autostart_enabled() override {
    std::lock_guard lk(m_mutex);
    if (query_error) return std::unexpected(*query_error);
    return agent_app::autostart_entry_enabled();
  }
  std::expected<void, std::string> set_autostart(bool enabled) override {
    {
      std::lock_guard lk(m_mutex);
      if (set_error) return std::unexpected(*set_error);
    }
    return agent_app::set_autostart_entry(enabled);
  }
  std::expected<void, std::string> open_url(const std::string& url) override { return open_url_watched(url, {}); }
  std::expected<void, std::string> open_url_watched(const std::string& url, const LateOpenFailure& late) override {
    {
      std::lock_guard lk(m_mutex);
      opened.push_back(url);
      if (open_error) return std::unexpected(*open_error);
      if (!real_opener) return {};
    }
    return agent_app::open_in_browser(url, reaper, agent_app::opener_grace, late);
  }
  // Where a browser that outlives the opener's grace is reaped.
  boost::asio::any_io_executor reaper;
  // From now on links go to the product's opener (xdg-open) after being recorded.
  void use_real_opener() {
    std::lock_guard lk(m_mutex);
    real_opener = true;
  }
  void show_main_window() override {}
  std::expected<void, std::string> restart() override { return std::unexpected(std::string("not in tests")); }

  void fail_open(std::optional<std::string> text) {
    std::lock_guard lk(m_mutex);
    open_error = std::move(text);
  }
  void fail_query(std::optional<std::string> text) {
    std::lock_guard lk(m_mutex);
    query_error = std::move(text);
  }
  void fail_set(std::optional<std::string> text) {
    std::lock_guard lk(m_mutex);
    set_error = std::move(text);
  }
  std::vector<std::string> opened_urls() {
    std::lock_guard lk(m_mutex);
    return opened;
  }

 protected:
  void deliver_to_window(std::string_view, const std::string&) override {}

 private:
  std::mutex m_mutex;
  std::vector<std::string> opened;
  std::optional<std::string> open_error;
  std::optional<std::string> query_error;
  std::optional<std::string> set_error;
  bool real_opener = false;
};

struct HarnessOptions {
  // Where config.json goes; default: a fresh directory in the temp dir.
  std::optional<std::filesystem::path> config_path{};
  // The configuration at start, given the simulator's base URL.
  std::function<agent_core::Config(const std::string& base)> config{};
  std::chrono::milliseconds second{10};
  std::chrono::milliseconds store_timeout{2000};
};

class Harness {
 public:
  explicit Harness(HarnessOptions options = {}) : store(sim) {
    LogCapture::get();
    // Autostart entries land in this test's own directory, and lp/lpstat of a
    // started worker reach no spooler at all.
    setenv("XDG_CONFIG_HOME", (dir / "xdg").c_str(), 1);
    setenv("CUPS_SERVER", (dir / "no-cups.sock").c_str(), 1);
    config_path = options.config_path.value_or(dir / "cfg" / "config.json");

    std::mt19937_64 rng{std::random_device{}()};
    service = "com.crateblossom.printagent.test-" + std::to_string(rng());

    agent_app::AppTimings timings;
    timings.worker_backoff_unit = 10ms;
    timings.worker_backoff_cap = 100ms;
    timings.report_retry = 200ms;
    timings.api.pairing = 5s;
    timings.api.store = options.store_timeout;
    timings.api.cancel = 2s;
    timings.api.connect = 2s;
    timings.pairing.second = options.second;
    timings.pairing.on_wait = [this](std::uint64_t secs) {
      std::lock_guard lk(m_mutex);
      m_waits.push_back(secs);
      m_changed.notify_all();
    };
    agent_core::Config config = options.config ? options.config(sim.base_url()) : agent_core::Config{};
    app.reset(new App{agent_app::AppState(config_path, service, std::move(config)), runtime, shell, credentials,
                      [] { return std::make_shared<agent_core::CupsBackend>(); }, timings});
    shell.reaper = runtime.executor();
    shell.listen([this](const agent_app::UiState&, const std::string& payload) {
      std::lock_guard lk(m_mutex);
      m_events.push_back(Json::parse(payload));
      m_changed.notify_all();
    });
  }

  // Ends every worker and poll task while the runtime still runs, then stops
  // it. (Destroying a runtime with live workers and pumps can deadlock in the
  // channel wake-ups, so the agent is brought to rest first.)
  void shutdown() {
    if (m_shut_down) return;
    m_shut_down = true;
    std::vector<std::string> ids;
    std::optional<agent_app::BrowserRequest> pending;
    app->state.with_runtime([&](agent_app::RuntimeState& rt) {
      for (const auto& [id, entry] : rt.stores) ids.push_back(id);
      pending = std::exchange(rt.browser_request, std::nullopt);
    });
    pending.reset();
    for (const auto& id : ids) agent_app::stop_worker(*app, id);
    auto retired = app->state.with_runtime([](agent_app::RuntimeState& rt) { return rt.retired_workers; });
    for (const auto& task : retired) EXPECT_TRUE(task.wait_blocking(10s)) << "a worker did not stop";
    if (auto loop = agent_app::stop_follow_loop(*app); loop.valid()) loop.wait_blocking(10s);
    // The pumps end once their worker's last event is applied.
    std::this_thread::sleep_for(50ms);
    runtime.stop();
  }

  ~Harness() {
    shutdown();
    const std::string log = LogCapture::get().text();
    for (const auto& secret : store.secrets()) {
      EXPECT_EQ(log.find(secret), std::string::npos) << "a token reached the log: " << secret;
    }
    for (const auto& secret : extra_secrets) EXPECT_EQ(log.find(secret), std::string::npos);
  }

  // Runs a command and waits for its one answer.
  CommandAnswer call(std::string_view name, const Json& args = Json::object(),
                     std::chrono::milliseconds timeout = 15s) {
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto answered = std::make_shared<int>(0);
    agent_app::dispatch(*app, name, args, [promise, answered](CommandAnswer a) {
      ++*answered;
      promise->set_value(std::move(a));
    });
    auto future = promise->get_future();
    if (future.wait_for(timeout) != std::future_status::ready) {
      ADD_FAILURE() << "command " << name << " did not answer";
      return std::unexpected(std::string("<no answer>"));
    }
    return future.get();
  }

  // Runs a command that must answer before dispatch returns.
  CommandAnswer call_sync(std::string_view name, const Json& args = Json::object()) {
    std::optional<CommandAnswer> answer;
    agent_app::dispatch(*app, name, args, [&](CommandAnswer a) { answer = std::move(a); });
    if (!answer) {
      ADD_FAILURE() << "command " << name << " did not answer synchronously";
      return std::unexpected(std::string("<no answer>"));
    }
    return *answer;
  }

  // The parsed JSON of a successful answer.
  static Json value(const CommandAnswer& a) {
    if (!a) {
      ADD_FAILURE() << "command failed: " << a.error();
      return Json();
    }
    return Json::parse(a->text);
  }

  Json state() { return value(call_sync("get_state")); }

  std::vector<Json> events() {
    std::lock_guard lk(m_mutex);
    return m_events;
  }
  std::size_t event_count() { return events().size(); }

  // Waits for an "agent-state" payload (any, from the start) matching `pred`.
  std::optional<Json> wait_for_event(const std::function<bool(const Json&)>& pred,
                                     std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(m_mutex);
    std::optional<Json> found;
    m_changed.wait_for(lk, timeout, [&] {
      for (const auto& e : m_events) {
        if (pred(e)) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<std::uint64_t> waits() {
    std::lock_guard lk(m_mutex);
    return m_waits;
  }
  bool wait_for_waits(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(m_mutex);
    return m_changed.wait_for(lk, timeout, [&] { return m_waits.size() >= n; });
  }

  // The token the keyring holds for a device id, as any other Secret Service
  // client sees it: the entry of the configured pairing with that id, or,
  // when none is configured, any entry of this service and id (an entry left
  // behind under any server or shop counts).
  std::optional<std::string> keyring(const std::string& device_id) {
    std::string query = "lookup service '" + service + "' account '" + device_id + "'";
    if (auto p = configured(device_id)) query += " api_base '" + p->api_base + "' shop '" + p->shop + "'";
    const std::string out = secret_tool(query);
    if (out.empty()) return std::nullopt;
    return out;
  }
  std::optional<std::string> keyring(const agent_core::Pairing& p) {
    auto got = credentials.get(agent_core::token_key(service, p));
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error());
    return got ? *got : std::nullopt;
  }
  // Plants the token of a configured pairing (under its full identity), or,
  // for an id that is not configured, the way an older version stored it.
  void put_token(const std::string& device_id, const std::string& token) {
    if (auto p = configured(device_id)) {
      ASSERT_TRUE(credentials.set(agent_core::token_key(service, *p), token).has_value());
    } else {
      ASSERT_EQ(std::system(("printf %s '" + token + "' | secret-tool store --label=old xdg:schema " +
                             std::string(agent_core::build::app_id) + ".DeviceToken service '" + service +
                             "' account '" + device_id + "'")
                                .c_str()),
                0);
    }
    extra_secrets.push_back(token);
  }

  std::optional<agent_core::Pairing> configured(const std::string& device_id) {
    return app->state.with_config([&](const agent_core::Config& c) -> std::optional<agent_core::Pairing> {
      for (const auto& p : c.pairings) {
        if (p.device_id == device_id) return p;
      }
      return std::nullopt;
    });
  }

  static std::string secret_tool(const std::string& args) {
    const std::string cmd = "secret-tool " + args + " 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return "<popen failed>";
    std::string out;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
  }

  // The configuration file as JSON, or null when there is none.
  Json config_file() {
    std::ifstream in(config_path);
    if (!in) return Json();
    std::stringstream ss;
    ss << in.rdbuf();
    return Json::parse(ss.str());
  }

  std::string base() const { return sim.base_url(); }

  test_support::TempDir dir;
  test_support::StoreSim sim;
  test_support::PairingStore store;
  std::filesystem::path config_path;
  std::string service;
  agent_core::Runtime runtime;
  TestShell shell;
  agent_core::SecretServiceStore credentials;
  std::unique_ptr<App> app;
  std::vector<std::string> extra_secrets;

 private:
  bool m_shut_down = false;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Json> m_events;
  std::vector<std::uint64_t> m_waits;
};

inline const Json idle_flow = Json::parse(R"({"state":"idle","error":null,"user_code":null,"browser_url":null})");

inline std::vector<std::string> device_ids(const Json& ui) {
  std::vector<std::string> ids;
  for (const auto& s : ui.at("shops")) ids.push_back(s.at("device_id").get<std::string>());
  return ids;
}

}  // namespace pairing_test
