// The pairing and device endpoints against the store simulator: the requests a
// store receives and how its answers become records or errors.

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_info.hpp"
#include "core/api.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/store_sim.hpp"

namespace agent_core {
namespace {

using namespace std::chrono_literals;
using test_support::SimReply;
using test_support::StoreSim;
using testing::HasSubstr;
using testing::StartsWith;

// Blocks the test thread until the coroutine has ended on the runtime. A hang or an outcome other
// than Returned becomes an exception, which gtest reports as a failure of the running test. An
// ApiError is no exception: it comes back inside T, so the caller still has to look into the
// expected it gets.
template <class T>
T run(Runtime& rt, asio::awaitable<T> body) {
  auto task = rt.spawn(std::move(body));
  if (!task.wait_blocking(30s)) throw std::runtime_error("coroutine did not finish");
  // The value is dereferenced without a check on the next line, so an outcome without a value has
  // to leave here.
  if (task.outcome() != TaskOutcome::Returned) throw std::runtime_error("coroutine failed: " + task.error());
  return *task.value();
}

// The token has to begin with cbd_, or the client would refuse this answer although it is
// otherwise complete.
constexpr const char* kPair = R"({"token":"cbd_tok","device_id":"dev-1","shop":"demo.myshopify.com","name":"Desk"})";

// Gives each test its own runtime and simulator, so replies and recorded requests do not carry
// over. A test sets a reply, runs a client call to its end, then checks both the decoded result
// and what the simulator received.
class ApiClientTest : public testing::Test {
 protected:
  // The base gets a slash at its end while the tests expect the request at /companion/pair.json,
  // so calls through here also check that no double slash arises. The default name holds a
  // non-ASCII letter to show that the body carries it as plain UTF-8.
  std::expected<PairResponse, ApiError> pair(std::string code = "123456", std::string name = "Büro-Mac") {
    return run(rt, pair_with_code(rt.io(), sim.base_url() + "/", code, name));
  }
  // Polling takes a ready HTTP client where the other pairing calls take the io context. The
  // client is a local here and has to outlive the coroutine that uses it; run hands back a result
  // only once that coroutine has finished.
  std::expected<AgentPairingStatus, ApiError> status(std::string id = "req-1", std::string poll = "poll-1") {
    auto client = http_client(rt.io(), 30s);
    // A client that cannot be built ends up in the same expected as a failed poll, so the tests
    // need no second error path.
    if (!client) return std::unexpected(client.error());
    return run(rt, agent_pairing_status(*client, sim.base_url(), id, poll));
  }

  // Declared before sim and therefore destroyed after it: at the end of a test the simulator goes
  // first.
  Runtime rt;
  StoreSim sim;
};

// The body is compared as one string, which pins the key order, the missing white space and the
// fixed kind. The device token only comes with the answer, so there is nothing yet that an
// Authorization header could carry.
TEST_F(ApiClientTest, PairWithCodePostsTheExactBodyWithoutAuthorization) {
  sim.reply("POST", "/companion/pair.json", SimReply::json(200, kPair));
  auto r = pair();
  ASSERT_TRUE(r) << display(r.error());
  // The fields are token, device id, shop, name and kind. The last is nullopt because kPair has no
  // kind key.
  EXPECT_EQ(*r, (PairResponse{"cbd_tok", "dev-1", "demo.myshopify.com", "Desk", std::nullopt}));

  auto seen = sim.requests_to("POST", "/companion/pair.json");
  // A count of one also rules out a silent second attempt.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"code":"123456","kind":"print_agent","name":"Büro-Mac"})");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // Spelled out here, while the revoke test takes the value from build::user_agent, so this line
  // has to change together with the version in the user agent.
  EXPECT_EQ(seen[0].header("user-agent"), "crateblossom-print-agent/1.1.1");
  // header() gives an optional, so this holds only if the header is absent; one sent with an empty
  // value would fail the test.
  EXPECT_FALSE(seen[0].header("authorization"));
}

// A 401 decides by its status alone, so its text nope is not shown. The other statuses show the
// string under error if there is one and otherwise fall back to the number: the HTML page with 404
// and the null with 422 become HTTP 404 and HTTP 422.
TEST_F(ApiClientTest, ErrorAnswersMapToTheirKinds) {
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    ApiError::Kind kind;
    std::string shown;
  };
  const Case cases[] = {
      {401, R"({"error":"nope"})", "application/json", ApiError::Kind::TokenRejected,
       "device token rejected (pairing revoked?)"},
      {500, R"({"error":"boom"})", "application/json", ApiError::Kind::Server, "boom"},
      {404, "<html><h1>Not Found</h1></html>", "text/html", ApiError::Kind::Server, "HTTP 404"},
      {422, R"({"error":null})", "application/json", ApiError::Kind::Server, "HTTP 422"},
      {400, R"({"error":"invalid code"})", "application/json", ApiError::Kind::Server, "invalid code"},
  };
  for (const auto& c : cases) {
    sim.reply("POST", "/companion/pair.json", SimReply::text(c.status, c.body, c.content_type));
    auto r = pair();
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().kind, c.kind) << c.status;
    EXPECT_EQ(display(r.error()), c.shown) << c.status;
    // A rejected token is built without a status, so only server errors have one to compare.
    if (c.kind == ApiError::Kind::Server) {
      EXPECT_EQ(r.error().status, c.status);
    }
  }
}

