// The HTTP client over real sockets against the store simulator: what reaches
// the server, redirects, time-outs, TLS and cancellation.

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "build_info.hpp"
#include "core/http.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/store_sim.hpp"

namespace agent_core {
namespace {

using namespace std::chrono_literals;
using test_support::SimExchange;
using test_support::SimReply;
using test_support::StoreSim;
using testing::HasSubstr;

constexpr auto kWait = 30s;

template <class T>
T run(Runtime& rt, asio::awaitable<T> body) {
  auto task = rt.spawn(std::move(body));
  if (!task.wait_blocking(kWait)) throw std::runtime_error("coroutine did not finish");
  if (task.outcome() != TaskOutcome::Returned) throw std::runtime_error("coroutine failed: " + task.error());
  return *task.value();
}

HttpClient make_client(Runtime& rt, HttpOptions options = {}) {
  auto c = HttpClient::create(rt.io(), std::move(options));
  if (!c) throw std::runtime_error(c.error());
  return *c;
}

HttpOptions timeout_options(std::chrono::milliseconds total) {
  HttpOptions o;
  o.total_timeout = total;
  return o;
}

HttpOptions ca_options(std::string ca_file) {
  HttpOptions o;
  o.ca_file = std::move(ca_file);
  return o;
}

HttpRequest get(std::string url, std::vector<HttpHeader> headers = {}) {
  HttpRequest r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

class HttpClientTest : public testing::Test {
 protected:
  Runtime rt;
  StoreSim sim;
};

TEST_F(HttpClientTest, SendsUserAgentHeadersAndBodyAndReturnsTheAnswer) {
  auto answer = SimReply::json(201, R"({"ok":true})");
  answer.headers.push_back({"X-Store", "demo"});
  sim.reply("POST", "/echo", answer);
  auto client = make_client(rt);

  HttpRequest req;
  req.method = "POST";
  req.url = sim.url("/echo?x=1");
  req.headers = {{"authorization", "Bearer cbd_secret"}, {"content-type", "application/json"}};
  req.body = R"({"a":1})";
  auto result = run(rt, client.send(req));

  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, 201);
  EXPECT_EQ(result->body, R"({"ok":true})");
  EXPECT_EQ(result->header("x-store"), "demo");
  auto seen = sim.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/echo?x=1");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].header("user-agent"), std::string(build::user_agent));
  EXPECT_EQ(seen[0].header("authorization"), "Bearer cbd_secret");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("expect"), std::nullopt);
}

TEST_F(HttpClientTest, MethodsReachTheServerAsGiven) {
  for (const char* m : {"GET", "DELETE", "POST", "PUT"}) sim.reply(m, "/m", SimReply::json(204, ""));
  auto client = make_client(rt);
  for (std::string m : {"GET", "DELETE", "POST", "PUT"}) {
    HttpRequest r = get(sim.url("/m"));
    r.method = m;
    auto result = run(rt, client.send(r));
    ASSERT_TRUE(result) << m << ": " << result.error();
    EXPECT_EQ(result->status, 204) << m;
  }
  auto seen = sim.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[1].method, "DELETE");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_EQ(seen[3].method, "PUT");
}

TEST_F(HttpClientTest, ErrorStatusesAreResponsesNotFailures) {
  sim.reply("GET", "/missing", SimReply::text(404, "<html>gone</html>", "text/html"));
  auto result = run(rt, make_client(rt).send(get(sim.url("/missing"))));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, 404);
  EXPECT_EQ(result->body, "<html>gone</html>");
}

TEST_F(HttpClientTest, HeaderValueWithControlCharacterFailsWithoutSending) {
  sim.reply("GET", "/x", SimReply::json(200, "{}"));
  auto client = make_client(rt);
  for (std::string bad : {std::string("Bearer a\nX-Injected: 1"), std::string("a\rb"), std::string("a\x01"),
                          std::string("a\x7f"), std::string("a\0b", 3)}) {
    auto result = run(rt, client.send(get(sim.url("/x"), {{"authorization", bad}})));
    ASSERT_FALSE(result) << testing::PrintToString(bad);
    EXPECT_THAT(result.error(), HasSubstr("authorization"));
    // The error names the header but never shows its value.
    EXPECT_THAT(result.error(), testing::Not(HasSubstr("Bearer")));
  }
  EXPECT_TRUE(sim.requests().empty());

  auto tab = run(rt, client.send(get(sim.url("/x"), {{"x-note", "a\tb"}})));
  ASSERT_TRUE(tab) << tab.error();
  EXPECT_EQ(sim.requests().at(0).header("x-note"), "a\tb");
}

