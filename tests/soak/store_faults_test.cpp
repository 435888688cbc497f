// The fake store's fault mix and token replacement: several random faults on
// one endpoint, each with its own share of the requests, and a device whose
// token the store replaces while a poll of the old token is held.

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>

#include <httplib.h>

#include "tests/support/job_store.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::Endpoint;
using test_support::Fault;
using test_support::JobStore;
using test_support::StoreJob;

httplib::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// What one poll with wait=0 was answered: "503", "malformed", "ok" or the status.
std::string poll_kind(httplib::Client& client, const std::string& token) {
  // With wait=0 the store does not hold the poll, so the loops below get their answers at once.
  auto res = client.Get("/companion/agent/jobs.json?wait=0", bearer(token));
  if (!res) return "no answer";
  if (res->status == 503) return "503";
  // The whole body is compared, so this literal has to match what Fault::malformed() sends. If the
  // two drift apart, a malformed answer falls through to the next line and is counted as "ok".
  if (res->status == 200 && res->body == R"({"jobs":[{"id":7}]})") return "malformed";
  if (res->status == 200) return "ok";
  return std::to_string(res->status);
}

// Two faults share one endpoint and the test counts how often each is met. One client sends the
// polls one after another, so the draws are used in request order and the counts repeat from run
// to run.
TEST(StoreFaults, SeveralRandomFaultsOnOneEndpointEachTakeTheirShare) {
  JobStore store;
  store.add_device("cbd_a", "dev-a");
  ASSERT_TRUE(store.add_fraction(Endpoint::Poll, Fault::server_error(503), 0.3));
  ASSERT_TRUE(store.add_fraction(Endpoint::Poll, Fault::malformed(), 0.2));
  // The endpoint's generator is created from this seed at its first draw, so the seed has to be
  // set before the first poll.
  store.seed_faults(7);
  httplib::Client client(store.sim().base_url());
  std::map<std::string, int> seen;
  for (int i = 0; i < 1000; ++i) ++seen[poll_kind(client, "cbd_a")];
  // Each request gets at most one fault, so the shares add up: about 300,
  // 200 and 500 of 1000 (bounds far outside what the seeded draw gives).
  EXPECT_NEAR(seen["503"], 300, 60);
  EXPECT_NEAR(seen["malformed"], 200, 50);
  EXPECT_NEAR(seen["ok"], 500, 70);
  // Equality here shows that no poll was dropped or answered with some other status.
  EXPECT_EQ(seen["503"] + seen["malformed"] + seen["ok"], 1000);
}

// Before the replacement the two halves cover the whole range, so every poll would draw a fault.
// The first loop therefore fails quickly if either one survives.
TEST(StoreFaults, InjectFractionReplacesTheRandomFaultsOfItsEndpoint) {
  JobStore store;
  store.add_device("cbd_a", "dev-a");
  ASSERT_TRUE(store.add_fraction(Endpoint::Poll, Fault::server_error(503), 0.5));
  ASSERT_TRUE(store.add_fraction(Endpoint::Poll, Fault::malformed(), 0.5));
  // A fraction of 0 removes the random faults of the endpoint and adds none in their place.
  store.inject_fraction(Endpoint::Poll, Fault::server_error(503), 0.0);
  httplib::Client client(store.sim().base_url());
  for (int i = 0; i < 50; ++i) ASSERT_EQ(poll_kind(client, "cbd_a"), "ok");

  // A draw lies in [0, 1), so a fraction of 1 catches each request.
  store.inject_fraction(Endpoint::Poll, Fault::server_error(503), 1.0);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(poll_kind(client, "cbd_a"), "503");
}

