// The HTTP client over real sockets against the store simulator: what reaches
// the server, redirects, time-outs, TLS and cancellation.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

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

// An upper limit that turns a hang into a failure; a passing test should not come near it. It is
// longer than the 20 s delay of the slow reply below and shorter than the 60 s for which the held
// requests wait.
constexpr auto kWait = 30s;

// Runs a coroutine on the runtime while the test thread waits. Transport errors come back inside
// T; only a hang, a cancellation or a failed coroutine throws. T cannot be void, since the value
// is dereferenced, so a test with a void coroutine has to spawn it itself.
template <class T>
T run(Runtime& rt, asio::awaitable<T> body) {
  auto task = rt.spawn(std::move(body));
  if (!task.wait_blocking(kWait)) throw std::runtime_error("coroutine did not finish");
  if (task.outcome() != TaskOutcome::Returned) throw std::runtime_error("coroutine failed: " + task.error());
  return *task.value();
}

// Throws where a test would use ASSERT, because the ASSERT macros work only in functions that
// return void.
HttpClient make_client(Runtime& rt, HttpOptions options = {}) {
  auto c = HttpClient::create(rt.io(), std::move(options));
  if (!c) throw std::runtime_error(c.error());
  return *c;
}

// Sets only the limit for the exchange as a whole and leaves the other options at their defaults.
HttpOptions timeout_options(std::chrono::milliseconds total) {
  HttpOptions o;
  o.total_timeout = total;
  return o;
}

// Makes a single client trust the given CA without touching the environment, which the whole
// process shares.
HttpOptions ca_options(std::string ca_file) {
  HttpOptions o;
  o.ca_file = std::move(ca_file);
  return o;
}

// Leaves the method at the default of HttpRequest, which the simulator sees as GET; tests for
// other methods set it afterwards.
HttpRequest get(std::string url, std::vector<HttpHeader> headers = {}) {
  HttpRequest r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

// Each test gets a simulator of its own that speaks plain http. Tests about a second or a vanished
// server create another one themselves.
class HttpClientTest : public testing::Test {
 protected:
  Runtime rt;
  StoreSim sim;
};

// Follows one request in both directions: method, target, headers and body as the server sees
// them, then status, header and body as the caller gets them.
TEST_F(HttpClientTest, SendsUserAgentHeadersAndBodyAndReturnsTheAnswer) {
  auto answer = SimReply::json(201, R"({"ok":true})");
  answer.headers.push_back({"X-Store", "demo"});
  sim.reply("POST", "/echo", answer);
  auto client = make_client(rt);

  HttpRequest req;
  req.method = "POST";
  // The reply was set for /echo alone, so the query plays no part in choosing it, but it must
  // still arrive in the target.
  req.url = sim.url("/echo?x=1");
  req.headers = {{"authorization", "Bearer cbd_secret"}, {"content-type", "application/json"}};
  req.body = R"({"a":1})";
  auto result = run(rt, client.send(req));

  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, 201);
  EXPECT_EQ(result->body, R"({"ok":true})");
  // Sent as X-Store and looked up as x-store: header names compare without regard to case.
  EXPECT_EQ(result->header("x-store"), "demo");
  auto seen = sim.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/echo?x=1");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].header("user-agent"), std::string(build::user_agent));
  EXPECT_EQ(seen[0].header("authorization"), "Bearer cbd_secret");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // With Expect a client asks for the server's consent before it sends the body, which costs a
  // round trip or a wait. The client must not add this header by itself.
  EXPECT_EQ(seen[0].header("expect"), std::nullopt);
}

// Each request is awaited before the next one starts, so the recorded order is the sending order
// and can be checked by index.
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

// A complete answer is a success at this level whatever its status. Judging the 404 is left to the
// caller, who therefore needs the status and the page.
TEST_F(HttpClientTest, ErrorStatusesAreResponsesNotFailures) {
  sim.reply("GET", "/missing", SimReply::text(404, "<html>gone</html>", "text/html"));
  // The temporary client lives until the end of this statement, and so beyond the coroutine that
  // run waits for.
  auto result = run(rt, make_client(rt).send(get(sim.url("/missing"))));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, 404);
  EXPECT_EQ(result->body, "<html>gone</html>");
}

// A control character could end the header line and start another one, so the value is refused
// before the request is sent. Tab is the one exception and has to arrive unchanged.
TEST_F(HttpClientTest, HeaderValueWithControlCharacterFailsWithoutSending) {
  sim.reply("GET", "/x", SimReply::json(200, "{}"));
  auto client = make_client(rt);
  // The last value is built with its length, since a zero byte would otherwise end it after the
  // letter a.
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
  // Index 0 is the request with the tab, because none of the five refused ones was recorded.
  EXPECT_EQ(sim.requests().at(0).header("x-note"), "a\tb");
}