TEST_F(HttpClientTest, RedirectsAreFollowedAndAuthorizationStaysOnTheSameHost) {
  StoreSim other;
  other.reply("GET", "/end", SimReply::json(200, R"({"where":"other"})"));
  sim.reply("GET", "/end", SimReply::json(200, R"({"where":"same"})"));
  struct Case {
    std::string target;  // where /start redirects to
    StoreSim* lands_on;
    bool keeps_auth;
    const char* why;
  };
  const Case cases[] = {
      {sim.url("/end"), &sim, true, "same scheme, host and port"},
      {"/end", &sim, true, "relative location"},
      {other.localhost_url() + "/end", &other, false, "another host name and port"},
      {other.url("/end"), &other, false, "same address, another port"},
      {sim.localhost_url() + "/end", &sim, false, "same port, another host name"},
  };
  auto client = make_client(rt);
  for (const auto& c : cases) {
    sim.reply("GET", "/start", SimReply::redirect(302, c.target));
    std::size_t before = c.lands_on->requests_to("GET", "/end").size();
    auto result = run(rt, client.send(get(sim.url("/start"), {{"authorization", "Bearer cbd_secret"}})));
    ASSERT_TRUE(result) << c.why << ": " << result.error();
    EXPECT_EQ(result->status, 200) << c.why;
    auto landed = c.lands_on->requests_to("GET", "/end");
    ASSERT_EQ(landed.size(), before + 1) << c.why;
    EXPECT_EQ(landed.back().header("authorization").has_value(), c.keeps_auth) << c.why;
    EXPECT_EQ(landed.back().header("user-agent"), std::string(build::user_agent)) << c.why;
  }
}

TEST_F(HttpClientTest, RedirectChainsStopAfterTen) {
  sim.route("GET", "/hop/*", [](SimExchange& ex) {
    int n = std::stoi(ex.request().path.substr(5));
    return SimReply::redirect(302, "/hop/" + std::to_string(n + 1));
  });
  auto result = run(rt, make_client(rt).send(get(sim.url("/hop/0"))));
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), HasSubstr("redirect"));
  EXPECT_EQ(sim.requests().size(), 11u);  // the first request and ten redirects
}

TEST_F(HttpClientTest, TotalTimeOutEndsASlowExchange) {
  sim.reply("GET", "/slow", SimReply::json(200, "{}").after(20s));
  auto client = make_client(rt, timeout_options(300ms));
  auto started = Clock::now();
  auto result = run(rt, client.send(get(sim.url("/slow"))));
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), HasSubstr("timed out"));
  EXPECT_LT(Clock::now() - started, 10s);
  EXPECT_TRUE(sim.wait_for_client_closes(1, 5s));
}

TEST_F(HttpClientTest, DroppedConnectionIsAnError) {
  sim.reply("GET", "/drop", SimReply::dropped());
  auto result = run(rt, make_client(rt).send(get(sim.url("/drop"))));
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
}

TEST_F(HttpClientTest, RefusedConnectionIsAnError) {
  std::string url;
  {
    StoreSim gone;
    url = gone.url("/x");
  }
  auto result = run(rt, make_client(rt).send(get(url)));
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), HasSubstr("onnect"));
}

TEST_F(HttpClientTest, MalformedUrlIsAnError) {
  for (std::string url : {"/companion/device.json", "notascheme://x/y", "file:///etc/passwd"}) {
    auto result = run(rt, make_client(rt).send(get(url)));
    EXPECT_FALSE(result) << url;
  }
}

TEST_F(HttpClientTest, RequestCancelledMidFlightReturnsAtOnceAndServerSeesTheClose) {
  sim.route("GET", "/hold", [](SimExchange& ex) {
    ex.hold(60s);
    return SimReply::json(200, "{}");
  });
  auto client = make_client(rt);
  auto task = rt.spawn(client.send(get(sim.url("/hold"))));
  ASSERT_TRUE(sim.wait_for_requests(1, kWait));
  auto cancelled_at = Clock::now();
  task.cancel();
  ASSERT_TRUE(task.wait_blocking(5s));
  EXPECT_LT(Clock::now() - cancelled_at, 1s);
  EXPECT_EQ(task.outcome(), TaskOutcome::Cancelled);
  EXPECT_TRUE(sim.wait_for_client_closes(1, 5s));

  // The client stays usable afterwards.
  sim.reply("GET", "/after", SimReply::json(200, "{}"));
  auto after = run(rt, client.send(get(sim.url("/after"))));
  ASSERT_TRUE(after) << after.error();
}