// A 200 answer that cannot be read as a pairing record counts as Network here, while a status poll
// reports InvalidResponse for similar damage. The bodies lack the shop, repeat the token key
// (equal values do not excuse it) or are no JSON.
TEST_F(ApiClientTest, PairResponseDecodingFailuresAreNetworkErrors) {
  const char* bodies[] = {
      R"({"token":"cbd_tok","device_id":"dev-1"})",
      R"({"token":"cbd_tok","token":"cbd_tok","device_id":"dev-1","shop":"s"})",
      "not json",
  };
  for (const char* b : bodies) {
    sim.reply("POST", "/companion/pair.json", SimReply::json(200, b));
    auto r = pair();
    ASSERT_FALSE(r) << b;
    EXPECT_EQ(r.error().kind, ApiError::Kind::Network) << b;
    EXPECT_THAT(display(r.error()), StartsWith("network error: ")) << b;
  }
}

// A null name must read the same as a missing one, and the kind key that kPair lacks must do no
// harm.
TEST_F(ApiClientTest, PairResponseWithNullNameIsAccepted) {
  sim.reply("POST", "/companion/pair.json",
            SimReply::json(200, R"({"token":"cbd_t","device_id":"d","shop":"s","name":null,"kind":"print_agent"})"));
  auto r = pair();
  ASSERT_TRUE(r) << display(r.error());
  EXPECT_EQ(r->name, std::nullopt);
}

// These answers decode well and fail at the later prefix check, hence InvalidResponse and not
// Network. The text cbd is one character short of the prefix, and Cbd_abc shows that case counts.
TEST_F(ApiClientTest, TokenWithoutThePrefixIsAnInvalidResponse) {
  for (std::string token : {"cbd", "", "xyz_abc", "Cbd_abc"}) {
    sim.reply("POST", "/companion/pair.json",
              SimReply::json(200, R"({"token":")" + token + R"(","device_id":"d","shop":"s"})"));
    auto r = pair();
    ASSERT_FALSE(r) << token;
    // Comparing the whole text also makes sure that the refused token is not repeated in it.
    EXPECT_EQ(display(r.error()), "invalid server response: unexpected token format") << token;
  }
}

