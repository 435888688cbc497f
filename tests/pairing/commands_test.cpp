// The command surface: argument checks, the synchronous bodies, and a paired
// store's worker printing for real.

#include "tests/pairing/harness.hpp"

#include "tests/support/cups_spooler.hpp"

namespace pairing_test {
namespace {

// A single harness serves the whole table, so a side effect left by one row would show up in the
// checks after the loop. Both the exact error text and the absence of any trace are verified.
TEST(Dispatch, BadCallsAreRefusedBeforeAnyBodyRuns) {
  struct Case {
    const char* name;
    Json args;
    const char* error;
  };
  // A null for a required key reads as a missing key, while a value of the wrong type gets its own
  // message. Optional keys accept null, which is why their message ends in "string or null".
  // Command names are case-sensitive, so "Get_State" is unknown.
  const Case cases[] = {
      {"foo", Json::object(), "unknown command: foo"},
      {"Get_State", Json::object(), "unknown command: Get_State"},
      {"", Json::object(), "unknown command: "},
      {"pair", Json::object(), "invalid args for command pair: missing required key code"},
      {"pair", {{"code", nullptr}}, "invalid args for command pair: missing required key code"},
      {"pair", {{"code", 123456}}, "invalid args for command pair: key code must be a string"},
      {"pair",
       {{"code", "123456"}, {"apiBase", 5}},
       "invalid args for command pair: key apiBase must be a string or null"},
      {"pair", Json::array({"123456"}), "invalid args for command pair: arguments must be an object"},
      {"pair_via_browser", {{"apiBase", "x"}}, "invalid args for command pair_via_browser: missing required key shop"},
      {"pair_via_browser", {{"shop", true}}, "invalid args for command pair_via_browser: key shop must be a string"},
      {"unpair", {{"device_id", "dev-1"}}, "invalid args for command unpair: missing required key deviceId"},
      {"unpair", {{"deviceId", false}}, "invalid args for command unpair: key deviceId must be a string"},
      {"test_print", {{"printer", 7}}, "invalid args for command test_print: key printer must be a string or null"},
      {"test_print",
       {{"deviceId", Json::object()}},
       "invalid args for command test_print: key deviceId must be a string or null"},
      {"set_autostart", Json::object(), "invalid args for command set_autostart: missing required key enabled"},
      {"set_autostart", {{"enabled", "yes"}}, "invalid args for command set_autostart: key enabled must be a boolean"},
      {"set_autostart", {{"enabled", nullptr}}, "invalid args for command set_autostart: missing required key enabled"},
      {"get_state", "x", "invalid args for command get_state: arguments must be an object"},
  };
  Harness h;
  // The store knows the code the rows use, so a refused pair call is down to its arguments and not
  // to an unrecognised code.
  h.store.accept_code("123456", "alpha-goods.myshopify.com");
  const auto before = h.state();
  for (const auto& c : cases) {
    // Several rows share a command name, so the dumped arguments are needed to tell which one
    // failed.
    SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
    auto answer = h.call_sync(c.name, c.args);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.error);
  }
  // Comparing the whole snapshot catches a pairing or setting changed by a refused call. The
  // checks below cover what a snapshot may not show: events, network requests, opened links and
  // the autostart folder.
  EXPECT_EQ(h.state(), before);
  EXPECT_EQ(h.event_count(), 0u);
  EXPECT_TRUE(h.sim.requests().empty());
  EXPECT_TRUE(h.shell.opened_urls().empty());
  EXPECT_FALSE(std::filesystem::exists(h.dir / "xdg" / "autostart"));
}

TEST(Dispatch, GetStateOnAFreshAgent) {
  Harness h;
  auto ui = h.state();
  EXPECT_EQ(ui.at("version"), "1.1.1");
  EXPECT_EQ(ui.at("shops"), Json::array());
  EXPECT_FALSE(ui.at("paired"));
  EXPECT_EQ(ui.at("pairing"), idle_flow);
  EXPECT_EQ(ui.at("update"), Json::parse(R"({"state":"idle","version":null,"error":null})"));
  EXPECT_EQ(h.event_count(), 0u) << "get_state emits nothing";
}

TEST(Dispatch, ExtraArgumentsAreIgnored) {
  Harness h;
  auto answer = h.call_sync("get_state", {{"verbose", true}});
  EXPECT_TRUE(answer.has_value());
  // Null arguments stand in for an empty object when a command requires no keys. A string, as in
  // the last row of the table above, is still refused.
  EXPECT_TRUE(h.call_sync("cancel_browser_pair", nullptr).has_value());
}

// Looking up keys by name says nothing about their order, so this compares the start of the raw
// answer text.
TEST(Dispatch, SnapshotAnswersKeepTheirKeyOrder) {
  Harness h;
  auto answer = h.call_sync("get_state");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->text.starts_with(R"({"version":"1.1.1","hostname":)")) << answer->text;
}

