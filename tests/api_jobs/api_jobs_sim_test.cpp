// The job-side exchanges against the store simulator: what a status means
// when the body that follows it is cut, which documents the agent fetches and
// what their failures tell the store, and the document size limit.

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/api_jobs.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/store_sim.hpp"

namespace agent_core {
namespace {

using namespace std::chrono_literals;
using test_support::SimReply;
using test_support::StoreSim;

// Spawns the coroutine on the runtime and blocks the test thread for its result. A wait beyond 30
// seconds, or a task that ended other than by returning, becomes a std::runtime_error, which gtest
// reports as a failure of that test. The value is read after the outcome check, since a failed
// task has none to give.
template <class T>
T run(Runtime& rt, asio::awaitable<T> body) {
  auto task = rt.spawn(std::move(body));
  if (!task.wait_blocking(30s)) throw std::runtime_error("coroutine did not finish");
  if (task.outcome() != TaskOutcome::Returned) throw std::runtime_error("coroutine failed: " + task.error());
  return *task.value();
}

constexpr const char* token = "cbd_device_token";

// Sets CURL_CA_BUNDLE for the life of the object, so clients built meanwhile
// trust the simulator's throwaway CA (the store client takes no CA option).
class TrustedCa {
 public:
  explicit TrustedCa(const std::string& file) {
    // The value is copied into a string because the setenv below may invalidate the pointer getenv
    // returned. An unset variable stays nullopt, which is distinct from one set to an empty
    // string, so the destructor knows whether to restore or to unset it.
    if (const char* v = std::getenv("CURL_CA_BUNDLE")) m_saved = v;
    ::setenv("CURL_CA_BUNDLE", file.c_str(), 1);
  }
  ~TrustedCa() {
    if (m_saved) {
      ::setenv("CURL_CA_BUNDLE", m_saved->c_str(), 1);
    } else {
      ::unsetenv("CURL_CA_BUNDLE");
    }
  }

 private:
  std::optional<std::string> m_saved;
};

class ApiJobsSimTest : public testing::Test {
 protected:
  // The CA variable is changed just while the client is created and is put back on return or
  // throw, so the client has to pick up its trust settings during create. The plain http simulator
  // is the API base, which makes the https one a foreign host to this client.
  ApiClient client(ApiLimits limits = {}) {
    TrustedCa ca(tls.ca_file());
    auto c = ApiClient::create(rt.io(), store.base_url(), token, ApiTimeouts{}, limits);
    if (!c) throw std::runtime_error(display(c.error()));
    return *c;
  }

