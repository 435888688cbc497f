// The agent starts before the session's keyring does (as at sign-in): the
// store shows why it waits, keeps asking with the worker's back-off, and
// comes online by itself once the keyring answers. Runs under
// `with-keyring --later`: a private bus on which no Secret Service runs or can
// be activated until the test starts one.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/state/state.hpp"
#include "app/stores/supervisor.hpp"
#include "build_info.hpp"
#include "core/credentials.hpp"
#include "core/jobs/print.hpp"
#include "tests/support/job_store.hpp"
#include "tests/support/keyring_daemon.hpp"
#include "tests/support/recording_shell.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

TEST(KeyringLater, AStoreWaitsForTheKeyringAndComesOnlineWithoutARestart) {
  ASSERT_NE(std::getenv("CB_KEYRING_PASSWORD"), nullptr) << "run under tests/support/with-keyring --later";
  ASSERT_FALSE(test_support::KeyringDaemon::has_owner()) << "no keyring yet";

  const std::string service = std::string(agent_core::build::app_id) + ".test-later";
  const std::string token = "cbd_later_token";
  test_support::JobStore store;
  store.add_device(token, "dev-1");
  const agent_core::Pairing pairing{store.sim().base_url(), "dev-1", "later-shop.myshopify.com", "Desk", std::nullopt};

  // The token was stored in an earlier session; that keyring is gone now.
  test_support::KeyringDaemon daemon;
  {
    ASSERT_TRUE(daemon.start());
    const std::string plant = "printf %s " + token + " | secret-tool store --label=t xdg:schema " +
                              std::string(agent_core::build::app_id) + ".DeviceToken service " + service +
                              " account dev-1 api_base " + pairing.api_base + " shop " + pairing.shop;
    ASSERT_EQ(std::system(plant.c_str()), 0);
    daemon.stop();
    ASSERT_FALSE(test_support::KeyringDaemon::has_owner());
  }

  agent_core::Runtime runtime;
  test_support::RecordingShell shell;
  agent_core::SecretServiceStore credentials;
  agent_app::AppTimings timings;
  timings.worker_backoff_unit = 20ms;
  timings.worker_backoff_cap = 200ms;
  timings.api.store = 10s;
  timings.api.connect = 2s;
  agent_core::Config config;
  config.poll_wait = 5;  // an idle poll is answered after 5 s, the shortest a worker asks for
  config.pairings.push_back(pairing);
  // Printer reports reach no spooler at all.
  ::setenv("CUPS_SERVER", "/nonexistent/cups.sock", 1);
  auto app = std::unique_ptr<agent_app::App>(
      new agent_app::App{agent_app::AppState("/nonexistent/config.json", service, std::move(config)), runtime, shell,
                         credentials, [] { return std::make_shared<const agent_core::CupsBackend>(); }, timings});
  auto conn = [&] { return Json::parse(agent_app::to_json(agent_app::snapshot(*app)))["shops"][0]["conn"]; };
  auto state = [&] {
    const Json c = conn();
    return c.is_object() ? c.value("state", "") : std::string("none");
  };

  // Setup runs this on the UI thread: it must come back without waiting for
  // the credential store.
  const auto before = std::chrono::steady_clock::now();
  agent_app::start_all_workers(*app);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);

  ASSERT_TRUE(eventually([&] { return state() == "offline"; }, 10s)) << conn();
  const std::string waiting_text = conn()["error"];
  EXPECT_TRUE(waiting_text.starts_with("credential store unavailable: ")) << waiting_text;
  // A few retries go by while the keyring is away.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(conn()["error"], waiting_text) << "the first failure's text stays";

  ASSERT_TRUE(daemon.start());
  ASSERT_TRUE(eventually([&] { return !store.polls().empty(); }, 10s)) << "the worker polls with the token";
  ASSERT_TRUE(eventually([&] { return state() == "online"; }, 20s)) << conn();

  for (const auto& payload : shell.payloads()) {
    EXPECT_EQ(payload.find(agent_app::token_missing_text), std::string::npos) << "nothing asked to pair again";
    EXPECT_EQ(payload.find(token), std::string::npos);
  }

  agent_app::stop_worker(*app, "dev-1");
  auto retired = app->state.with_runtime([](agent_app::RuntimeState& rt) { return rt.retired_workers; });
  for (const auto& t : retired) EXPECT_TRUE(t.wait_blocking(10s));
  if (auto loop = agent_app::stop_follow_loop(*app); loop.valid()) loop.wait_blocking(10s);
  std::this_thread::sleep_for(50ms);
  runtime.stop();
}

}  // namespace