// The call takes the shop first and the name second, but the body has its keys in ascending order,
// so name comes before shop.
TEST_F(ApiClientTest, StartAgentPairingPostsNameAndShop) {
  sim.reply("POST", "/companion/agent-pairing.json",
            SimReply::json(200, R"({"request_id":"r1","poll_token":"p1","user_code":"WXYZ-1234",)"
                                R"("browser_url":"https://admin.shopify.com/x","expires_in":600,"interval":3})"));
  auto r = run(rt, start_agent_pairing(rt.io(), sim.base_url(), "demo.myshopify.com", "desk"));
  ASSERT_TRUE(r) << display(r.error());
  // The two numbers are expires_in and then interval. Both are integers, so a mix-up could still
  // compile and would show only in this comparison.
  EXPECT_EQ(*r, (AgentPairingStart{"r1", "p1", "WXYZ-1234", "https://admin.shopify.com/x", 600, 3}));
  auto seen = sim.requests_to("POST", "/companion/agent-pairing.json");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"name":"desk","shop":"demo.myshopify.com"})");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_FALSE(seen[0].header("authorization"));
}

// There is no default interval to fall back on. The answer fails as a whole, and the message has
// to name the missing key.
TEST_F(ApiClientTest, StartAnswerWithoutIntervalIsANetworkError) {
  sim.reply("POST", "/companion/agent-pairing.json",
            SimReply::json(
                200, R"({"request_id":"r1","poll_token":"p1","user_code":"u","browser_url":"b","expires_in":600})"));
  auto r = run(rt, start_agent_pairing(rt.io(), sim.base_url(), "demo.myshopify.com", "desk"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ApiError::Kind::Network);
  EXPECT_THAT(display(r.error()), HasSubstr("interval"));
}

// The poll token travels in the Authorization header and not in the URL: the target is compared
// whole and has no query.
TEST_F(ApiClientTest, StatusPollSendsThePollTokenAndDecodesEachCase) {
  using S = AgentPairingStatus;
  struct Case {
    std::string body;
    S expected;
  };
  // A pending answer without seen and retry_in reads as false and nullopt; with both keys it gives
  // true and 9.
  const Case cases[] = {
      {R"({"status":"pending"})", S{S::Pending{false, std::nullopt}}},
      {R"({"status":"pending","seen":true,"retry_in":9})", S{S::Pending{true, 9}}},
      {R"({"status":"failed","code":"companion_disabled"})", S{S::Failed{"companion_disabled"}}},
      {R"({"status":"approved","token":"cbd_new","device_id":"d9","shop":"s"})",
       S{S::Approved{PairResponse{"cbd_new", "d9", "s", std::nullopt, std::nullopt}}}},
  };
  for (const auto& c : cases) {
    sim.reply("GET", "/companion/agent-pairing/req-7/status.json", SimReply::json(200, c.body));
    auto r = status("req-7", "poll-secret");
    ASSERT_TRUE(r) << c.body << ": " << display(r.error());
    EXPECT_EQ(*r, c.expected) << c.body;
  }
  // Checked after the loop over all recorded requests, so the token must have gone out with each
  // poll and not just with the first.
  for (const auto& req : sim.requests()) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/companion/agent-pairing/req-7/status.json");
    EXPECT_EQ(req.header("authorization"), "Bearer poll-secret");
  }
}

// The bodies are a failure without its code, an unknown status, an object without a status and a
// text that is no JSON. All share one lead-in, so a caller sees the same kind of error for each.
TEST_F(ApiClientTest, MalformedStatusIsAnInvalidResponse) {
  for (std::string body : {R"({"status":"failed"})", R"({"status":"expired"})", R"({})", "<html>"}) {
    sim.reply("GET", "/companion/agent-pairing/req-1/status.json", SimReply::json(200, body));
    auto r = status();
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().kind, ApiError::Kind::InvalidResponse) << body;
    EXPECT_THAT(display(r.error()), StartsWith("invalid server response: malformed pairing status: ")) << body;
  }
}

// The record itself is complete; only the token tok lacks the prefix. Approval through polling
// must apply the same check, with the same text, as pairing by code.
TEST_F(ApiClientTest, ApprovedStatusWithBadTokenIsRejected) {
  sim.reply("GET", "/companion/agent-pairing/req-1/status.json",
            SimReply::json(200, R"({"status":"approved","token":"tok","device_id":"d","shop":"s"})"));
  auto r = status();
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "invalid server response: unexpected token format");
}