// Each case fills a new store with the shares in `before` and then checks whether one more is
// taken. For example, 0.6 followed by 0.5 makes 1.1 and is refused, while 0.7, 0.2 and 0.1 fit
// despite rounding.
TEST(StoreFaults, AddFractionRefusesSharesBeyondTheWhole) {
  struct Case {
    std::vector<double> before;
    double added;
    bool accepted;
    const char* why;
  };
  const Case cases[] = {
      {{}, 1.0, true, "all requests"},
      {{0.7, 0.2}, 0.1, true, "adds up to exactly 1"},
      {{0.6}, 0.5, false, "adds up to more than 1"},
      {{}, -0.1, false, "negative"},
      {{}, 1.5, false, "more than all"},
      {{}, std::nan(""), false, "not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    JobStore store;
    // The earlier shares must be accepted themselves, or the last call would be judged against a
    // smaller total than the case describes.
    for (double f : c.before) ASSERT_TRUE(store.add_fraction(Endpoint::Ack, Fault::drop(), f));
    EXPECT_EQ(store.add_fraction(Endpoint::Ack, Fault::drop(), c.added), c.accepted);
  }
}

// The device record moves as a whole: its id, queue and default printer are all found under the
// new token, while the old token gets 401 for polls and acknowledgements alike.
TEST(StoreFaults, ReplacedTokenIsRefusedAndTheQueueMovesToTheNewOne) {
  JobStore store;
  store.add_device("cbd_old", "dev-1", "Label");
  store.add_device("cbd_other", "dev-2");
  ASSERT_TRUE(store.enqueue("cbd_old", StoreJob{.id = "j1", .document = "one"}));
  ASSERT_TRUE(store.enqueue("cbd_old", StoreJob{.id = "j2", .document = "two"}));

  // The three refusals are an unknown old token, a new token already in use and an empty new
  // token. They come first because each must leave cbd_old in place for the real replacement.
  EXPECT_FALSE(store.replace_token("cbd_unknown", "cbd_new"));
  EXPECT_FALSE(store.replace_token("cbd_old", "cbd_other"));
  EXPECT_FALSE(store.replace_token("cbd_old", ""));
  ASSERT_TRUE(store.replace_token("cbd_old", "cbd_new"));

  EXPECT_EQ(store.device_of("cbd_new"), "dev-1");
  EXPECT_EQ(store.device_of("cbd_old"), std::nullopt);
  EXPECT_EQ(store.queued("cbd_new"), 2u);
  EXPECT_FALSE(store.enqueue("cbd_old", StoreJob{.id = "j3"}));

  httplib::Client client(store.sim().base_url());
  auto old_poll = client.Get("/companion/agent/jobs.json?wait=0", bearer("cbd_old"));
  ASSERT_TRUE(old_poll);
  EXPECT_EQ(old_poll->status, 401);
  auto old_ack = client.Post("/companion/agent/jobs/j1/ack.json", bearer("cbd_old"), R"({"status":"printed"})",
                             "application/json");
  ASSERT_TRUE(old_ack);
  EXPECT_EQ(old_ack->status, 401);
  // The refused acknowledgement named j1, a job that is queued, so a count of 2 shows that the 401
  // came before anything was removed.
  EXPECT_EQ(store.queued("cbd_new"), 2u);

  auto new_poll = client.Get("/companion/agent/jobs.json?wait=0", bearer("cbd_new"));
  ASSERT_TRUE(new_poll);
  EXPECT_EQ(new_poll->status, 200);
  // Finding both ids in one body also relies on the store's default batch size being at least two.
  EXPECT_NE(new_poll->body.find(R"("id":"j1")"), std::string::npos);
  EXPECT_NE(new_poll->body.find(R"("id":"j2")"), std::string::npos);
  auto report = client.Post("/companion/agent/printers.json", bearer("cbd_new"), "{}", "application/json");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->body, R"({"default_printer":"Label"})");
}

// The poll is accepted with the old token, held, and then overtaken by the replacement. It has to
// end with 401, and the job queued afterwards has to stay in the queue of the new token.
TEST(StoreFaults, HeldPollOfAReplacedTokenIsAnsweredUnauthorizedNotWithTheNewTokensJobs) {
  JobStore store;
  store.add_device("cbd_old", "dev-1");
  const std::string base = store.sim().base_url();
  auto held = std::async(std::launch::async, [&] {
    httplib::Client client(base);
    // The client waits longer than the 30 seconds the poll asks for, so its own time-out cannot
    // end the held request first.
    client.set_read_timeout(60, 0);
    return client.Get("/companion/agent/jobs.json?wait=30", bearer("cbd_old"));
  });
  // A poll is recorded only after its token was accepted. Replacing the token before that would
  // have the poll refused on arrival, and the held case would go untested.
  ASSERT_TRUE(store.wait_for_polls(1, 10s));
  ASSERT_TRUE(store.replace_token("cbd_old", "cbd_new"));
  // A job for the device after the change belongs to the new token only.
  ASSERT_TRUE(store.enqueue("cbd_new", StoreJob{.id = "after", .document = "x"}));
  auto res = held.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(res->body.find("after"), std::string::npos);
  // The job is still waiting, so the old poll neither delivered nor consumed it.
  EXPECT_EQ(store.queued("cbd_new"), 1u);
}

}  // namespace