TEST(SetAutostart, WritesReadsBackAndRemovesTheEntry) {
  Harness h;
  const auto entry = h.dir / "xdg" / "autostart" / "com.crateblossom.printagent.desktop";
  auto on = h.call_sync("set_autostart", {{"enabled", true}});
  ASSERT_TRUE(on) << on.error();
  // The answer is a bare JSON boolean, not an object or a full state snapshot.
  EXPECT_EQ(on->text, "true");
  ASSERT_TRUE(std::filesystem::exists(entry));
  std::ifstream in(entry);
  // The extra parentheses around the first iterator matter: without them the line would declare a
  // function instead of building a string from the file.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("--hidden"), std::string::npos) << text;
  EXPECT_TRUE(h.state().at("autostart"));

  auto off = h.call_sync("set_autostart", {{"enabled", false}});
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(off->text, "false");
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(h.state().at("autostart"));
  EXPECT_EQ(h.event_count(), 0u) << "set_autostart emits nothing";
}

TEST(SetAutostart, FailingQueryAnswersTheRequestedValueAndFailuresPassThrough) {
  Harness h;
  // Only reading the setting back fails here; changing it still works. The answer then falls back
  // to the requested value, so true gives "true" and false gives "false".
  h.shell.fail_query("the registry is unreadable");
  auto on = h.call_sync("set_autostart", {{"enabled", true}});
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(on->text, "true");
  auto off = h.call_sync("set_autostart", {{"enabled", false}});
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(off->text, "false");

  // The query failure set above is still in force, yet the answer is the error from the change
  // itself, passed on word for word.
  h.shell.fail_set("Permission denied: /home/x/.config/autostart");
  auto failed = h.call_sync("set_autostart", {{"enabled", true}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Permission denied: /home/x/.config/autostart");
}

TEST(OpenPairingUrl, NothingPendingFailsAndChangesNothing) {
  Harness h;
  auto answer = h.call_sync("open_pairing_url");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "no pairing in progress");
  EXPECT_EQ(h.event_count(), 0u);
  EXPECT_TRUE(h.shell.opened_urls().empty());
}

TEST(OpenPairingUrl, AfterAFailedLaunchReopensAndTurnsTheFlowToWaiting) {
  Harness h;
  h.store.set_request_timing(600, 1);
  // The browser fails to open, so the flow ends in "error", but it keeps its browser_url. That
  // kept link is what makes a later retry possible.
  h.shell.fail_open("xdg-open: no method available for opening the link");
  auto ui = Harness::value(h.call("pair_via_browser", {{"shop", "alpha-goods"}, {"apiBase", h.base()}}));
  ASSERT_EQ(ui.at("pairing").at("state"), "error");
  const auto url = ui.at("pairing").at("browser_url").get<std::string>();

  // Still failing: the opener's text, unchanged, and the flow stays.
  auto again = h.call_sync("open_pairing_url");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "xdg-open: no method available for opening the link");
  EXPECT_EQ(h.state().at("pairing").at("state"), "error");

  // Clearing the failure lets the next attempt succeed. The event count is taken just after, so
  // the later comparison sees only events from that attempt.
  h.shell.fail_open(std::nullopt);
  const auto events = h.event_count();
  auto opened = h.call_sync("open_pairing_url");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->text, "null");
  // The shell records failed attempts too: one from pair_via_browser, one from the failed retry
  // and one from the successful retry. The same link three times shows that no new pairing was
  // begun.
  EXPECT_EQ(h.shell.opened_urls(), (std::vector<std::string>{url, url, url}));
  auto flow = h.state().at("pairing");
  // Success clears the error but keeps the user code and link, so the shop owner can go on with
  // the same pairing.
  EXPECT_EQ(flow, (Json{{"state", "waiting"},
                        {"error", nullptr},
                        {"user_code", ui.at("pairing").at("user_code")},
                        {"browser_url", url}}));
  EXPECT_GT(h.event_count(), events);
  EXPECT_EQ(h.events().back().at("pairing"), flow);
}