// A 401 drops the text x, while 410 keeps its text and its status, just as for pairing by code.
TEST_F(ApiClientTest, StatusPollErrorStatusesUseTheCommonMapping) {
  sim.reply("GET", "/companion/agent-pairing/req-1/status.json", SimReply::json(401, R"({"error":"x"})"));
  EXPECT_EQ(status().error(), ApiError::token_rejected());
  sim.reply("GET", "/companion/agent-pairing/req-1/status.json", SimReply::json(410, R"({"error":"expired"})"));
  EXPECT_EQ(status().error(), ApiError::server("expired", 410));
}

// A 204 without a body counts as success. A 404 is reported as an error and not taken as already
// cancelled, and its unreadable body leaves only the status to show.
TEST_F(ApiClientTest, CancelDeletesTheRequestWithThePollToken) {
  sim.reply("DELETE", "/companion/agent-pairing/req-3.json", SimReply::json(204, ""));
  auto ok = run(rt, cancel_agent_pairing(rt.io(), sim.base_url(), "req-3", "poll-3"));
  ASSERT_TRUE(ok) << display(ok.error());
  // Read before the second cancel, which goes to the same path and would raise this count to two.
  auto seen = sim.requests_to("DELETE", "/companion/agent-pairing/req-3.json");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer poll-3");

  sim.reply("DELETE", "/companion/agent-pairing/req-3.json", SimReply::json(404, "not json"));
  auto failed = run(rt, cancel_agent_pairing(rt.io(), sim.base_url(), "req-3", "poll-3"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ApiError::server("HTTP 404", 404));
}

// The success body is not JSON although its type says so; the call must succeed regardless,
// because only the status matters.
TEST_F(ApiClientTest, RevokeDeviceSendsTheDeviceToken) {
  sim.reply("DELETE", "/companion/device.json", SimReply::json(200, "ignored, not read"));
  // All three slashes must be gone by the time base() is read, not just one of them.
  auto client = ApiClient::create(rt.io(), sim.base_url() + "///", "cbd_device");
  ASSERT_TRUE(client);
  EXPECT_EQ(client->base(), sim.base_url());
  auto ok = run(rt, revoke_device(*client));
  ASSERT_TRUE(ok) << display(ok.error());
  auto seen = sim.requests_to("DELETE", "/companion/device.json");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer cbd_device");
  EXPECT_EQ(seen[0].header("user-agent"), std::string(build::user_agent));

  sim.reply("DELETE", "/companion/device.json", SimReply::json(401, ""));
  EXPECT_EQ(run(rt, revoke_device(*client)).error(), ApiError::token_rejected());
}

// Creating the client accepts the token; the refusal comes when a request would carry it. A line
// feed would end the header and start another one, so nothing may go out.
TEST_F(ApiClientTest, TokenThatIsNotAHeaderValueFailsAsNetworkWithoutSending) {
  auto client = ApiClient::create(rt.io(), sim.base_url(), "cbd_a\nX-Evil: 1");
  ASSERT_TRUE(client);
  auto r = run(rt, revoke_device(*client));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ApiError::Kind::Network);
  // Error texts are meant for display, so the token must not appear in them.
  EXPECT_THAT(display(r.error()), testing::Not(HasSubstr("cbd_a")));
  EXPECT_TRUE(sim.requests().empty());
}

// The text of slashes is not blank, so it does not become the default; trimming then leaves an
// empty base. Creation still succeeds, and the call fails because there is no scheme or host to
// send to.
TEST_F(ApiClientTest, BaseOfOnlySlashesFailsAsNetwork) {
  auto client = ApiClient::create(rt.io(), resolve_api_base("///"), "cbd_device");
  ASSERT_TRUE(client);
  auto r = run(rt, revoke_device(*client));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ApiError::Kind::Network);
}

