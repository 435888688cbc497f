// A computer without a session bus (a print server with no desktop session):
// device tokens go to private files under the state directory, the pairing
// survives a restart, and unpairing removes its file. The configuration file
// never holds a token.

#include "tests/pairing/harness.hpp"

#include <sys/stat.h>

#include "app/stores/supervisor.hpp"

namespace pairing_test {
namespace {

// Uses lstat, so a symbolic link would be judged by its own mode and not by its target's. The mask
// drops the file type and keeps the permission bits. If lstat fails the expectation records it and
// the zeroed struct gives mode 0.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The error_code overload turns a directory that cannot be opened into an empty range instead of
// an exception, so a missing directory gives an empty list.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

// One agent process's worth of App over the system credential store.
struct Agent {
  // The configuration is loaded afresh from config_path, so a second Agent starts from what the
  // first one left on disk.
  Agent(const std::filesystem::path& config_path, const std::string& service, agent_app::AppTimings timings,
        agent_app::Shell& shell)
      : credentials(agent_core::make_system_credential_store()),
        app(new App{agent_app::AppState(config_path, service, agent_core::Config::load(config_path)), runtime, shell,
                    *credentials, [] { return std::make_shared<agent_core::CupsBackend>(); }, timings}) {}
  // Workers and the follow loop are stopped and awaited while the runtime still runs, since their
  // tasks need it to finish. The ids are copied out first so that stop_worker is called outside
  // the with_runtime callback.
  ~Agent() {
    std::vector<std::string> ids;
    app->state.with_runtime([&](agent_app::RuntimeState& rt) {
      for (const auto& [id, entry] : rt.stores) ids.push_back(id);
    });
    for (const auto& id : ids) agent_app::stop_worker(*app, id);
    auto retired = app->state.with_runtime([](agent_app::RuntimeState& rt) { return rt.retired_workers; });
    for (const auto& t : retired) t.wait_blocking(10s);
    if (auto loop = agent_app::stop_follow_loop(*app); loop.valid()) loop.wait_blocking(10s);
    std::this_thread::sleep_for(50ms);
    runtime.stop();
  }
  // Declaration order matters: app is built from runtime and *credentials, so it comes last and is
  // destroyed first.
  agent_core::Runtime runtime;
  std::unique_ptr<agent_core::CredentialStore> credentials;
  std::unique_ptr<App> app;
};

// Turns the callback of dispatch into a blocking call. The promise is shared with the callback, so
// an answer that arrives after the 15 s limit still finds it alive; the caller has by then
// received "<no answer>" as an error.
CommandAnswer call(App& app, std::string_view name, const Json& args) {
  auto promise = std::make_shared<std::promise<CommandAnswer>>();
  agent_app::dispatch(app, name, args, [promise](CommandAnswer a) { promise->set_value(std::move(a)); });
  auto future = promise->get_future();
  if (future.wait_for(15s) != std::future_status::ready) return std::unexpected(std::string("<no answer>"));
  return future.get();
}

TEST(TokenFiles, WithoutASessionBusPairingSurvivesARestartAndUnpairingRemovesItsFile) {
  test_support::TempDir dir;
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "xdg").c_str(), 1);
  ::setenv("CUPS_SERVER", (dir / "no-cups.sock").c_str(), 1);
  ASSERT_FALSE(agent_core::session_bus_reachable()) << "this machine has a user bus socket; the case cannot run";

  test_support::StoreSim sim;
  test_support::PairingStore store(sim);
  TestShell shell;
  const auto config_path = dir / "cfg" / "config.json";
  const std::string service(agent_core::build::app_id);
  agent_app::AppTimings timings;
  timings.worker_backoff_unit = 10ms;
  timings.worker_backoff_cap = 100ms;
  timings.api.store = 2s;
  timings.api.connect = 2s;
  const auto tokens = agent_core::state_dir() / "tokens";
  EXPECT_EQ(tokens, dir / "state" / "com.crateblossom.printagent" / "tokens");

  store.accept_code("123456", "alpha-goods.myshopify.com");
  {
    // The end of this block runs ~Agent and plays the part of the process exiting.
    Agent agent(config_path, service, timings, shell);
    EXPECT_EQ(agent.credentials->location(), "token files in " + tokens.string());
    ASSERT_TRUE(call(*agent.app, "pair", {{"code", "123456"}, {"apiBase", sim.base_url()}}).has_value());
    const auto d = store.devices().at(0);
    ASSERT_TRUE(store.wait_for_worker_requests(d.token, 1, 10s));

    EXPECT_EQ(mode_of(tokens), 0700u);
    const auto files = files_in(tokens);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(mode_of(files[0]), 0600u);
    std::ifstream in(files[0]);
    std::stringstream ss;
    ss << in.rdbuf();
    // The whole content is compared, so the file holds the bare token without even a line feed.
    EXPECT_EQ(ss.str(), d.token);
    std::ifstream cfg(config_path);
    std::stringstream cs;
    cs << cfg.rdbuf();
    EXPECT_EQ(cs.str().find(d.token), std::string::npos) << "no token in the configuration file";
  }

  // The agent starts again: still paired, with the token from its file.
  const auto d = store.devices().at(0);
  // Counted after the first agent has gone, so reaching before + 1 takes a request from the second
  // one.
  const std::size_t before = store.worker_requests(d.token);
  Agent agent(config_path, service, timings, shell);
  // Constructing an Agent starts no workers; in the first run the pair command led to one.
  agent_app::start_all_workers(*agent.app);
  ASSERT_TRUE(store.wait_for_worker_requests(d.token, before + 1, 10s)) << "still paired after the restart";

  ASSERT_TRUE(call(*agent.app, "unpair", {{"deviceId", d.device_id}}).has_value());
  EXPECT_EQ(store.revoked_tokens(), std::vector<std::string>{d.token});
  EXPECT_TRUE(files_in(tokens).empty()) << "unpairing removed the token file";
}

}  // namespace
}  // namespace pairing_test