// The Authorization header survives a redirect only if scheme, host name and port all stay the
// same. The host counts as written: localhost reaches the same simulator as its address and still
// loses the header. The user agent goes along in every case.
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
    // Both simulators collect requests over all the cases, so the count before this one is needed
    // to tell that exactly one was added; the last entry is then the one to examine.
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

// Each hop leads to a new number, so no URL comes up twice and only a limit on the count can end
// the chain. Requested are /hop/0 to /hop/10, which makes eleven; the redirect to /hop/11 is not
// followed.
TEST_F(HttpClientTest, RedirectChainsStopAfterTen) {
  sim.route("GET", "/hop/*", [](SimExchange& ex) {
    // Cuts off the five characters of "/hop/", so "/hop/7" gives 7 and redirects to "/hop/8".
    int n = std::stoi(ex.request().path.substr(5));
    return SimReply::redirect(302, "/hop/" + std::to_string(n + 1));
  });
  auto result = run(rt, make_client(rt).send(get(sim.url("/hop/0"))));
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), HasSubstr("redirect"));
  EXPECT_EQ(sim.requests().size(), 11u);  // the first request and ten redirects
}

// The reply would come after 20 s, within the wait of run, so an ignored time-out would show as a
// success and fail the first assertion.
TEST_F(HttpClientTest, TotalTimeOutEndsASlowExchange) {
  sim.reply("GET", "/slow", SimReply::json(200, "{}").after(20s));
  auto client = make_client(rt, timeout_options(300ms));
  auto started = Clock::now();
  auto result = run(rt, client.send(get(sim.url("/slow"))));
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), HasSubstr("timed out"));
  // Generous towards a slow machine, yet well below the 20 s after which the reply itself would
  // end the exchange.
  EXPECT_LT(Clock::now() - started, 10s);
  // A time-out must also close the connection and not leave it waiting for the late reply.
  EXPECT_TRUE(sim.wait_for_client_closes(1, 5s));
}

// The server hangs up without an answer. The wording is left open, but the error must not be an
// empty text.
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
  // The first letter is left out so that both "Connection" and "connect" match.
  EXPECT_THAT(result.error(), HasSubstr("onnect"));
}

// The first text has no scheme or host, the second a scheme nobody knows. The third is a
// well-formed URL, but a client meant for a store must not read local files through it.
TEST_F(HttpClientTest, MalformedUrlIsAnError) {
  for (std::string url : {"/companion/device.json", "notascheme://x/y", "file:///etc/passwd"}) {
    auto result = run(rt, make_client(rt).send(get(url)));
    EXPECT_FALSE(result) << url;
  }
}

// The server holds the answer for 60 s, longer than any wait in this test, so if the task ends in
// time the cancellation has done it.
TEST_F(HttpClientTest, RequestCancelledMidFlightReturnsAtOnceAndServerSeesTheClose) {
  sim.route("GET", "/hold", [](SimExchange& ex) {
    ex.hold(60s);
    return SimReply::json(200, "{}");
  });
  auto client = make_client(rt);
  auto task = rt.spawn(client.send(get(sim.url("/hold"))));
  // Cancels only after the server has the request; otherwise the cancellation could come before
  // there is a connection to close.
  ASSERT_TRUE(sim.wait_for_requests(1, kWait));
  auto cancelled_at = Clock::now();
  task.cancel();
  ASSERT_TRUE(task.wait_blocking(5s));
  // The wait above allows 5 s and this check 1 s, so a cancellation that is merely slow is told
  // apart from one that hangs.
  EXPECT_LT(Clock::now() - cancelled_at, 1s);
  EXPECT_EQ(task.outcome(), TaskOutcome::Cancelled);
  EXPECT_TRUE(sim.wait_for_client_closes(1, 5s));

  // The client stays usable afterwards.
  sim.reply("GET", "/after", SimReply::json(200, "{}"));
  auto after = run(rt, client.send(get(sim.url("/after"))));
  ASSERT_TRUE(after) << after.error();
}

// The operator || ends with the side that finishes first and cancels the other one. The coroutine
// itself is not cancelled from outside here, so this checks that the client also reacts to a
// cancellation from within.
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
  // The index names the side that won: 0 would be the request and 1 is the timer.
  EXPECT_EQ(winner, 1u);
  EXPECT_TRUE(sim.wait_for_client_closes(1, 5s));
}