TEST_F(HttpClientTest, RequestLosingARaceIsCancelledAndItsConnectionClosed) {
  using namespace asio::experimental::awaitable_operators;
  sim.route("GET", "/hold", [](SimExchange& ex) {
    ex.hold(60s);
    return SimReply::json(200, "{}");
  });
  auto client = make_client(rt);
  auto winner = run(rt, [](HttpClient c, std::string url) -> asio::awaitable<std::size_t> {
    auto r = co_await (c.send(get(url)) || sleep_for(300ms));
    co_return r.index();
  }(client, sim.url("/hold")));
  EXPECT_EQ(winner, 1u);
  EXPECT_TRUE(sim.wait_for_client_closes(1, 5s));
}

TEST_F(HttpClientTest, ManyConcurrentRequestsOnOneClientAllComplete) {
  sim.route("GET", "/n/*", [](SimExchange& ex) {
    ex.hold(50ms);
    return SimReply::json(200, ex.request().path.substr(3));
  });
  auto client = make_client(rt);
  std::vector<Task<HttpResult>> tasks;
  for (int i = 0; i < 40; ++i) tasks.push_back(rt.spawn(client.send(get(sim.url("/n/" + std::to_string(i))))));
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(tasks[i].wait_blocking(kWait));
    auto r = *tasks[i].value();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, std::to_string(i));
  }
}

TEST_F(HttpClientTest, DroppingTheRuntimeWithARequestInFlightEndsCleanly) {
  sim.route("GET", "/hold", [](SimExchange& ex) {
    ex.hold(60s);
    return SimReply::json(200, "{}");
  });
  {
    Runtime local;
    auto client = make_client(local);
    auto task = local.spawn([](HttpClient c, std::string url) -> asio::awaitable<void> {
      co_await c.send(get(url));
    }(client, sim.url("/hold")));
    ASSERT_TRUE(sim.wait_for_requests(1, kWait));
  }
  // The runtime's io_context shut down with the request pending; its
  // connection is closed rather than leaked.
  EXPECT_TRUE(sim.wait_for_client_closes(1, 5s));
}

class HttpsTest : public testing::Test {
 protected:
  Runtime rt;
  StoreSim sim{test_support::SimOptions::https()};
};

TEST_F(HttpsTest, TrustedThroughTheCaFileOption) {
  sim.reply("GET", "/x", SimReply::json(200, R"({"tls":true})"));
  auto client = make_client(rt, ca_options(sim.ca_file()));
  for (const auto& base : {sim.base_url(), sim.localhost_url()}) {
    auto result = run(rt, client.send(get(base + "/x")));
    ASSERT_TRUE(result) << base << ": " << result.error();
    EXPECT_EQ(result->body, R"({"tls":true})");
  }
}

TEST_F(HttpsTest, UntrustedCertificateFailsVerification) {
  sim.reply("GET", "/x", SimReply::json(200, "{}"));
  // Only the system CA bundle is trusted here.
  std::optional<std::string> saved;
  if (const char* v = std::getenv("CURL_CA_BUNDLE")) saved = v;
  ::unsetenv("CURL_CA_BUNDLE");
  auto client = make_client(rt);
  if (saved) ::setenv("CURL_CA_BUNDLE", saved->c_str(), 1);
  auto result = run(rt, client.send(get(sim.url("/x"))));
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), testing::AnyOf(HasSubstr("certificate"), HasSubstr("SSL")));
  EXPECT_TRUE(sim.requests().empty());
}

TEST_F(HttpsTest, CaBundleEnvironmentVariableIsHonouredWhenNoCaFileIsGiven) {
  sim.reply("GET", "/x", SimReply::json(200, "{}"));
  std::optional<std::string> saved;
  if (const char* v = std::getenv("CURL_CA_BUNDLE")) saved = v;
  ::setenv("CURL_CA_BUNDLE", sim.ca_file().c_str(), 1);
  auto client = make_client(rt);
  if (saved) {
    ::setenv("CURL_CA_BUNDLE", saved->c_str(), 1);
  } else {
    ::unsetenv("CURL_CA_BUNDLE");
  }
  auto result = run(rt, client.send(get(sim.url("/x"))));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, 200);
}

TEST_F(HttpsTest, CancelledHttpsRequestClosesItsConnection) {
  sim.route("GET", "/hold", [](SimExchange& ex) {
    ex.hold(60s);
    return SimReply::json(200, "{}");
  });
  auto client = make_client(rt, ca_options(sim.ca_file()));
  auto task = rt.spawn(client.send(get(sim.url("/hold"))));
  ASSERT_TRUE(sim.wait_for_requests(1, kWait));
  task.cancel();
  ASSERT_TRUE(task.wait_blocking(5s));
  EXPECT_EQ(task.outcome(), TaskOutcome::Cancelled);
  EXPECT_TRUE(sim.wait_for_client_closes(1, 5s));
}

}  // namespace
}  // namespace agent_core