// The inner simulator ends with its scope and leaves an address where nobody listens any more.
TEST_F(ApiClientTest, UnreachableStoreIsANetworkError) {
  std::string base;
  {
    StoreSim gone;
    base = gone.base_url();
  }
  auto r = run(rt, pair_with_code(rt.io(), base, "123456", "desk"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ApiError::Kind::Network);
}

// The reply comes after 20 s, within the 30 s that run waits. If the 300 ms limit were ignored,
// the pairing could succeed and the assertion would notice, instead of the test ending as a hang.
TEST_F(ApiClientTest, PairingTimeOutIsANetworkError) {
  sim.reply("POST", "/companion/pair.json", SimReply::json(200, kPair).after(20s));
  ApiTimeouts quick;
  quick.pairing = 300ms;
  auto r = run(rt, pair_with_code(rt.io(), sim.base_url(), "123456", "desk", quick));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ApiError::Kind::Network);
}

TEST_F(ApiClientTest, PlainHttpBeyondThisComputerIsRefusedBeforeAnythingIsSent) {
  // A documentation address: the refusal comes before any connection.
  const std::string lan = "http://192.0.2.10:" + std::to_string(sim.port());
  auto paired = run(rt, pair_with_code(rt.io(), lan, "123456", "desk"));
  ASSERT_FALSE(paired);
  EXPECT_EQ(paired.error().kind, ApiError::Kind::Network);
  EXPECT_EQ(display(paired.error()),
            "network error: the server address " + lan +
                " is not encrypted: use https:// (plain http:// is allowed only for this computer)");
  auto started = run(rt, start_agent_pairing(rt.io(), lan, "demo.myshopify.com", "desk"));
  ASSERT_FALSE(started);
  EXPECT_EQ(display(started.error()), display(paired.error()));
  // A pairing kept from before sends its token nowhere either.
  auto client = ApiClient::create(rt.io(), lan, "cbd_device");
  // Creation does not refuse the address; the check comes with the request.
  ASSERT_TRUE(client);
  auto revoked = run(rt, revoke_device(*client));
  ASSERT_FALSE(revoked);
  EXPECT_EQ(display(revoked.error()), display(paired.error()));

  // The same server under a loopback name is fine.
  sim.reply("POST", "/companion/pair.json", SimReply::json(200, kPair));
  // Same port and still plain http: only the host differs, so it is the host that decides.
  auto local = run(rt, pair_with_code(rt.io(), sim.localhost_url(), "123456", "desk"));
  ASSERT_TRUE(local) << display(local.error());
}

// Makes the same call with and without the variable. The second one failing shows that the first
// succeeded through the named CA and not because verification was off.
TEST(ApiClientHttps, PairingWorksOverHttpsWithTheThrowawayCa) {
  Runtime rt;
  StoreSim sim(test_support::SimOptions::https());
  sim.reply("POST", "/companion/pair.json", SimReply::json(200, kPair));
  // The product trusts a replacement CA only through CURL_CA_BUNDLE.
  std::optional<std::string> saved;
  // Copied into a string, because the pointer from getenv may not survive the setenv that follows.
  if (const char* v = std::getenv("CURL_CA_BUNDLE")) saved = v;
  ::setenv("CURL_CA_BUNDLE", sim.ca_file().c_str(), 1);
  auto r = run(rt, pair_with_code(rt.io(), sim.base_url(), "654321", "desk"));
  ::unsetenv("CURL_CA_BUNDLE");
  ASSERT_TRUE(r) << display(r.error());
  EXPECT_EQ(r->token, "cbd_tok");
  EXPECT_EQ(sim.requests_to("POST", "/companion/pair.json").at(0).body,
            R"({"code":"654321","kind":"print_agent","name":"desk"})");

  auto untrusted = run(rt, pair_with_code(rt.io(), sim.base_url(), "654321", "desk"));
  if (saved) ::setenv("CURL_CA_BUNDLE", saved->c_str(), 1);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, ApiError::Kind::Network);
}

}  // namespace
}  // namespace agent_core