// Each answer carries the number from its own path, so an answer handed to the wrong request would
// show. The 50 ms hold makes the requests overlap on the one client.
TEST_F(HttpClientTest, ManyConcurrentRequestsOnOneClientAllComplete) {
  sim.route("GET", "/n/*", [](SimExchange& ex) {
    ex.hold(50ms);
    return SimReply::json(200, ex.request().path.substr(3));
  });
  auto client = make_client(rt);
  std::vector<Task<HttpResult>> tasks;
  // All forty are started before the first is awaited; waiting inside this loop would run them one
  // after another.
  for (int i = 0; i < 40; ++i) tasks.push_back(rt.spawn(client.send(get(sim.url("/n/" + std::to_string(i))))));
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(tasks[i].wait_blocking(kWait));
    auto r = *tasks[i].value();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, std::to_string(i));
  }
}

// Objects go in reverse order at the end of the inner scope: the task handle, the client, then the
// runtime that still owns the work. The simulator belongs to the fixture and outlives them, so it
// can report the closed connection afterwards.
TEST_F(HttpClientTest, DroppingTheRuntimeWithARequestInFlightEndsCleanly) {
  sim.route("GET", "/hold", [](SimExchange& ex) {
    ex.hold(60s);
    return SimReply::json(200, "{}");
  });
  {
    Runtime local;
    auto client = make_client(local);
    // Client and URL are parameters and not captures. A coroutine keeps its parameters in its own
    // frame, while captures would vanish with the lambda at the end of this statement, before the
    // coroutine is done.
    auto task = local.spawn([](HttpClient c, std::string url) -> asio::awaitable<void> { co_await c.send(get(url)); }(
                                                                  client, sim.url("/hold")));
    ASSERT_TRUE(sim.wait_for_requests(1, kWait));
  }
  // The runtime's io_context shut down with the request pending; its
  // connection is closed rather than leaked.
  EXPECT_TRUE(sim.wait_for_client_closes(1, 5s));
}

// exchange can report a response and an error side by side, while send gives one or the other.
// Thus a 401 can still be recognised when its body was cut. A refused redirect has no status to
// report, since the 302 is not the final answer.
TEST_F(HttpClientTest, StatusThatArrivedIsKeptWhenTheBodyIsCut) {
  struct Case {
    SimReply reply;
    std::optional<std::uint16_t> status;  // what the exchange reports, if anything
    const char* why;
  };
  const std::string page(4000, 'p');
  // The number given to cut says how much of the body goes out before the connection ends: 3 of
  // the 11 characters for the short success, 0 for headers only.
  const Case cases[] = {
      {SimReply::cut(503, page, 100, "text/html"), 503, "an error page cut short"},
      {SimReply::cut(401, R"({"error":"unauthorized"})", 5), 401, "a 401 with a cut body"},
      {SimReply::cut(200, R"({"ok":true})", 3), 200, "a success with a cut body"},
      {SimReply::cut(200, page, 0), 200, "headers only"},
      {SimReply::dropped(), std::nullopt, "no answer at all"},
      {SimReply::redirect(302, "ftp://127.0.0.1/x"), std::nullopt, "a redirect that may not be followed"},
  };
  auto client = make_client(rt);
  for (const auto& c : cases) {
    sim.reply("GET", "/cut", c.reply);
    auto x = run(rt, client.exchange(get(sim.url("/cut"))));
    ASSERT_TRUE(x.error) << c.why;
    EXPECT_EQ(x.response ? std::optional<std::uint16_t>(x.response->status) : std::nullopt, c.status) << c.why;
    // The plain result never passes a cut body off as a whole answer.
    auto plain = run(rt, client.send(get(sim.url("/cut"))));
    EXPECT_FALSE(plain) << c.why;
  }
}