  // Declared first, so the runtime is built before both simulators and destroyed after them.
  Runtime rt;
  StoreSim store;                                   // the API base (plain http on loopback)
  StoreSim tls{test_support::SimOptions::https()};  // another host, over https
};

// What a call came to: "ok" or the error's display text.
template <class T>
std::string outcome(const std::expected<T, ApiError>& r) {
  return r ? "ok" : display(r.error());
}

// An error status decides the result even when its body is cut short. With a 200 it depends on the
// call: a poll or a download turns into a network error, while an acknowledgement succeeds.
TEST_F(ApiJobsSimTest, StatusDecidesWhenTheBodyAfterItIsCut) {
  const std::string page = "<html>" + std::string(4000, 'x') + "</html>";
  struct Case {
    std::string method;
    std::string path;
    SimReply reply;
    // Compared as a prefix, so "network error: " leaves the transport's own wording open.
    std::string shown;
    const char* why;
  };
  const Case cases[] = {
      {"GET", "/companion/agent/jobs.json", SimReply::cut(401, R"({"error":"unauthorized"})", 5),
       "device token rejected (pairing revoked?)", "a 401 is unauthorized, not offline"},
      {"GET", "/companion/agent/jobs.json", SimReply::cut(503, page, 100, "text/html"), "HTTP 503",
       "a cut error page shows its status"},
      {"GET", "/companion/agent/jobs.json", SimReply::cut(200, R"({"jobs":[]})", 4),
       "network error: ", "a poll needs its whole body"},
      {"POST", "/companion/agent/jobs/j1/ack.json", SimReply::cut(200, R"({"ok":true})", 3), "ok",
       "a 2xx acknowledgement was applied; its body is not needed"},
      {"POST", "/companion/agent/jobs/j1/ack.json", SimReply::cut(500, R"({"error":"boom"})", 4), "HTTP 500",
       "a failed acknowledgement keeps its status"},
      {"GET", "/docs/d1", SimReply::cut(200, std::string(2000, 'd'), 1000, "application/pdf"),
       "network error: ", "a document needs its whole body"},
      {"GET", "/docs/d1", SimReply::cut(404, R"({"error":"no such document"})", 2), "HTTP 404",
       "a missing document keeps its status"},
  };
  auto c = client();
  for (const auto& k : cases) {
    // Several cases register the same method and path, so the newest reply has to replace the
    // earlier one for a case to see its own.
    store.reply(k.method, k.path, k.reply);
    std::string shown;
    // The path or method picks the call under test. The calls use fixed arguments, so a new
    // acknowledgement case must be for job j1 and a new document case must use /docs/d1.
    if (k.path == "/companion/agent/jobs.json") {
      shown = outcome(run(rt, fetch_jobs(c, 5)));
    } else if (k.method == "POST") {
      shown = outcome(run(rt, ack_job(c, "j1", AckStatus::Printed, std::nullopt, std::nullopt)));
    } else {
      shown = outcome(run(rt, download_document(c, "/docs/d1")));
    }
    EXPECT_THAT(shown, testing::StartsWith(k.shown)) << k.why;
  }
}

TEST_F(ApiJobsSimTest, DocumentsElsewhereMustBeHttpsAndTheirFailuresTellNothingOfTheNetwork) {
  std::string closed;
  {
    // This simulator is gone at the end of the block while its URL lives on in closed, which gives
    // an https address where the connection fails.
    StoreSim gone{test_support::SimOptions::https()};
    closed = gone.localhost_url();
  }
  tls.reply("GET", "/doc/ok", SimReply::text(200, "%PDF-1.4 foreign", "application/pdf"));
  tls.reply("GET", "/doc/busy", SimReply::text(503, R"({"error":"admin console: db at 10.0.0.5 down"})"));
  tls.reply("GET", "/doc/auth", SimReply::text(401, "login required"));
  // The redirect leads from https to the plain http simulator. Were it followed, the 503
  // registered for /docs/d1 below would show up in place of the network error.
  tls.reply("GET", "/doc/down", SimReply::redirect(302, store.localhost_url() + "/docs/d1"));
  store.reply("GET", "/docs/d1", SimReply::text(503, R"({"error":"document store is busy"})"));
  // Answers 200, so a fetch that did take place would come out as "ok" and also raise the request
  // count checked in the loop.
  store.reply("GET", "/local/secret", SimReply::text(200, "router admin page"));
  struct Case {
    std::string url;
    std::string shown;  // "ok" or the error's display text
    const char* why;
  };
  const Case cases[] = {
      {tls.localhost_url() + "/doc/ok", "ok", "an https document elsewhere is fetched"},
      {tls.localhost_url() + "/doc/busy", "HTTP 503", "its error body is not repeated"},
      {tls.localhost_url() + "/doc/auth", "HTTP 401", "no token was sent, so a 401 is just a status"},
      {closed + "/doc/x", "network error: the document could not be fetched from its host",
       "connection details stay on this computer"},
      {tls.localhost_url() + "/doc/down", "network error: the document could not be fetched from its host",
       "a redirect to plain http is not followed"},
      {store.localhost_url() + "/local/secret",
       "network error: a document outside the store's API base must have an https:// address",
       "plain http elsewhere is not fetched at all"},
      {"/docs/d1", "document store is busy", "the API base's own documents keep the store's text"},
  };
  auto c = client();
  for (const auto& k : cases) {
    // Counting around the call shows that the request was not sent at all, which the error text
    // alone could not prove.
    const std::size_t local_before = store.requests_to("GET", "/local/secret").size();
    auto r = run(rt, download_document(c, k.url));
    // An exact match, unlike the prefix match in the test above, so connection details appended to
    // the fixed text would fail here.
    EXPECT_EQ(outcome(r), k.shown) << k.why;
    EXPECT_EQ(store.requests_to("GET", "/local/secret").size(), local_before) << k.why;
  }
  // Documents elsewhere never get the device token.
  for (const auto& r : tls.requests()) EXPECT_FALSE(r.header("authorization")) << r.path;
}

TEST_F(ApiJobsSimTest, DocumentOverTheLimitFailsNamingItWithoutHoldingIt) {
  ApiLimits limits;
  // 65536 bytes, which the error text expected below shows as 64 KiB.
  limits.document = 64 * 1024;
  auto c = client(limits);
  // The stream is just 100 bytes long but announces 4 GiB, so the failure has to come from the
  // announced length, as the body itself stays far below the limit. The count is built as a 64-bit
  // value because 4 << 30 does not fit in 32 bits.
  SimReply announced = SimReply::stream(200, 100);
  announced.announce_length = std::uint64_t{4} << 30;
  // A 1 GiB stream, which has to be given up once the limit is passed.
  store.reply("GET", "/docs/endless", SimReply::stream(200, std::size_t{1} << 30));
  store.reply("GET", "/docs/announced", announced);
  // Exactly 65536 bytes, to show that the limit itself is still accepted. The https document below
  // is one byte longer and must fail.
  store.reply("GET", "/docs/fits", SimReply::text(200, std::string(64 * 1024, 'z'), "application/pdf"));
  tls.reply("GET", "/docs/endless", SimReply::text(200, std::string(64 * 1024 + 1, 'z'), "application/pdf"));

  // The foreign document reports the limit just like the store's own: this failure is not folded
  // into the general "could not be fetched from its host" text.
  for (const std::string& url :
       {std::string("/docs/endless"), std::string("/docs/announced"), tls.localhost_url() + "/docs/endless"}) {
    auto r = run(rt, download_document(c, url));
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().kind, ApiError::Kind::InvalidResponse) << url;
    EXPECT_EQ(display(r.error()), "invalid server response: answer larger than the 64 KiB limit") << url;
  }
  auto fits = run(rt, download_document(c, "/docs/fits"));
  ASSERT_TRUE(fits) << display(fits.error());
  EXPECT_EQ(fits->size(), 64u * 1024);
}

// A store that sends megabytes of text where a few words belong: what the
// agent keeps of it stays small, so the state shown everywhere stays small.
TEST_F(ApiJobsSimTest, HugeStoreTextIsCutOrSkippedWhereTheAnswerIsRead) {
  const std::string huge(1'500'000, 'x');
  // The first job has the huge id and is skipped. The second has a short id with a huge order name
  // and order id, so it is kept with those two cut.
  store.reply("GET", "/companion/agent/jobs.json",
              SimReply::json(200, R"({"jobs":[{"id":")" + huge + R"(","type":"label","format":"zpl","url":"/d/1"},)" +
                                      R"({"id":"j2","type":"label","format":"zpl","url":"/d/2","order_name":")" + huge +
                                      R"(","order_id":")" + huge + R"("}]})"));
  auto c = client();
  auto polled = run(rt, fetch_jobs(c, 5));
  ASSERT_TRUE(polled.has_value()) << display(polled.error());
  EXPECT_EQ(polled->skipped, 1u);
  ASSERT_EQ(polled->size(), 1u);
  EXPECT_EQ((*polled)[0].id, "j2");
  EXPECT_LE((*polled)[0].order_name.value_or("").size(), store_text::max_field);
  EXPECT_LE((*polled)[0].order_id.value_or("").size(), store_text::max_field);

  // An error message of 1.5 MB, and an answer whose decoder's text would
  // quote 1.5 MB.
  store.reply("POST", "/companion/agent/jobs/j2/ack.json", SimReply::json(500, R"({"error":")" + huge + R"("})"));
  const auto acked = run(rt, ack_job(c, "j2", AckStatus::Printed, std::nullopt, std::nullopt));
  ASSERT_FALSE(acked.has_value());
  // The status stays in its own field even though the text shown is the store's message and not
  // "HTTP 500".
  EXPECT_EQ(acked.error().kind, ApiError::Kind::Server);
  EXPECT_EQ(acked.error().status, 500u);
  EXPECT_LE(display(acked.error()).size(), store_text::max_error);
  EXPECT_TRUE(display(acked.error()).starts_with("xxxx"));

  // The JSON stops inside the id string, so this is a decoding failure of the whole answer and not
  // a job to skip. The text shown may exceed max_error by up to 100 bytes here.
  store.reply("GET", "/companion/agent/jobs.json", SimReply::json(200, R"({"jobs":[{"id":")" + huge));
  const auto broken = run(rt, fetch_jobs(c, 5));
  ASSERT_FALSE(broken.has_value());
  EXPECT_LE(display(broken.error()).size(), store_text::max_error + 100);
}

}  // namespace
}  // namespace agent_core