TEST(CheckForUpdates, StartsACheckUnlessOneIsUnderWay) {
  using agent_app::UpdateState;
  struct Case {
    UpdateState from;
    std::string to;
  };
  const Case cases[] = {{UpdateState::idle, "checking"},           {UpdateState::error, "checking"},
                        {UpdateState::uptodate, "checking"},       {UpdateState::checking, "checking"},
                        {UpdateState::downloading, "downloading"}, {UpdateState::installing, "installing"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    // A fresh harness per row keeps the count of exactly one event below from including events of
    // earlier rows.
    Harness h;
    // The starting state is written straight into the runtime, so no real download or install has
    // to happen first.
    h.app->state.with_runtime([&](agent_app::RuntimeState& rt) { rt.update.state = c.from; });
    auto ui = Harness::value(h.call_sync("check_for_updates"));
    EXPECT_EQ(ui.at("update").at("state"), c.to);
    // One event is sent even when the state stays as it was, as with "downloading" and
    // "installing".
    ASSERT_EQ(h.event_count(), 1u);
    EXPECT_EQ(h.events().back().at("update").at("state"), c.to);
  }
}

TEST(Logging, TheCaptureSeesWarningsOfTheApplicationTarget) {
  // Every harness checks the captured log for tokens when it ends; make sure
  // the capture really receives the application layer's records.
  Harness h;
  // Trace is the lowest level, so a record arriving here shows that the capture does not drop
  // messages by severity.
  agent_core::logger(agent_core::log_app)->trace("capture probe {}", 42);
  EXPECT_NE(LogCapture::get().text().find("capture probe 42"), std::string::npos);
}

// A paired store's worker prints the store's job on the spooler's default
// printer and acknowledges it.
TEST(PairedWorker, PrintsAJobOnThePrivateSpooler) {
  // Declared before the harness, the spooler is destroyed after it, so it outlasts the worker that
  // prints to it.
  test_support::CupsSpooler spooler;
  spooler.add_raw_queue("labels");
  spooler.set_default("labels");
  Harness h;
  // The CUPS client library reads its server from this variable. It has to be set before pairing
  // starts the worker, or jobs could go to the machine's own spooler.
  setenv("CUPS_SERVER", spooler.server().c_str(), 1);
  h.store.accept_code("123456", "alpha-goods.myshopify.com");

  const std::string zpl = "^XA^FO50,50^ADN,36,20^FDCrateblossom^FS^XZ\n";
  auto served = std::make_shared<bool>(false);
  h.sim.route("GET", "/companion/agent/jobs.json", [&h, served](test_support::SimExchange& ex) {
    const auto devices = h.store.devices();
    // A poll without the paired device's token gets a 401 and does not use up the single job.
    if (devices.empty() || ex.request().header("authorization") != "Bearer " + devices.at(0).token) {
      return test_support::SimReply::json(401, R"({"error":"unknown token"})");
    }
    // The lock guards the served flag, so two overlapping polls cannot both be given job-1.
    auto lk = h.sim.lock();
    if (!*served) {
      *served = true;
      return test_support::SimReply::json(
          200,
          R"({"jobs":[{"id":"job-1","type":"label","format":"zpl","url":"/docs/job-1.zpl","order_name":"#1001"}]})");
    }
    // Releasing the lock first keeps other requests from waiting out the hold. The hold itself
    // slows down a worker that polls again straight after an empty answer.
    lk.unlock();
    ex.hold(200ms);
    return test_support::SimReply::json(200, R"({"jobs":[]})");
  });
  h.sim.reply("GET", "/docs/job-1.zpl", test_support::SimReply::text(200, zpl, "application/octet-stream"));
  h.sim.reply("POST", "/companion/agent/jobs/job-1/ack.json", test_support::SimReply::json(200, "{}"));

  ASSERT_TRUE(h.call("pair", {{"code", "123456"}, {"apiBase", h.base()}}));
  auto jobs = spooler.wait_for_jobs("labels", 1, 30s);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].data, zpl);
  ASSERT_TRUE(h.sim.wait_for_requests(1, 1s));
  // The job reaches the spooler before the log necessarily says so, hence the wait for an event.
  // The emptiness check must come first, since it protects the access to entry 0.
  auto printed =
      h.wait_for_event([](const Json& e) { return !e.at("log").empty() && e.at("log")[0].at("status") == "printed"; });
  ASSERT_TRUE(printed);
  // The log label is the order_name from the job list, not the job id.
  EXPECT_EQ(printed->at("log")[0].at("label"), "#1001");

  // "test_print" with both optional arguments null prints on the default.
  auto test_page = h.call("test_print", {{"printer", nullptr}, {"deviceId", nullptr}}, 30s);
  ASSERT_TRUE(test_page) << test_page.error();
  EXPECT_EQ(test_page->text, R"({"printer":"labels"})");
  // The count includes the label printed earlier: one store job plus one test page makes two.
  EXPECT_EQ(spooler.wait_for_jobs("labels", 2, 30s).size(), 2u);
  h.shutdown();
}

}  // namespace
}  // namespace pairing_test