// The limit is inclusive: a body of 262144 bytes passes and one of 262145 fails. It has to work
// with a length announced up front as well as with a stream whose size shows only while it is
// read.
TEST_F(HttpClientTest, AnswersOverTheBodyLimitEndTheTransferEarly) {
  constexpr std::size_t limit = 256 * 1024;
  constexpr std::size_t huge = std::size_t{1} << 30;  // far more than the test ever lets through
  struct Case {
    SimReply reply;
    bool fails;
    const char* why;
  };
  // Sends 1 KiB but announces 10 GiB. What arrives stays far below the limit, so the refusal has
  // to come from the announced length.
  SimReply announced = SimReply::stream(200, 1024);
  announced.announce_length = std::uint64_t{10} << 30;
  SimReply announced_error = SimReply::stream(503, 1024);
  announced_error.announce_length = std::uint64_t{10} << 30;
  const Case cases[] = {
      {SimReply::stream(200, huge), true, "an endless stream without Content-Length"},
      {announced, true, "a Content-Length announcing 10 GiB"},
      {SimReply::text(200, std::string(limit, 'a')), false, "exactly at the limit"},
      {SimReply::text(200, std::string(limit + 1, 'a')), true, "one byte over"},
  };
  auto client = make_client(rt);
  for (const auto& c : cases) {
    sim.reply("GET", "/big", c.reply);
    // The counter runs over the whole life of the simulator, so only the difference belongs to
    // this case.
    const std::size_t sent_before = sim.raw_bytes_sent();
    HttpRequest req = get(sim.url("/big"));
    // The limit is a property of the request, so one client can serve requests with different
    // limits.
    req.max_body = limit;
    auto x = run(rt, client.exchange(req));
    if (!c.fails) {
      ASSERT_FALSE(x.error) << c.why << ": " << *x.error;
      EXPECT_EQ(x.response->body.size(), limit) << c.why;
      continue;
    }
    ASSERT_TRUE(x.error) << c.why;
    EXPECT_TRUE(x.too_large) << c.why;
    EXPECT_THAT(*x.error, HasSubstr("256 KiB")) << c.why;
    ASSERT_TRUE(x.response) << c.why;
    EXPECT_EQ(x.response->status, 200) << c.why;
    // The status is kept, but the part of the body already read is thrown away, so that nobody
    // takes it for the whole answer.
    EXPECT_TRUE(x.response->body.empty()) << c.why;
    // Only the endless stream is worth measuring; the other cases have little to send in the first
    // place.
    if (c.reply.stream_bytes == huge) {
      // The server could write only what fits in the socket buffers after
      // the client left, nowhere near the gigabyte it meant to send.
      const auto deadline = Clock::now() + 10s;
      while (sim.raw_bytes_sent() == sent_before && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
      // The client gives up only once the limit is passed, so more than that must have left the
      // server. The upper bound of 64 MiB is a sixteenth of the gigabyte and leaves ample room for
      // socket buffers.
      EXPECT_GT(sim.raw_bytes_sent() - sent_before, limit) << c.why;
      EXPECT_LT(sim.raw_bytes_sent() - sent_before, std::size_t{64} << 20) << c.why;
    }
  }
  // An error status over the limit still reports its status.
  sim.reply("GET", "/big", announced_error);
  HttpRequest req = get(sim.url("/big"));
  req.max_body = limit;
  auto x = run(rt, client.exchange(req));
  ASSERT_TRUE(x.response);
  EXPECT_EQ(x.response->status, 503);
}

// The descriptor of this process's TCP socket whose local port is `port`, or -1.
int socket_with_local_port(int port) {
  // Works in two steps: the kernel's TCP tables lead from the port to an inode, and the links in
  // the descriptor directory lead from the inode to the descriptor. Both tables are read, since a
  // socket of the IPv6 family is listed only in the second.
  std::optional<unsigned long> inode;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // Skips the column headings.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long ino = 0;
      // The columns are read by position. Most are taken only to get to the inode, which is the
      // tenth.
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> ino)) {
        continue;
      }
      // The local address ends in a colon and the port in hexadecimal, so 1F90 after the last
      // colon is 8080. Entries with inode 0, such as connections in TIME_WAIT, no longer belong to
      // a descriptor.
      if (std::strtol(local.c_str() + local.rfind(':') + 1, nullptr, 16) == port && ino != 0) inode = ino;
    }
  }
  if (!inode) return -1;
  const std::string wanted = "socket:[" + std::to_string(*inode) + "]";
  int found = -1;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* e = readdir(dir)) {
    char target[64] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    // readlink does not terminate the text, so the comparison below uses the returned length. A
    // target longer than the buffer is cut and then simply does not match, while a socket link
    // fits easily.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == wanted) found = std::atoi(e->d_name);
  }
  closedir(dir);
  return found;
}

// Without close-on-exec, a program started by this process would inherit the socket and could keep
// the connection open after the client has closed its own descriptor.
TEST_F(HttpClientTest, ConnectionSocketsAreCloseOnExec) {
  sim.route("GET", "/hold", [](SimExchange& ex) {
    ex.hold(60s);
    return SimReply::json(200, "{}");
  });
  auto client = make_client(rt);
  auto task = rt.spawn(client.send(get(sim.url("/hold"))));
  ASSERT_TRUE(sim.wait_for_requests(1, kWait));
  // The client's end of the connection is the socket whose local port is
  // the request's remote port; it stays open while the request is held.
  const int fd = socket_with_local_port(sim.requests().at(0).remote_port);
  ASSERT_GE(fd, 0);
  const int flags = ::fcntl(fd, F_GETFD);
  ASSERT_GE(flags, 0);
  EXPECT_NE(flags & FD_CLOEXEC, 0);
  task.cancel();
  ASSERT_TRUE(task.wait_blocking(5s));
}

