// Ids and document addresses that a URL cannot carry as they are: the whole
// job road (poll, download, print, acknowledgement) against the fake store on
// a real socket, with the private spooler capturing what was printed.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/worker/worker_harness.hpp"

namespace {

using namespace worker_test;
using test_support::StoreJob;

constexpr std::string_view printed_ack = R"({"error":null,"error_code":null,"status":"printed"})";

TEST(WorkerUrls, IdsAndDocumentPathsAreSentPercentEncodedAndEachJobPrintsAndIsAckedOnce) {
  Harness h;
  const std::string queue = queue_for_test();
  spooler().add_raw_queue(queue);

  struct Case {
    std::string id;
    std::string doc_path;    // the job's "url", as the store writes it
    std::string ack_target;  // what the store must see
    std::string doc_target;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"A 17", "/docs/a17", "/companion/agent/jobs/A%2017/ack.json", "/docs/a17", "a space in the id"},
      {"\xC3\xBC-1", "/docs/u1", "/companion/agent/jobs/%C3%BC-1/ack.json", "/docs/u1", "a non-ASCII id"},
      {"a/b", "/docs/ab", "/companion/agent/jobs/a%2Fb/ack.json", "/docs/ab", "a slash in the id"},
      {"d-1", "/docs/label 1.zpl", "/companion/agent/jobs/d-1/ack.json", "/docs/label%201.zpl",
       "a space in the document path"},
      {"d-2", "/docs/ok%20already", "/companion/agent/jobs/d-2/ack.json", "/docs/ok%20already",
       "a valid escape in the document path is kept"},
  };
  for (const auto& c : cases) {
    const std::string doc_id = test_support::percent_decode(c.doc_path.substr(6));
    h.store.add_document(doc_id, "^XA^FD" + c.id + "^FS^XZ");
    h.store.enqueue(token, StoreJob{.id = c.id, .format = "zpl", .url = c.doc_path, .printer = queue});
  }
  const auto polls_before = h.store.polls().size();
  h.start();

  ASSERT_TRUE(h.store.wait_for_acks(cases.size(), 30s));
  // The worker polls again after the batch, and that poll is held: the store
  // took every acknowledgement and has nothing left to deliver, so nothing is
  // acknowledged a second time.
  ASSERT_TRUE(eventually([&] { return h.store.polls().size() >= polls_before + 2; }));
  EXPECT_EQ(h.store.queued(token), 0u);
  const auto acks = h.store.acks();
  ASSERT_EQ(acks.size(), cases.size());

  const auto jobs = spooler().wait_for_jobs(queue, cases.size());
  ASSERT_EQ(jobs.size(), cases.size());
  const auto requests = h.store.sim().requests();
  const auto sent_to = [&](const std::string& method, const std::string& target) {
    return std::count_if(requests.begin(), requests.end(),
                         [&](const auto& r) { return r.method == method && r.target == target; });
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.why);
    EXPECT_EQ(acks[i].job_id, c.id);
    EXPECT_TRUE(acks[i].applied);
    EXPECT_EQ(acks[i].body, printed_ack);
    EXPECT_EQ(sent_to("POST", c.ack_target), 1);
    EXPECT_EQ(sent_to("GET", c.doc_target), 1);
    EXPECT_EQ(jobs[i].data, "^XA^FD" + c.id + "^FS^XZ");
    EXPECT_EQ(h.log_entry(c.id)["status"], "printed");
  }
}

}  // namespace

testing::Environment* const spooler_env = testing::AddGlobalTestEnvironment(new worker_test::SpoolerEnv);
