// Pairing by code and in the browser, re-pairing, unpairing and their
// failures, driven through the command dispatcher as the window drives them.

#include "tests/pairing/harness.hpp"

#include <limits>

namespace pairing_test {
namespace {

// Scripts a simulated store's answers, sends commands to a real agent and compares what both sides
// are left with: the state snapshot, the events, the configuration file, the keyring and the
// requests the store received. Apart from the hiccup_delay table, each test or table row builds
// its own Harness, so devices().at(0) is the first device of that run. The store is scripted
// before the command that meets the script. Work that goes on after an answer is awaited with
// wait_for_ calls, while things that must not happen get a short sleep first. The captured log is
// shared by the whole process.
const std::string shop_a = "alpha-goods.myshopify.com";
const std::string shop_b = "bravo-goods.myshopify.com";

// Starts a browser pairing for shop_a and returns the request the store got.
test_support::PairingRequestInfo start_browser(Harness& h, const Json& expected_flow_state = "waiting") {
  // The shop is typed as a bare name, without its domain. The call blocks until the command
  // answers, so the flow state inside the answer can be compared at once, without waiting for an
  // event.
  auto answer = h.call("pair_via_browser", {{"shop", "alpha-goods"}, {"apiBase", h.base()}});
  auto ui = Harness::value(answer);
  // Callers pass "error" when the opener was told to fail: the request still reaches the store,
  // and only the flow state in the answer differs.
  EXPECT_EQ(ui.at("pairing").at("state"), expected_flow_state);
  auto req = h.store.wait_for_request(h.store.requests().size(), 1s);
  // ASSERT macros need a void function, so a missing request is recorded with ADD_FAILURE and the
  // caller runs on with an empty request. Checks that fail after this message are usually just its
  // consequences.
  if (!req) {
    ADD_FAILURE() << "no pairing request reached the store";
    return {};
  }
  return *req;
}

// ---------------------------------------------------------------------------
// Pairing by code

TEST(PairByCode, StoresPairingWithoutTrailingSlashAndStartsItsWorker) {
  struct Case {
    const char* comment;
    std::string suffix;  // appended to the simulator's base
  };
  const Case cases[] = {
      {"plain base", ""},
      {"one trailing slash", "/"},
      {"slashes and white space", "///  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    // A new harness for each row brings an empty configuration, an unused keyring service name and
    // a store without devices, so the row's own device is the first one and no earlier pairing can
    // be replaced.
    Harness h;
    h.store.accept_code("123456", shop_a);
    // Both arguments carry white space. In the last row the base is sent as two spaces, the base,
    // "///" and two more spaces, and the stored api_base must still equal the bare base.
    auto ui = Harness::value(h.call("pair", {{"code", " 123456 \n"}, {"apiBase", "  " + h.base() + c.suffix}}));

    // This has to be an ASSERT, because the next line indexes the first element and must not run
    // on an empty array.
    ASSERT_EQ(ui.at("shops").size(), 1u);
    const auto& shop = ui.at("shops")[0];
    const auto device = h.store.devices().at(0);
    EXPECT_EQ(shop.at("device_id"), device.device_id);
    EXPECT_EQ(shop.at("shop"), shop_a);
    EXPECT_EQ(shop.at("api_base"), h.base());
    // No device name is passed to the command, so the agent's own host name is expected both in
    // the record and in what the store received.
    EXPECT_EQ(shop.at("device_name"), ui.at("hostname"));
    EXPECT_EQ(device.name, ui.at("hostname").get<std::string>()) << "the device name is sent as \"name\"";
    EXPECT_TRUE(ui.at("paired"));
    EXPECT_EQ(ui.at("last_api_base"), h.base());
    EXPECT_EQ(ui.at("pairing"), idle_flow);
    // The answer names the store it added, beside the snapshot's keys.
    EXPECT_EQ(ui.at("new_pairing"), (Json{{"device_id", device.device_id},
                                          {"shop", shop_a},
                                          {"device_name", ui.at("hostname")},
                                          {"api_base", h.base()}}));

    // The token is in the keyring, never in the file.
    EXPECT_EQ(h.keyring(device.device_id), device.token);
    // The file is read back from disk rather than from the agent's memory. The search further down
    // covers its whole text, so a token under any key would be found.
    auto file = h.config_file();
    ASSERT_EQ(file.at("pairings").size(), 1u);
    EXPECT_EQ(file.at("pairings")[0].at("api_base"), h.base());
    EXPECT_EQ(file.dump().find(device.token), std::string::npos);

    // The new worker talks to the store with the new token.
    EXPECT_TRUE(h.store.wait_for_worker_requests(device.token, 1, 10s));
    // The wait also looks through events that were kept before it began, so the short time-out is
    // enough even when the event came ahead of the command's answer.
    EXPECT_TRUE(h.wait_for_event([](const Json& e) { return e.at("paired") == true; }, 1s));
  }
}

// The three rows are a missing key, an explicit null and a string of white space. All of them have
// to count as "no base given".
TEST(PairByCode, BlankOrMissingApiBaseUsesTheDefaultBase) {
  for (const Json& args : {Json{{"code", "123456"}}, Json{{"code", "123456"}, {"apiBase", nullptr}},
                           Json{{"code", "123456"}, {"apiBase", "  \t "}}}) {
    SCOPED_TRACE(args.dump());
    Harness h;
    // The simulator would accept this code. If the attempt went there by mistake, the pairing
    // would succeed and the has_value check below would catch it.
    h.store.accept_code("123456", shop_a);
    auto answer = h.call("pair", args);
    // The default base is not reachable from here: the attempt went there and
    // not to the simulator.
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().starts_with("network error: ")) << answer.error();
    EXPECT_TRUE(h.sim.requests_to("POST", "/companion/pair.json").empty());
    EXPECT_EQ(h.state().at("shops"), Json::array());
  }
}

TEST(PairByCode, RefusedCodeShowsTheServersTextAndChangesNothing) {
  Harness h;
  // The service's sentence has to reach the window unchanged, with neither the status code nor a
  // prefix added.
  h.store.refuse_code("999999", 422, "This pairing code has expired. Create a new one on the dashboard.");
  auto answer = h.call("pair", {{"code", "999999"}, {"apiBase", h.base()}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "This pairing code has expired. Create a new one on the dashboard.");
  auto ui = h.state();
  EXPECT_EQ(ui.at("shops"), Json::array());
  EXPECT_FALSE(ui.at("paired"));
  // The base is remembered only once a pairing succeeds, so a refused code leaves it null and no
  // configuration file is written.
  EXPECT_EQ(ui.at("last_api_base"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(h.config_path));
}

TEST(PairByCode, EndsAWaitingBrowserPairingEvenWhenTheCodeIsRefused) {
  struct Case {
    const char* comment;
    bool accepted;
  };
  for (const auto& c : {Case{"code accepted", true}, Case{"code refused", false}}) {
    SCOPED_TRACE(c.comment);
    Harness h;
    // The request lives 600 seconds and is polled every second. The harness shrinks a second to 10
    // ms, so that is 6 s of real time with a poll about every 10 ms.
    h.store.set_request_timing(600, 1);
    auto req = start_browser(h);
    if (c.accepted) {
      h.store.accept_code("123456", shop_b);
    } else {
      h.store.refuse_code("123456", 404, "Unknown code");
    }
    auto answer = h.call("pair", {{"code", "123456"}, {"apiBase", h.base()}});
    EXPECT_EQ(answer.has_value(), c.accepted);
    // The withdrawal is sent in the refused row too: the browser request ends because a code was
    // tried, not because the code worked.
    EXPECT_TRUE(h.store.wait_for_cancel(req.request_id, 5s)) << "the service was not told";
    auto ui = h.state();
    EXPECT_EQ(ui.at("pairing"), idle_flow);
    EXPECT_EQ(ui.at("shops").size(), c.accepted ? 1u : 0u);
    // The withdrawn request's poll task has ended: an approval now is dropped.
    h.store.approve(req.request_id);
    const auto polls = h.store.request(req.request_id)->polls.size();
    std::this_thread::sleep_for(100ms);
    // One more poll is allowed because it may have been on its way when the count was read. A task
    // that was still alive would add several in 100 ms at a 10 ms interval.
    EXPECT_LE(h.store.request(req.request_id)->polls.size(), polls + 1);
    EXPECT_EQ(h.state().at("shops").size(), c.accepted ? 1u : 0u);
  }
}

// ---------------------------------------------------------------------------
// Browser pairing

TEST(BrowserPairing, WaitsWithCodeAndLinkThenApprovalAddsTheStore) {
  Harness h;
  h.store.set_request_timing(600, 1);
  auto req = start_browser(h);
  auto ui = h.state();
  EXPECT_EQ(
      ui.at("pairing"),
      (Json{{"state", "waiting"}, {"error", nullptr}, {"user_code", req.user_code}, {"browser_url", req.browser_url}}));
  EXPECT_EQ(req.shop, shop_a) << "the typed shop is sent as its domain";
  // Comparing the whole list also proves that the link was opened exactly once.
  EXPECT_EQ(h.shell.opened_urls(), std::vector<std::string>{req.browser_url});
  EXPECT_TRUE(h.wait_for_event([](const Json& e) { return e.at("pairing").at("state") == "waiting"; }));

  // Approval is given only after a poll has arrived, so it meets a poll task that is known to be
  // running.
  ASSERT_TRUE(h.store.wait_for_polls(req.request_id, 1, 5s));
  auto device = h.store.approve(req.request_id);
  // Events are searched from the very first one, so both conditions are needed: together they pick
  // the state after the approval, in which the store was added and the flow closed in the same
  // payload.
  auto done =
      h.wait_for_event([](const Json& e) { return e.at("paired") == true && e.at("pairing").at("state") == "idle"; });
  ASSERT_TRUE(done);
  EXPECT_EQ(done->at("pairing"), idle_flow);
  EXPECT_EQ(device_ids(*done), std::vector<std::string>{device.device_id});
  EXPECT_EQ(h.keyring(device.device_id), device.token);
  EXPECT_TRUE(h.store.wait_for_worker_requests(device.token, 1, 10s));
  EXPECT_TRUE(h.store.cancelled().empty()) << "an approved request is not cancelled";
}

TEST(BrowserPairing, FailedLaunchKeepsTheLinkAndALaterApprovalStillCompletes) {
  Harness h;
  h.store.set_request_timing(600, 1);
  // The test shell still records the link and then returns this text as the opener's error. The
  // text reappears in parentheses in the message expected below.
  h.shell.fail_open("no browser is installed");
  auto req = start_browser(h, "error");
  // This error state is not the end of the flow. It keeps the code and the link, whereas a flow
  // that ended by expiry or refusal has null for both.
  EXPECT_EQ(h.state().at("pairing"),
            (Json{{"state", "error"},
                  {"error",
                   "Couldn't open your browser (no browser is installed). Copy the link below and open it yourself."},
                  {"user_code", req.user_code},
                  {"browser_url", req.browser_url}}));

  ASSERT_TRUE(h.store.wait_for_polls(req.request_id, 1, 5s)) << "polling goes on after a failed launch";
  h.store.approve(req.request_id);
  // The approval has to clear the launch error as well: the flow goes from "error" straight to
  // idle, and the error text must not stay beside the new store.
  auto done =
      h.wait_for_event([](const Json& e) { return e.at("paired") == true && e.at("pairing").at("state") == "idle"; });
  ASSERT_TRUE(done);
  EXPECT_EQ(done->at("pairing"), idle_flow);
  EXPECT_EQ(done->at("shops").size(), 1u);
}

TEST(BrowserPairing, ApprovalAfterCancelIsDroppedAndNothingIsStored) {
  Harness h;
  h.store.set_request_timing(600, 1);
  auto req = start_browser(h);
  ASSERT_TRUE(h.store.wait_for_polls(req.request_id, 1, 5s));

  // Cancelling must answer before dispatch returns, so the window is never held up by the network.
  // The service is told separately, which is why the next check waits.
  auto ui = Harness::value(h.call_sync("cancel_browser_pair"));
  EXPECT_EQ(ui.at("pairing"), idle_flow);
  EXPECT_TRUE(h.store.wait_for_cancel(req.request_id, 5s));
  // Approving the withdrawn request still creates a device at the store. That gives the last check
  // a real device id to look for in the keyring.
  h.store.approve(req.request_id);
  std::this_thread::sleep_for(150ms);  // fifteen poll intervals

  EXPECT_EQ(h.state().at("shops"), Json::array());
  EXPECT_EQ(h.state().at("pairing"), idle_flow);
  EXPECT_FALSE(std::filesystem::exists(h.config_path));
  // The id is not configured, so this lookup goes by service and account alone and would find an
  // entry left under any server or shop.
  EXPECT_EQ(h.keyring(h.store.devices().at(0).device_id), std::nullopt);
}

TEST(BrowserPairing, InvalidShopLeavesAWaitingPairingAlone) {
  Harness h;
  h.store.set_request_timing(600, 1);
  auto req = start_browser(h);
  // The count is taken once the first pairing is waiting, so an equal count afterwards means the
  // refused call changed nothing the window can see.
  const auto events = h.event_count();
  auto answer = h.call("pair_via_browser", {{"shop", "not a shop!"}, {"apiBase", h.base()}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_FALSE(answer.error().empty());
  EXPECT_EQ(h.state().at("pairing").at("user_code"), req.user_code);
  EXPECT_EQ(h.event_count(), events);
  EXPECT_TRUE(h.store.cancelled().empty());
  // Still one request: the bad shop name is turned down before the service is asked, and therefore
  // before the waiting pairing could be withdrawn.
  EXPECT_EQ(h.store.requests().size(), 1u);
}

TEST(BrowserPairing, FailedStartShowsItsTextAndLeavesTheFlowIdle) {
  Harness h;
  h.store.refuse_shop(shop_a, 422, "Crateblossom is not installed on this store.");
  auto answer = h.call("pair_via_browser", {{"shop", shop_a}, {"apiBase", h.base()}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Crateblossom is not installed on this store.");
  // A start that fails is reported through the command's answer alone. The flow does not enter
  // "error", because there is no code or link to show.
  EXPECT_EQ(h.state().at("pairing"), idle_flow);
}

TEST(BrowserPairing, DelayFloorOfOneSecond) {
  struct Case {
    const char* comment;
    std::uint64_t interval;
    std::vector<std::uint64_t> waits;  // the first ones, with retry_in 0 on every answer
  };
  // The first wait comes from the request's interval and the later ones from retry_in in each
  // poll's answer; both are raised to at least 1. With interval 3 and retry_in 0 that gives 3, 1,
  // 1.
  const Case cases[] = {
      {"interval 0 counts as 1", 0, {1, 1, 1}},
      {"retry_in 0 waits 1 second", 3, {3, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    Harness h;
    h.store.set_request_timing(600, c.interval, 0);
    start_browser(h);
    ASSERT_TRUE(h.wait_for_waits(c.waits.size()));
    auto waits = h.waits();
    // Polling goes on, so more waits may have been recorded by now. At least this many are present
    // after the ASSERT, so resize only cuts and never pads with zeros.
    waits.resize(c.waits.size());
    EXPECT_EQ(waits, c.waits);
  }
}

TEST(BrowserPairing, PassingFailuresBackOffToThirtySecondsAndAPendingAnswerResets) {
  // With a second of 2 ms, the ten waits below, 165 seconds in all, take about a third of a real
  // second.
  Harness h(HarnessOptions{.second = 2ms});
  // This must be shorter than the 3000 ms for which one scripted answer is held back, or that poll
  // would succeed as "pending" and reset the back-off too early.
  h.app->timings.api.pairing = 500ms;
  // The lifetime of 6000 shrunken seconds is 12 s of real time, which leaves room for the waits
  // and the one timed-out poll before the request could expire.
  h.store.set_request_timing(6000, 5);
  const std::string status_path = "/companion/agent-pairing/*/status.json";
  // Six passing failures of every kind, one pending answer, two more.
  h.sim.reply_once("GET", status_path, test_support::SimReply::json(503, R"({"error":"maintenance"})"));
  // The empty object carries no error text, so the log line falls back to the status and reads
  // "HTTP 429".
  h.sim.reply_once("GET", status_path, test_support::SimReply::json(429, "{}"));
  // A poll that outlives the client's time-out is a network error.
  h.sim.reply_once("GET", status_path, test_support::SimReply::json(200, R"({"status":"pending"})").after(3000ms));
  // The body is not JSON. A server error has to count as passing whatever its body looks like,
  // since a proxy's error page is often HTML.
  h.sim.reply_once("GET", status_path, test_support::SimReply::text(500, "<html>oops</html>", "text/html"));
  h.sim.reply_once("GET", status_path, test_support::SimReply::json(503, "{}"));
  h.sim.reply_once("GET", status_path, test_support::SimReply::json(502, "{}"));
  // This answer has no retry_in, so the next wait is the interval of 5, and the failure count
  // starts again from zero.
  h.sim.reply_once("GET", status_path, test_support::SimReply::json(200, R"({"status":"pending"})"));
  h.sim.reply_once("GET", status_path, test_support::SimReply::json(503, "{}"));
  h.sim.reply_once("GET", status_path, test_support::SimReply::json(503, "{}"));
  start_browser(h);
  ASSERT_TRUE(h.wait_for_waits(10));
  auto waits = h.waits();
  waits.resize(10);
  // The first 5 is the wait before the first poll. Failures one to five give 10, 15, 20, 25 and
  // 30, the sixth would give 35 and is capped at 30, the pending answer gives 5, and the last two
  // failures give 10 and 15.
  EXPECT_EQ(waits, (std::vector<std::uint64_t>{5, 10, 15, 20, 25, 30, 30, 5, 10, 15}));
  EXPECT_EQ(h.state().at("pairing").at("state"), "waiting");
  auto log = LogCapture::get().text();
  EXPECT_NE(log.find("[" + agent_core::log_app + "] [warning] pairing poll hiccup (retrying): maintenance"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("pairing poll hiccup (retrying): HTTP 429"), std::string::npos);
  EXPECT_NE(log.find("pairing poll hiccup (retrying): network error: "), std::string::npos);
}

TEST(BrowserPairing, HiccupDelayIsCappedWithoutOverflow) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t failures, interval, expected;
  };
  // The rows follow interval times (failures + 2), capped at 30: failures 3 with interval 5 give
  // 25. The row with max failures and interval 1 guards the addition: in wrapping 64-bit
  // arithmetic max + 2 is 1, and the delay would come out as 1 instead of 30.
  const Case cases[] = {
      {0, 5, 10}, {1, 5, 15}, {3, 5, 25}, {4, 5, 30}, {9, 5, 30}, {0, 1, 2}, {0, max, 30}, {max, 1, 30}, {max, max, 30},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent_app::hiccup_delay(c.failures, c.interval, 30), c.expected)
        << "failures " << c.failures << ", interval " << c.interval;
  }
}

TEST(BrowserPairing, HugeServiceTimesWaitAlmostForeverAndCancelStillEndsThePoll) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  Harness h;
  // Both the lifetime and retry_in are the largest 64-bit value. Turning them into a deadline must
  // not overflow, since a wrapped value could lie in the past and end the wait or the request at
  // once.
  h.store.set_request_timing(max, 1, max);
  auto req = start_browser(h);
  ASSERT_TRUE(h.wait_for_waits(2));
  // The first wait is the interval, the second the retry_in of the first poll's answer, passed on
  // uncut. The 30 second cap belongs to failures, not to what the service asks for.
  EXPECT_EQ(h.waits(), (std::vector<std::uint64_t>{1, max}));
  h.call_sync("cancel_browser_pair");
  EXPECT_TRUE(h.store.wait_for_cancel(req.request_id, 5s));
  // A single poll shows that the huge wait did not run out early and that cancelling ended it
  // without one last poll.
  EXPECT_EQ(h.store.request(req.request_id)->polls.size(), 1u);
  EXPECT_EQ(h.state().at("pairing"), idle_flow);
}

TEST(BrowserPairing, NotFoundEndsWithTheExpiryTextChosenBySeen) {
  struct Case {
    const char* comment;
    bool seen;
    std::string_view text;
  };
  const Case cases[] = {
      {"page never opened", false, agent_app::unopened_expiry_text},
      {"page opened", true, agent_app::opened_expiry_text},
  };
  // The lengths pin the exact wording of both texts, since the rows below compare against the same
  // constants and would not notice an edit. Anyone who changes a text has to change its number
  // here.
  EXPECT_EQ(agent_app::unopened_expiry_text.size(), 229u);
  EXPECT_EQ(agent_app::opened_expiry_text.size(), 151u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    Harness h;
    h.store.set_request_timing(600, 1);
    auto req = start_browser(h);
    if (c.seen) {
      // The merchant opens the approval page; a poll then reports it.
      h.store.mark_seen(req.request_id);
      // The count is read after the page was marked as opened, so the poll awaited next can carry
      // that news. Expiring the request sooner could end the flow with the text for a page that
      // was never opened.
      const auto polls = h.store.request(req.request_id)->polls.size();
      ASSERT_TRUE(h.store.wait_for_polls(req.request_id, polls + 1, 5s));
    }
    h.store.expire(req.request_id);
    auto ended = h.wait_for_event([](const Json& e) { return e.at("pairing").at("state") == "error"; });
    ASSERT_TRUE(ended);
    // An ended flow drops the code and the link, because the request behind them no longer exists.
    EXPECT_EQ(
        ended->at("pairing"),
        (Json{{"state", "error"}, {"error", std::string(c.text)}, {"user_code", nullptr}, {"browser_url", nullptr}}));
    EXPECT_TRUE(h.store.cancelled().empty()) << "an expired request is not cancelled";
  }
}

TEST(BrowserPairing, PendingPastTheDeadlineExpires) {
  Harness h;
  // The agent gives up after expires_in plus this grace: 10 + 10 = 20 seconds of 10 ms, or about
  // 200 ms of real time. The store itself is never told to expire the request.
  h.app->timings.pairing.expiry_grace_secs = 10;
  h.store.set_request_timing(10, 1);
  auto req = start_browser(h);
  auto ended = h.wait_for_event([](const Json& e) { return e.at("pairing").at("state") == "error"; });
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->at("pairing").at("error"), std::string(agent_app::unopened_expiry_text));
  EXPECT_GE(h.store.request(req.request_id)->polls.size(), 3u) << "polling went on until expires_in plus the grace";
}

TEST(BrowserPairing, RefusalTexts) {
  struct Case {
    std::string code;
    std::string text;
  };
  // One known code has a sentence of its own. The other row stands for codes without one, which
  // are shown in a general sentence with the raw code in parentheses.
  const Case cases[] = {
      {"companion_disabled",
       "Companion devices are switched off for this store. Enable them on the dashboard's Zezer Evezo page, then "
       "try again."},
      {"plan_required", "The store declined the pairing (plan_required)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Harness h;
    h.store.set_request_timing(600, 1);
    auto req = start_browser(h);
    h.store.refuse(req.request_id, c.code);
    auto ended = h.wait_for_event([](const Json& e) { return e.at("pairing").at("state") == "error"; });
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->at("pairing"),
              (Json{{"state", "error"}, {"error", c.text}, {"user_code", nullptr}, {"browser_url", nullptr}}));
    EXPECT_EQ(ended->at("shops"), Json::array());
  }
}

TEST(BrowserPairing, RejectedPollTokenEndsWithTheErrorText) {
  Harness h;
  h.store.set_request_timing(600, 1);
  // One such answer is enough. Unlike 429 and the 5xx answers, a 401 is final and must not be
  // retried.
  h.sim.reply_once("GET", "/companion/agent-pairing/*/status.json", test_support::SimReply::json(401, "{}"));
  start_browser(h);
  auto ended = h.wait_for_event([](const Json& e) { return e.at("pairing").at("state") == "error"; });
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->at("pairing").at("error"), "device token rejected (pairing revoked?)");
}

// ---------------------------------------------------------------------------
// Re-pairing

TEST(Repair, SameShopAndBaseReplacesTheRecordInPlaceAndForgetsTheOldDevice) {
  Harness h;
  h.store.accept_code("111111", shop_a);
  h.store.accept_code("222222", shop_b);
  h.store.accept_code("333333", shop_a);
  ASSERT_TRUE(h.call("pair", {{"code", "111111"}, {"apiBase", h.base()}}));
  ASSERT_TRUE(h.call("pair", {{"code", "222222"}, {"apiBase", h.base()}}));
  const auto devices = h.store.devices();
  const auto old_device = devices.at(0);
  // The old device's worker must be running before the re-pairing, so that the replacement has a
  // live worker to stop and not just a record to swap.
  ASSERT_TRUE(h.store.wait_for_worker_requests(old_device.token, 1, 10s));

  // The trailing slash is deliberate: the base has to be normalised before it is compared, or this
  // would count as another server and add a third store.
  auto ui = Harness::value(h.call("pair", {{"code", "333333"}, {"apiBase", h.base() + "/"}}));
  // The list read earlier holds only the first two devices, so the store is asked again for the
  // third.
  const auto new_device = h.store.devices().at(2);
  // The new id stands in the first position, where the old one was, so the order of stores in the
  // window does not change.
  EXPECT_EQ(device_ids(ui), (std::vector<std::string>{new_device.device_id, devices.at(1).device_id}));
  EXPECT_EQ(h.keyring(old_device.device_id), std::nullopt);
  EXPECT_EQ(h.keyring(new_device.device_id), new_device.token);
  ASSERT_TRUE(h.store.wait_for_revocations(1, 5s));
  // The old device is revoked with its own token, and the new one must not appear in this list.
  EXPECT_EQ(h.store.revoked_tokens(), std::vector<std::string>{old_device.token});
  EXPECT_TRUE(h.store.wait_for_worker_requests(new_device.token, 1, 10s));
  EXPECT_EQ(h.config_file().at("pairings").size(), 2u);
}

TEST(Repair, SameShopOnAnotherBaseKeepsBothPairings) {
  // Declared first so the agent (and its workers) stop before they go.
  test_support::StoreSim other;
  test_support::PairingStore other_store(other);
  Harness h;
  h.store.accept_code("111111", shop_a);
  // Each server names its own devices; the same id from two servers is a
  // different case (below).
  other_store.accept_code("222222", shop_a, "dev-other-server");
  ASSERT_TRUE(h.call("pair", {{"code", "111111"}, {"apiBase", h.base()}}));
  auto ui = Harness::value(h.call("pair", {{"code", "222222"}, {"apiBase", other.base_url()}}));
  EXPECT_EQ(ui.at("shops").size(), 2u);
  // A pairing is identified by shop and base together, so the first server's device is still in
  // use and must not be revoked.
  EXPECT_TRUE(h.store.revoked_tokens().empty());
  EXPECT_TRUE(other_store.wait_for_worker_requests(other_store.devices().at(0).token, 1, 10s));
  // The harness searches the log only for the secrets of its own store when it ends, so the second
  // server's tokens have to be added by hand.
  for (const auto& secret : other_store.secrets()) h.extra_secrets.push_back(secret);
}

TEST(Repair, AnIdAnotherServerAlreadyGaveIsRefusedAndTokensNeverCross) {
  test_support::StoreSim other;
  test_support::PairingStore store_b(other);
  Harness h;
  // Both servers name this computer "dev-x": B first, then A.
  store_b.accept_code("222222", shop_b, "dev-x");
  h.store.accept_code("111111", shop_a, "dev-x");
  ASSERT_TRUE(h.call("pair", {{"code", "222222"}, {"apiBase", other.base_url()}}));
  const auto b = store_b.devices().at(0);
  for (const auto& secret : store_b.secrets()) h.extra_secrets.push_back(secret);
  ASSERT_TRUE(store_b.wait_for_worker_requests(b.token, 1, 10s));

  // The store accepts the code, so a device and a token already exist there when the agent finds
  // the id taken. That is why a revocation has to follow the refusal.
  auto refused = h.call("pair", {{"code", "111111"}, {"apiBase", h.base()}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Couldn't save the connection (")) << refused.error();
  EXPECT_NE(refused.error().find(shop_b), std::string::npos) << "names the store that holds the id";
  const auto a = h.store.devices().at(0);
  // A's new device is of no use and is revoked at A, with A's own token.
  ASSERT_TRUE(h.store.wait_for_revocations(1, 5s));
  EXPECT_EQ(h.store.revoked_tokens(), std::vector<std::string>{a.token});

  // B is untouched: its record, its entry and its worker.
  EXPECT_EQ(device_ids(h.state()), std::vector<std::string>{"dev-x"});
  EXPECT_EQ(h.keyring("dev-x"), b.token);
  // A plain lookup gives back one secret. The search covers all entries for this service and id,
  // so a token stored under the other server or shop would show up too.
  EXPECT_EQ(Harness::secret_tool("search --all service '" + h.service + "' account dev-x").find(a.token),
            std::string::npos)
      << "A's token is nowhere in the keyring";

  // Unpairing B tells B, with B's token, and removes B's entry.
  ASSERT_TRUE(h.call("unpair", {{"deviceId", "dev-x"}}));
  // No wait is needed here, because unpairing answers only after its attempt to revoke the device.
  EXPECT_EQ(store_b.revoked_tokens(), std::vector<std::string>{b.token});
  EXPECT_EQ(h.store.revoked_tokens(), std::vector<std::string>{a.token}) << "A heard nothing more";
  EXPECT_EQ(h.keyring("dev-x"), std::nullopt);
}

TEST(Repair, AnOlderVersionsEntryIsTakenOverAndUnpairingRemovesIt) {
  Harness h;
  h.store.accept_code("123456", shop_a);
  ASSERT_TRUE(h.call("pair", {{"code", "123456"}, {"apiBase", h.base()}}));
  const auto d = h.store.devices().at(0);
  const auto pairing = *h.configured(d.device_id);
  ASSERT_TRUE(h.store.wait_for_worker_requests(d.token, 1, 10s)) << "its worker has read the token";
  // As an older version left it: the entry under the device id alone.
  ASSERT_TRUE(h.credentials.remove(agent_core::token_key(h.service, pairing)));
  // put_token cannot be used here: the device is configured, so it would store the token under the
  // full identity. This entry has only the service and the account, without a base or a shop.
  ASSERT_EQ(std::system(("printf %s '" + d.token + "' | secret-tool store --label=old xdg:schema " +
                         std::string(agent_core::build::app_id) + ".DeviceToken service '" + h.service + "' account '" +
                         d.device_id + "'")
                            .c_str()),
            0);
  // The worker started by pairing has already used the same token, so the wait below has to ask
  // for one request more than this count.
  const std::size_t before = h.store.worker_requests(d.token);
  agent_app::start_worker(*h.app, pairing);
  ASSERT_TRUE(h.store.wait_for_worker_requests(d.token, before + 1, 10s));
  // This overload reads with the full key of service and pairing, so it cannot be satisfied by the
  // older entry.
  EXPECT_EQ(h.keyring(pairing), d.token) << "moved under the full identity";
  EXPECT_EQ(h.credentials.get_legacy(h.service, d.device_id).value(), std::nullopt) << "the older entry went";

  ASSERT_TRUE(h.call("unpair", {{"deviceId", d.device_id}}));
  EXPECT_EQ(h.store.revoked_tokens(), std::vector<std::string>{d.token});
  // The query names neither base nor shop, so it matches entries of the older and of the current
  // form alike.
  EXPECT_EQ(Harness::secret_tool("lookup service '" + h.service + "' account '" + d.device_id + "'"), "")
      << "no entry of any form is left";
}

TEST(Repair, ATokenAnOlderAgentKeptInTheFileMovesToTheKeyringAndLeavesTheFile) {
  Harness h;
  h.store.accept_code("123456", shop_a);
  ASSERT_TRUE(h.call("pair", {{"code", "123456"}, {"apiBase", h.base()}}));
  const auto d = h.store.devices().at(0);
  ASSERT_TRUE(h.store.wait_for_worker_requests(d.token, 1, 10s)) << "its worker has read the token";
  // As an older agent left it: the token in config.json, none in the keyring.
  auto pairing = *h.configured(d.device_id);
  ASSERT_TRUE(h.credentials.remove(agent_core::token_key(h.service, pairing)));
  // The pairing is a copy, so the token is set twice: here for the worker about to start, and
  // below in the agent's own configuration, which is what gets saved.
  pairing.token = d.token;
  h.app->state.with_config([&](agent_app::Config& c) {
    c.pairings.at(0).token = d.token;
    // A failed ASSERT leaves only this lambda, not the test. The check of the file that follows
    // stops the test if the token was not written.
    ASSERT_TRUE(c.save(h.config_path));
  });
  ASSERT_EQ(h.config_file().at("pairings")[0].at("token"), d.token);

  const std::size_t before = h.store.worker_requests(d.token);
  agent_app::start_worker(*h.app, pairing);
  ASSERT_TRUE(h.store.wait_for_worker_requests(d.token, before + 1, 10s));
  EXPECT_EQ(h.keyring(*h.configured(d.device_id)), d.token) << "the token is in the keyring now";
  const Json file = h.config_file();
  EXPECT_FALSE(file.at("pairings")[0].contains("token")) << file.dump();
  EXPECT_EQ(file.at("pairings")[0].at("device_id"), d.device_id) << "the rest of the record stays";
  // The token has to leave the configuration in memory as well, or the next save would write it to
  // the file again.
  EXPECT_EQ(h.configured(d.device_id)->token, std::nullopt);
}

TEST(Repair, SameDeviceIdHandedOutAgainKeepsTheNewTokenAndDevice) {
  Harness h;
  h.store.accept_code("111111", shop_a, "dev-same");
  // Both codes hand out the same id. The usual clean-up after a re-pairing, deleting the old entry
  // and revoking the old device, would here hit the device just paired.
  h.store.accept_code("222222", shop_a, "dev-same");
  ASSERT_TRUE(h.call("pair", {{"code", "111111"}, {"apiBase", h.base()}}));
  auto ui = Harness::value(h.call("pair", {{"code", "222222"}, {"apiBase", h.base()}}));
  const auto second = h.store.devices().at(1);

  EXPECT_EQ(device_ids(ui), std::vector<std::string>{"dev-same"});
  EXPECT_EQ(h.keyring("dev-same"), second.token);
  // The worker runs with the new token, and nothing revoked the device.
  EXPECT_TRUE(h.store.wait_for_worker_requests(second.token, 1, 10s));
  // Something that must not happen cannot be waited for, so a stray revocation or deletion gets
  // this time to show itself before the checks.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(h.store.revoked_tokens().empty());
  EXPECT_EQ(h.keyring("dev-same"), second.token);
  EXPECT_NE(h.state().at("shops")[0].at("conn"), nullptr) << "the runtime entry stays";
}

// ---------------------------------------------------------------------------
// Saving fails

// A configuration path under a regular file: every save fails.
std::filesystem::path blocked_path(const test_support::TempDir& dir) {
  // A regular file stands where the directory should be, so the path can be neither created nor
  // opened. Unlike a read-only directory, this also stops a test that runs as root.
  std::ofstream(dir / "blocker") << "not a directory";
  return dir / "blocker" / "config.json";
}

// Checks the fixed start and end of the message and that a reason stands between the parentheses,
// whose wording depends on the system. The ASSERT returns from this helper only, so the calling
// test continues after a failure.
void expect_failed_save_text(const CommandAnswer& answer) {
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().starts_with("Couldn't save the connection (")) << answer.error();
  EXPECT_TRUE(answer.error().ends_with("). Nothing was changed. Try again.")) << answer.error();
  EXPECT_GT(answer.error().size(),
            std::string("Couldn't save the connection (). Nothing was changed. Try again.").size());
}

TEST(FailedSave, NewPairingIsRolledBackItsTokenDeletedAndItsDeviceRevoked) {
  // Declared before the harness, so the directory and its blocking file are still there while the
  // agent shuts down.
  test_support::TempDir outside;
  Harness h(HarnessOptions{.config_path = blocked_path(outside)});
  h.store.accept_code("123456", shop_a);
  auto answer = h.call("pair", {{"code", "123456"}, {"apiBase", h.base()}});
  expect_failed_save_text(answer);
  // The store did create a device, because the code was accepted before the save failed. Its token
  // is what must vanish from the keyring and be revoked.
  const auto device = h.store.devices().at(0);
  auto ui = h.state();
  EXPECT_EQ(ui.at("shops"), Json::array());
  EXPECT_EQ(ui.at("last_api_base"), nullptr);
  EXPECT_EQ(h.keyring(device.device_id), std::nullopt);
  ASSERT_TRUE(h.store.wait_for_revocations(1, 5s));
  EXPECT_EQ(h.store.revoked_tokens(), std::vector<std::string>{device.token});
  // No worker may start before the save has succeeded, so the new token was never used for work.
  EXPECT_EQ(h.store.worker_requests(device.token), 0u);
}

agent_core::Config config_with(const std::vector<agent_core::Pairing>& pairings, std::string last) {
  agent_core::Config c;
  c.pairings = pairings;
  c.last_api_base = std::move(last);
  return c;
}

TEST(FailedSave, RepairKeepsTheOldRecordInPlaceWithItsToken) {
  test_support::TempDir outside;
  HarnessOptions options{.config_path = blocked_path(outside)};
  // The configuration is built by a callback because the simulator's address is known only once
  // the harness has started it.
  options.config = [](const std::string& base) {
    // The remembered base is neither empty nor the simulator's, so a rollback that forgot this
    // field would be noticed.
    return config_with({{base, "dev-old", shop_a, "Counter PC", std::nullopt},
                        {base, "dev-other", shop_b, "Counter PC", std::nullopt}},
                       "https://elsewhere.example");
  };
  Harness h(std::move(options));
  h.store.accept_code("123456", shop_a);
  // Planted after the harness exists, since the keyring key needs its service name and the
  // configured pairing. Nothing has read the token yet: the harness starts no workers for the
  // pairings it is given.
  h.put_token("dev-old", "cbd_old_token_of_alpha");
  auto answer = h.call("pair", {{"code", "123456"}, {"apiBase", h.base()}});
  expect_failed_save_text(answer);

  const auto device = h.store.devices().at(0);
  auto ui = h.state();
  EXPECT_EQ(device_ids(ui), (std::vector<std::string>{"dev-old", "dev-other"}));
  EXPECT_EQ(ui.at("last_api_base"), "https://elsewhere.example");
  EXPECT_EQ(h.keyring("dev-old"), "cbd_old_token_of_alpha");
  EXPECT_EQ(h.keyring(device.device_id), std::nullopt);
  ASSERT_TRUE(h.store.wait_for_revocations(1, 5s));
  EXPECT_EQ(h.store.revoked_tokens(), std::vector<std::string>{device.token});
}

TEST(FailedSave, RepairWithTheSameDeviceIdPutsTheOldTokenBackAndRevokesNothing) {
  test_support::TempDir outside;
  HarnessOptions options{.config_path = blocked_path(outside)};
  options.config = [](const std::string& base) {
    return config_with({{base, "dev-same", shop_a, "Counter PC", std::nullopt}}, base);
  };
  Harness h(std::move(options));
  h.store.accept_code("123456", shop_a, "dev-same");
  // The new token is stored under the same key as this one, so undoing the pairing means writing
  // the old value back. Merely deleting the new entry would leave the kept record without a token.
  h.put_token("dev-same", "cbd_old_token_of_alpha");
  expect_failed_save_text(h.call("pair", {{"code", "123456"}, {"apiBase", h.base()}}));

  EXPECT_EQ(device_ids(h.state()), std::vector<std::string>{"dev-same"});
  EXPECT_EQ(h.keyring("dev-same"), "cbd_old_token_of_alpha");
  // Revoking the new device would also cut off the old record, which has the same id. The pause
  // gives a wrong revocation time to arrive.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(h.store.revoked_tokens().empty());
}

TEST(FailedSave, UnpairingKeepsTheStoreConnected) {
  test_support::TempDir outside;
  HarnessOptions options{.config_path = blocked_path(outside)};
  options.config = [](const std::string& base) {
    return config_with(
        {{base, "dev-1", shop_a, "Counter PC", std::nullopt}, {base, "dev-2", shop_b, "Counter PC", std::nullopt}},
        base);
  };
  Harness h(std::move(options));
  h.put_token("dev-1", "cbd_token_of_alpha");
  auto answer = h.call("unpair", {{"deviceId", "dev-1"}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().starts_with("Couldn't save the change (")) << answer.error();
  EXPECT_TRUE(answer.error().ends_with("). The store is still connected.")) << answer.error();
  EXPECT_EQ(device_ids(h.state()), (std::vector<std::string>{"dev-1", "dev-2"}));
  // The token may be deleted only after the change is saved, otherwise a store reported as still
  // connected could no longer sign in.
  EXPECT_EQ(h.keyring("dev-1"), "cbd_token_of_alpha");
}

// ---------------------------------------------------------------------------
// Unpairing

TEST(Unpair, UnknownDeviceIdChangesAndEmitsNothing) {
  HarnessOptions options;
  options.config = [](const std::string& base) {
    return config_with({{base, "dev-1", shop_a, "Counter PC", std::nullopt}}, base);
  };
  Harness h(std::move(options));
  h.put_token("dev-1", "cbd_token_of_alpha");
  const auto before = h.state();

  auto ui = Harness::value(h.call("unpair", {{"deviceId", "dev-unknown"}}));
  EXPECT_EQ(ui, before);
  // No worker runs for the configured pairing, so an event could only have come from the command
  // itself.
  EXPECT_EQ(h.event_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(h.config_path)) << "nothing was saved";
  EXPECT_EQ(h.keyring("dev-1"), "cbd_token_of_alpha");
  EXPECT_TRUE(h.sim.requests().empty());
}

TEST(Unpair, CompletesWhileTheServiceHangsAndRemovesStoreTokenAndJobs) {
  // The agent gives up on the store after 300 ms, while the route below holds its answer for 10 s.
  // Unpairing must end with that time-out and not with the answer.
  Harness h(HarnessOptions{.store_timeout = 300ms});
  h.store.accept_code("123456", shop_a);
  h.store.accept_code("654321", shop_b);
  ASSERT_TRUE(h.call("pair", {{"code", "123456"}, {"apiBase", h.base()}}));
  ASSERT_TRUE(h.call("pair", {{"code", "654321"}, {"apiBase", h.base()}}));
  const auto gone = h.store.devices().at(0);
  const auto kept = h.store.devices().at(1);
  // Both stores get a job with the same id, "j1", so the clean-up has to go by device. Removing by
  // job id would empty the log, and the check below expects one entry to be left.
  agent_app::apply_worker_event(*h.app, gone.device_id, shop_a, 1,
                                agent_core::JobUpdate{"j1", "#1001", "printed", std::nullopt, std::nullopt, 1});
  agent_app::apply_worker_event(*h.app, kept.device_id, shop_b, 1,
                                agent_core::JobUpdate{"j1", "#2001", "printed", std::nullopt, std::nullopt, 2});
  // The service no longer answers revocations.
  h.sim.route("DELETE", "/companion/device.json", [](test_support::SimExchange& ex) {
    ex.hold(10s);
    return test_support::SimReply::text(204, "");
  });

  auto ui = Harness::value(h.call("unpair", {{"deviceId", gone.device_id}}));
  EXPECT_EQ(device_ids(ui), std::vector<std::string>{kept.device_id});
  ASSERT_EQ(ui.at("log").size(), 1u);
  EXPECT_EQ(ui.at("log")[0].at("device_id"), kept.device_id);
  EXPECT_EQ(h.keyring(gone.device_id), std::nullopt);
  EXPECT_EQ(h.keyring(kept.device_id), kept.token);
  EXPECT_EQ(h.config_file().at("pairings").size(), 1u);
  EXPECT_EQ(h.sim.requests_to("DELETE", "/companion/device.json").size(), 1u) << "the revocation was tried";
  // The device authenticates its own revocation, so the token has to be read before its keyring
  // entry is deleted.
  EXPECT_EQ(h.sim.requests_to("DELETE", "/companion/device.json").at(0).header("authorization"),
            "Bearer " + gone.token);
  EXPECT_TRUE(
      h.wait_for_event([&](const Json& e) { return device_ids(e) == std::vector<std::string>{kept.device_id}; }));
}

TEST(Log, PairingAndUnpairingAreOneInfoLineEachWithoutTheToken) {
  Harness h;
  h.store.accept_code("123456", shop_a);
  // The capture holds the output of every test run so far in this process, so only the text after
  // this point is examined.
  const std::size_t before = LogCapture::get().text().size();
  ASSERT_TRUE(h.call("pair", {{"code", "123456"}, {"apiBase", h.base()}}));
  const auto device = h.store.devices().at(0);
  ASSERT_TRUE(h.call("unpair", {{"deviceId", device.device_id}}));
  const std::string log = LogCapture::get().text().substr(before);
  const auto lines_with = [&log](const std::string& needle) {
    std::vector<std::string> found;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (line.find(needle) != std::string::npos) found.push_back(line);
    }
    return found;
  };
  const std::string id = device.device_id;
  // The search text begins with the bracket that closes the preceding log field. Without it,
  // "paired" would also match inside "unpaired" and the count would be two.
  const auto paired = lines_with("] paired " + shop_a + " (device " + id + ")");
  ASSERT_EQ(paired.size(), 1u) << log;
  EXPECT_NE(paired[0].find("[info]"), std::string::npos) << paired[0];
  const auto unpaired = lines_with("] unpaired " + shop_a + " (device " + id + ")");
  ASSERT_EQ(unpaired.size(), 1u) << log;
  EXPECT_NE(unpaired[0].find("[info]"), std::string::npos) << unpaired[0];
  EXPECT_EQ(log.find(device.token), std::string::npos) << "a device token reached the log";
}

TEST(Unpair, RevokesTheDeviceAtTheService) {
  Harness h;
  h.store.accept_code("123456", shop_a);
  ASSERT_TRUE(h.call("pair", {{"code", "123456"}, {"apiBase", h.base()}}));
  const auto device = h.store.devices().at(0);
  auto ui = Harness::value(h.call("unpair", {{"deviceId", device.device_id}}));
  EXPECT_EQ(ui.at("shops"), Json::array());
  EXPECT_FALSE(ui.at("paired"));
  // Revocation was awaited, so it has already happened.
  EXPECT_EQ(h.store.revoked_tokens(), std::vector<std::string>{device.token});
  // The file stays in place with an empty list after the last store is removed; it is not deleted.
  EXPECT_EQ(h.config_file().at("pairings"), Json::array());
}

}  // namespace
}  // namespace pairing_test