// The simulator's certificate comes from a CA of its own that systems do not know. A client
// therefore has to be given that CA, through the option or the environment, before it can connect.
class HttpsTest : public testing::Test {
 protected:
  Runtime rt;
  StoreSim sim{test_support::SimOptions::https()};
};

// Both URLs lead to the same server, so its certificate has to be valid for the address as well as
// for localhost.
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
  // The variable is missing only while the client is created and is back before the request is
  // sent, so the test relies on the client reading it at creation.
  auto client = make_client(rt);
  if (saved) ::setenv("CURL_CA_BUNDLE", saved->c_str(), 1);
  auto result = run(rt, client.send(get(sim.url("/x"))));
  ASSERT_FALSE(result);
  // The wording depends on the TLS library, so either term is accepted.
  EXPECT_THAT(result.error(), testing::AnyOf(HasSubstr("certificate"), HasSubstr("SSL")));
  // The handshake fails before any HTTP is spoken, so the simulator must not have recorded a
  // request.
  EXPECT_TRUE(sim.requests().empty());
}

// The variable is put back before the request is sent, so success shows that the client took over
// the CA when it was created.
TEST_F(HttpsTest, CaBundleEnvironmentVariableIsHonouredWhenNoCaFileIsGiven) {
  sim.reply("GET", "/x", SimReply::json(200, "{}"));
  std::optional<std::string> saved;
  if (const char* v = std::getenv("CURL_CA_BUNDLE")) saved = v;
  ::setenv("CURL_CA_BUNDLE", sim.ca_file().c_str(), 1);
  auto client = make_client(rt);
  // A variable that was not set before has to be removed again, or clients created later in this
  // process would be given this simulator's CA file.
  if (saved) {
    ::setenv("CURL_CA_BUNDLE", saved->c_str(), 1);
  } else {
    ::unsetenv("CURL_CA_BUNDLE");
  }
  auto result = run(rt, client.send(get(sim.url("/x"))));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, 200);
}

// Repeats the cancellation with a TLS session between request and socket; here too the server has
// to see the connection close.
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

TEST_F(HttpsTest, HttpsIsNeverDowngradedAndHttpsOnlyRefusesPlainHttp) {
  StoreSim plain;
  plain.reply("GET", "/end", SimReply::json(200, R"({"where":"plain"})"));
  sim.reply("GET", "/end", SimReply::json(200, R"({"where":"tls"})"));
  struct Case {
    std::string url;
    // Empty when the URL leads straight to the plain simulator and no redirect is involved.
    std::optional<std::string> redirect_to;  // where the HTTPS simulator's /start points
    bool https_only;
    bool succeeds;
    const char* why;
  };
  const Case cases[] = {
      {sim.url("/start"), plain.url("/end"), false, false, "an https request never follows a redirect to http"},
      {sim.url("/start"), sim.localhost_url() + "/end", false, true, "https to https is followed"},
      {sim.url("/start"), plain.url("/end"), true, false, "https only: the redirect to http is refused"},
      {plain.url("/end"), std::nullopt, true, false, "https only: a plain http URL is not sent"},
      {"HTTP://127.0.0.1:" + std::to_string(plain.port()) + "/end", std::nullopt, true, false,
       "https only: the scheme in capitals is still plain http"},
      {plain.url("/end"), std::nullopt, false, true, "plain http is allowed when not asked otherwise"},
  };
  auto client = make_client(rt, ca_options(sim.ca_file()));
  for (const auto& c : cases) {
    if (c.redirect_to) sim.reply("GET", "/start", SimReply::redirect(302, *c.redirect_to));
    const std::size_t plain_before = plain.requests().size();
    HttpRequest req = get(c.url);
    req.https_only = c.https_only;
    auto result = run(rt, client.send(req));
    EXPECT_EQ(result.has_value(), c.succeeds) << c.why << ": " << (result ? "" : result.error());
    if (!c.succeeds) {
      // Failing is not enough: a request that went out first and was failed afterwards would
      // already have crossed the network unencrypted.
      EXPECT_EQ(plain.requests().size(), plain_before) << c.why;
    }
  }
}

}  // namespace
}  // namespace agent_core
