// The job road end to end: the fake store's long poll, the real agent (App,
// start_worker, the worker task, the event pump, the CUPS backend) and a
// private spooler. Assertions are on what the store received, what reached the
// printer and what the window is shown.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "tests/worker/worker_harness.hpp"

namespace {

using namespace worker_test;
using test_support::Endpoint;
using test_support::Fault;
using test_support::StoreJob;

// The exact bytes of a success acknowledgement: compact JSON, keys in alphabetical order, both
// error fields present as null. Tests compare the body as a whole string, so a reordered key or a
// dropped null fails them.
constexpr std::string_view printed_ack = R"({"error":null,"error_code":null,"status":"printed"})";

// Three rounds of 0 to 255 give 768 bytes, with NUL, line ends and bytes above 127 among them. A
// document cut at a NUL or altered as text on its way to the printer would no longer compare
// equal.
std::string every_byte() {
  std::string s;
  for (int round = 0; round < 3; ++round) {
    for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
  }
  return s;
}

// The position of the first payload in which job `id` has `status`.
std::ptrdiff_t first_payload_with(const std::vector<std::string>& payloads, const std::string& id,
                                  const std::string& status) {
  // Payloads are searched in the order the shell recorded them, so a lower index means an earlier
  // state. A status that was not shown gives -1, which callers must rule out before they compare
  // positions, since -1 is less than any real index.
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const auto state = nlohmann::json::parse(payloads[i]);
    for (const auto& e : state["log"]) {
      if (e["id"] == id && e["status"] == status) return static_cast<std::ptrdiff_t>(i);
    }
  }
  return -1;
}

// Keeps the store's own order, so for a job delivered twice the first element answers the first
// delivery and the second the repeat.
std::vector<test_support::AckRecord> acks_of(const test_support::JobStore& store, const std::string& id) {
  std::vector<test_support::AckRecord> out;
  for (auto& a : store.acks()) {
    if (a.job_id == id) out.push_back(a);
  }
  return out;
}

TEST(WorkerJobs, BatchOfTwoPrintsInOrderByteExactWithTitlesAndCopies) {
  Harness h;
  const std::string queue = queue_for_test();
  spooler().add_raw_queue(queue);
  const std::string doc1 = every_byte();
  const std::string doc2 = "N\nA50,50,0,4,1,1,N,\"ORDER 5551\"\nP1\n";
  // The first job has an order name and two copies. The second has only an order id and no copy
  // count, so its title falls back to "5551" and it prints once.
  h.store.enqueue(
      token,
      StoreJob{.id = "j1", .format = "zpl", .order_name = "#1001", .printer = queue, .copies = 2, .document = doc1});
  h.store.enqueue(token, StoreJob{.id = "j2", .format = "epl", .order_id = "5551", .printer = queue, .document = doc2});
  // Both jobs are queued before the worker starts, so its first poll finds them together. Starting
  // earlier could split them over two answers and break the check on the first poll's job ids.
  h.start();

  ASSERT_TRUE(h.store.wait_for_acks(2, 30s));
  auto jobs = spooler().wait_for_jobs(queue, 2);
  // The elements are indexed below, so a missing job has to end the test here.
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].data, doc1);
  EXPECT_EQ(jobs[0].title, "Crateblossom #1001");
  EXPECT_EQ(jobs[0].copies, 2u);
  EXPECT_EQ(jobs[1].data, doc2);
  EXPECT_EQ(jobs[1].title, "Crateblossom 5551");
  EXPECT_EQ(jobs[1].copies, 1u);

  auto acks = h.store.acks();
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].job_id, "j1");
  EXPECT_EQ(acks[1].job_id, "j2");
  EXPECT_EQ(acks[0].body, printed_ack);
  EXPECT_EQ(acks[1].body, printed_ack);
  // Both jobs came in one answer.
  EXPECT_EQ(h.store.polls().at(0).job_ids, (std::vector<std::string>{"j1", "j2"}));

  // The acknowledgement reaching the store does not prove that the window's log has caught up,
  // hence the wait. While the entry is missing, log_entry gives null, and looking up "status" in
  // that yields null again, which simply does not equal "printed".
  ASSERT_TRUE(eventually([&] { return h.log_entry("j2")["status"] == "printed"; }));
  const auto payloads = h.shell.payloads();
  const auto j1_printed = first_payload_with(payloads, "j1", "printed");
  const auto j2_printing = first_payload_with(payloads, "j2", "printing");
  ASSERT_GE(j1_printed, 0);
  ASSERT_GE(j2_printing, 0);
  // Shows that the jobs run one after the other: the window was told that j1 had printed before it
  // was first told that j2 was printing.
  EXPECT_LT(j1_printed, j2_printing);
  // Newest first, one entry per job.
  auto log = h.ui()["log"];
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["id"], "j2");
  EXPECT_EQ(log[1]["id"], "j1");
  EXPECT_EQ(log[1]["label"], "#1001");
  EXPECT_EQ(log[1]["printer"], queue);
}

TEST(WorkerJobs, JobWhoseAckWasLostPrintsOnceAndIsAcknowledgedAgainIdentically) {
  Harness h;
  const std::string queue = queue_for_test();
  spooler().add_raw_queue(queue);
  // One job that prints and one that fails; the store does not take the
  // first acknowledgement of either and delivers both again. (A dropped
  // connection is not used here: curl may resend a request whose reused
  // connection died before any answer, so the store would get it after all.)
  h.store.inject(Endpoint::Ack, Fault::server_error(503), 2);
  // The two faults are meant for the first acknowledgement of each job. Both jobs are queued
  // before the start so that they are worked off together, ahead of any second delivery.
  h.store.enqueue(token, StoreJob{.id = "ok-1", .format = "zpl", .printer = queue, .document = "^XA^FDonce^FS^XZ"});
  h.store.enqueue(token, StoreJob{.id = "bad-1", .format = "zpl", .printer = "No_Such_Queue", .document = "^XA^XZ"});
  h.start();

  // Four is two refused acknowledgements plus two accepted ones.
  ASSERT_TRUE(h.store.wait_for_acks(4, 30s));
  ASSERT_TRUE(eventually([&] { return h.store.queued(token) == 0; }));
  for (const std::string id : {"ok-1", "bad-1"}) {
    SCOPED_TRACE(id);
    auto acks = acks_of(h.store, id);
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_FALSE(acks[0].applied);
    EXPECT_TRUE(acks[1].applied);
    // The repeat must carry the remembered outcome word for word, for the failed job as much as
    // for the printed one.
    EXPECT_EQ(acks[0].body, acks[1].body);
  }
  EXPECT_EQ(acks_of(h.store, "ok-1")[0].body, printed_ack);
  EXPECT_EQ(acks_of(h.store, "bad-1")[0].body,
            R"({"error":"printer not found: No_Such_Queue","error_code":"printer_not_found","status":"error"})");
  EXPECT_EQ(spooler().captured(queue).size(), 1u);
  // Each job was downloaded once: the second delivery only re-acknowledges.
  EXPECT_EQ(h.store.downloads().size(), 2u);
  // A second delivery adds no second entry to the window's log.
  EXPECT_EQ(h.ui()["log"].size(), 2u);
}

TEST(WorkerJobs, RememberedJobPrintsAgainOnlyAfter256OtherJobs) {
  Harness h;
  const std::string again = queue_for_test();
  spooler().add_raw_queue(again);
  // With at most 50 jobs in an answer, the first 256 jobs take at least six polls, so what is
  // remembered has to last across batches.
  h.store.set_batch_size(50);
  auto job_a = StoreJob{.id = "A", .format = "raw", .printer = again, .document = "label A"};
  // The other jobs fail quickly without the spooler (a format nobody prints);
  // failed jobs are remembered exactly like printed ones.
  auto enqueue_others = [&](int from, int count) {
    // Ids continue from `from`, so the later call with (255, 1) adds o255. A reused id would count
    // as a repeat and would not push A out of memory.
    for (int i = from; i < from + count; ++i) {
      h.store.enqueue(token, StoreJob{.id = "o" + std::to_string(i), .format = "docx", .document = "other"});
    }
  };

  h.store.enqueue(token, job_a);
  enqueue_others(0, 255);
  h.start();
  // A and o0 to o254 make 256 acknowledgements. A comes first in the queue, so 255 other jobs have
  // finished after it.
  ASSERT_TRUE(h.store.wait_for_acks(256, 60s));
  h.store.enqueue(token, job_a);  // 255 others later: still remembered
  ASSERT_TRUE(h.store.wait_for_acks(257, 20s));
  // The 257th acknowledgement was for A's second delivery, yet the queue still holds one print: it
  // was answered from memory.
  EXPECT_EQ(spooler().captured(again).size(), 1u);

  enqueue_others(255, 1);
  // The count runs from A's first print, and the repeat in between does not renew its place. If it
  // did, only o255 would have followed A and it would not print here.
  h.store.enqueue(token, job_a);  // now 256 others later: forgotten, prints again
  // 257 so far, plus o255 and the third delivery of A.
  ASSERT_TRUE(h.store.wait_for_acks(259, 20s));
  auto printed = spooler().wait_for_jobs(again, 2);
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_EQ(printed[1].data, "label A");
  auto a_acks = acks_of(h.store, "A");
  ASSERT_EQ(a_acks.size(), 3u);
  for (const auto& a : a_acks) EXPECT_EQ(a.body, printed_ack);
}

TEST(WorkerJobs, LabelFormatsReachTheSpoolerAsRawDataAndPdfAsPdf) {
  Harness h;
  const std::string queue = queue_for_test();
  spooler().add_raw_queue(queue);
  h.start();
  ASSERT_TRUE(h.store.wait_for_polls(1, 10s));
  struct Case {
    const char* format;
    const char* content_type;
  };
  // A running total, because the store and the spooler count everything since the start of the
  // test. Each case waits for its own job before the next is queued, so back() is the job of the
  // current case.
  std::size_t acked = 0;
  for (const auto& c : {Case{"zpl", "application/vnd.cups-raw"}, Case{"epl", "application/vnd.cups-raw"},
                        Case{"raw", "application/vnd.cups-raw"}, Case{"pdf", "application/pdf"}}) {
    SCOPED_TRACE(c.format);
    // The text is plain for every format, the PDF case included, so the content type the spooler
    // sees can only follow from the job's format field and not from the document's content.
    const std::string doc = std::string("document as ") + c.format;
    h.store.enqueue(token, StoreJob{.id = std::string("fmt-") + c.format,
                                    .format = c.format,
                                    .order_name = "#9",
                                    .printer = queue,
                                    .copies = 3,
                                    .document = doc});
    ASSERT_TRUE(h.store.wait_for_acks(++acked, 20s));
    EXPECT_EQ(h.store.acks().back().body, printed_ack);
    const auto jobs = spooler().wait_for_jobs(queue, acked);
    EXPECT_EQ(jobs.back().data, doc);
    EXPECT_EQ(jobs.back().title, "Crateblossom #9");
    EXPECT_EQ(jobs.back().copies, 3u);
    EXPECT_EQ(jobs.back().content_type, c.content_type);
  }
}

struct FailedJobCase {
  const char* name;
  // The id must be unique among the cases: it is matched against the latest acknowledgement and
  // used to find the log entry.
  StoreJob job;
  // Injected just before this job is queued; empty when the job fails without help.
  std::optional<Fault> download_fault;
  const char* code;
  // The full error text, or null where the wording depends on the transport error and only the
  // "download failed: " prefix is checked.
  const char* text;
};

TEST(WorkerJobs, FailedJobsCarryTheirCodeAndTextToTheStoreAndTheLog) {
  Harness h;
  const std::string queue = queue_for_test();
  spooler().add_raw_queue(queue);
  // The cases fail at different points: finding the printer, accepting the format, an HTTP error
  // status, and a body that breaks off.
  const std::vector<FailedJobCase> cases = {
      {"unknown printer", StoreJob{.id = "f1", .format = "zpl", .printer = "Ghost_Printer", .document = "^XA^XZ"},
       std::nullopt, "printer_not_found", "printer not found: Ghost_Printer"},
      {"docx is downloaded, then refused",
       StoreJob{.id = "f2", .format = "docx", .printer = queue, .document = "PK\x03\x04"}, std::nullopt,
       "unsupported_format", "unsupported job format: docx"},
      {"document missing", StoreJob{.id = "f3", .format = "zpl", .url = "/docs/never-uploaded", .printer = queue},
       std::nullopt, "download_failed", "download failed: HTTP 404"},
      {"download cut mid-body",
       StoreJob{.id = "f4", .format = "zpl", .printer = queue, .document = std::string(4096, 'Z')}, Fault::cut_body(),
       "download_failed", nullptr},
  };
  h.start();
  ASSERT_TRUE(h.store.wait_for_polls(1, 10s));
  std::size_t acked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault goes in before the job. The worker is already holding a poll open and may fetch
    // the document as soon as the job appears, so a fault set afterwards could come too late.
    if (c.download_fault) h.store.inject(Endpoint::Download, *c.download_fault);
    h.store.enqueue(token, c.job);
    ASSERT_TRUE(h.store.wait_for_acks(++acked, 20s));
    const auto ack = h.store.acks().back();
    // Makes sure the latest acknowledgement belongs to this case before its body is judged.
    ASSERT_EQ(ack.job_id, c.job.id);
    auto body = nlohmann::json::parse(ack.body);
    EXPECT_EQ(body["status"], "error");
    EXPECT_EQ(body["error_code"], c.code);
    const std::string text = body["error"];
    if (c.text) {
      EXPECT_EQ(text, c.text);
    } else {
      EXPECT_TRUE(text.starts_with("download failed: ")) << text;
    }
    ASSERT_TRUE(eventually([&] { return h.log_entry(c.job.id)["status"] == "error"; }));
    EXPECT_EQ(h.log_entry(c.job.id)["error"], text);
  }
  // The docx job was fetched before it was refused.
  auto downloads = h.store.downloads();
  EXPECT_TRUE(std::any_of(downloads.begin(), downloads.end(), [](auto& d) { return d.doc_id == "f2"; }));
  // f2, f3 and f4 all name this existing queue, so it would have caught a refused document or the
  // part of f4 that arrived before the cut.
  EXPECT_TRUE(spooler().captured(queue).empty());
  // Failed jobs never change the connection state.
  EXPECT_EQ(h.conn(), nlohmann::json::parse(R"({"state":"online"})"));
}

TEST(WorkerJobs, JobWithoutPrinterUsesTheStoreDefaultFromTheReport) {
  Harness h;
  const std::string store_default = queue_for_test("_store");
  const std::string spool_default = queue_for_test("_spool");
  spooler().add_raw_queue(store_default);
  spooler().add_raw_queue(spool_default);
  // The spooler is shared by the whole test program, so a test that depends on its default sets
  // one itself. Making it differ from the store's default lets the wrong choice show up in the
  // other queue.
  spooler().set_default(spool_default);
  h.store.set_default_printer(token, store_default);
  h.store.enqueue(token, StoreJob{.id = "d1", .format = "zpl", .document = "to the store default"});
  // The job is already waiting when the agent starts, so the test passes only if the report's
  // answer is known by the time the job's printer is chosen.
  h.start();

  ASSERT_TRUE(h.store.wait_for_acks(1, 30s));
  auto jobs = spooler().wait_for_jobs(store_default, 1);
  EXPECT_EQ(jobs[0].data, "to the store default");
  EXPECT_TRUE(spooler().captured(spool_default).empty());
  ASSERT_TRUE(eventually([&] { return h.log_entry("d1")["status"] == "printed"; }));
  EXPECT_EQ(h.log_entry("d1")["printer"], store_default);
  EXPECT_EQ(h.ui()["shops"][0]["server_default"], store_default);
}

TEST(WorkerJobs, JobWithoutPrinterBeforeAnyReportSucceededGoesToTheSpoolerDefault) {
  Harness h;
  const std::string store_default = queue_for_test("_store");
  const std::string spool_default = queue_for_test("_spool");
  spooler().add_raw_queue(store_default);
  spooler().add_raw_queue(spool_default);
  spooler().set_default(spool_default);
  h.store.set_default_printer(token, store_default);
  // The harness sets report_retry to 30 s, which keeps a repeated report well behind this job.
  // With a short retry the store's default could arrive first and the label would go to the other
  // queue.
  h.store.inject(Endpoint::Report, Fault::server_error(503));
  h.store.enqueue(token, StoreJob{.id = "d2", .format = "zpl", .document = "to the spooler default"});
  h.start();

  ASSERT_TRUE(h.store.wait_for_acks(1, 30s));
  EXPECT_EQ(h.store.acks()[0].body, printed_ack);
  auto jobs = spooler().wait_for_jobs(spool_default, 1);
  EXPECT_EQ(jobs[0].data, "to the spooler default");
  EXPECT_TRUE(spooler().captured(store_default).empty());
  ASSERT_TRUE(eventually([&] { return h.log_entry("d2")["status"] == "printed"; }));
  // The window names the queue the label went to.
  EXPECT_EQ(h.log_entry("d2")["printer"], spool_default);
  // The store does have a default, set above, but the agent has not learned it, so the window must
  // show null and not the spooler's queue in its place.
  EXPECT_TRUE(h.ui()["shops"][0]["server_default"].is_null());
}

TEST(WorkerJobs, CopiesAreClampedToOneToFive) {
  Harness h;
  const std::string queue = queue_for_test();
  spooler().add_raw_queue(queue);
  struct Case {
    std::optional<std::uint32_t> copies;
    unsigned printed;
  };
  // Above the range, below it, unset, on the upper edge, and the largest 32-bit value. The last
  // one guards the conversion: read as a signed number it would be -1 and clamp to 1 instead of 5.
  const std::vector<Case> cases = {{9, 5}, {0, 1}, {std::nullopt, 1}, {5, 5}, {4294967295u, 5}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    h.store.enqueue(token, StoreJob{.id = "c" + std::to_string(i),
                                    .format = "raw",
                                    .printer = queue,
                                    .copies = cases[i].copies,
                                    .document = "copies " + std::to_string(i)});
  }
  h.start();
  ASSERT_TRUE(h.store.wait_for_acks(cases.size(), 30s));
  auto jobs = spooler().wait_for_jobs(queue, cases.size());
  ASSERT_EQ(jobs.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    // The index in the document ties each print to its case, so a change of order is not mistaken
    // for a wrong copy count.
    EXPECT_EQ(jobs[i].data, "copies " + std::to_string(i));
    EXPECT_EQ(jobs[i].copies, cases[i].printed);
  }
}

TEST(WorkerJobs, PollWaitIsClampedToFiveToTwentyFiveSeconds) {
  struct Case {
    std::uint64_t configured;
    const char* sent;
  };
  // Values beyond both ends, just outside each edge (4 and 26) and one inside that must pass
  // unchanged. Each needs a new Harness, since the wait is put into the configuration when the
  // harness is built.
  for (const auto& c : {Case{0, "5"}, Case{120, "25"}, Case{20, "20"}, Case{4, "5"}, Case{26, "25"}}) {
    SCOPED_TRACE(c.configured);
    HarnessOptions options;
    options.poll_wait = c.configured;
    Harness h(options);
    h.start();
    ASSERT_TRUE(h.store.wait_for_polls(1, 10s));
    EXPECT_EQ(h.store.polls()[0].wait, c.sent);
    // Checks the raw request target as well as the parsed value, so an added parameter or a
    // different spelling would fail.
    EXPECT_EQ(h.store.sim().requests_to("GET", "/companion/agent/jobs.json").at(0).target,
              std::string("/companion/agent/jobs.json?wait=") + c.sent);
  }
}

TEST(WorkerJobs, UiStateShowsTheWorkersJobsAndStoreExactly) {
  Harness h;
  const std::string queue = queue_for_test();
  spooler().add_raw_queue(queue);
  h.store.set_default_printer(token, queue);
  // No printer is named, so this job goes to the store's default queue. Its type "test" makes the
  // label "Test page" although it has an order name.
  h.store.enqueue(token, StoreJob{.id = "u1", .type = "test", .format = "raw", .order_name = "#7", .document = "t"});
  // Fails on its format. With neither an order name nor an order id, its label is the job id.
  h.store.enqueue(token, StoreJob{.id = "u2", .format = "pdfx", .printer = queue, .document = "x"});
  h.start();
  ASSERT_TRUE(h.store.wait_for_acks(2, 30s));
  ASSERT_TRUE(eventually([&] { return h.log_entry("u2")["status"] == "error"; }));
  // The test page is followed until it leaves the queue: printed, or
  // forgotten at once by a scheduler that keeps no history.
  ASSERT_TRUE(eventually([&] {
    const auto stage = h.log_entry("u1")["stage"];
    return stage == "printed" || stage == "gone";
  })) << h.ui_json();

  // The times, the host name, the CUPS job and how it left the queue vary;
  // everything else is fixed.
  auto ui = h.ui();
  // These values are copied from the state itself, so for them the comparison proves only that the
  // keys are there, in this order, before a stage_detail of null. The log is newest first, so
  // index 1 is u1.
  const std::string followed = R"(,"cups_job":)" + ui["log"][1]["cups_job"].dump() + R"(,"stage":)" +
                               ui["log"][1]["stage"].dump() + R"(,"stage_text":)" + ui["log"][1]["stage_text"].dump() +
                               R"(,"stage_detail":null)";
  const auto at1 = ui["log"][1]["at_ms"].get<std::uint64_t>();
  const auto at2 = ui["log"][0]["at_ms"].get<std::uint64_t>();
  // A bound that a time in seconds would miss by a factor of about a thousand, so it confirms the
  // unit is milliseconds.
  EXPECT_GT(at1, 1700000000000u);
  EXPECT_GE(at2, at1);
  const std::string base = h.store.sim().base_url();
  // The expected text stops where the printer list opens, because its content depends on the
  // queues present on the shared spooler. The log and everything after it are compared separately
  // as the tail.
  const std::string expected =
      R"({"version":"1.1.1","hostname":)" + nlohmann::json(ui["hostname"]).dump() +
      R"(,"paired":true,"shops":[{"device_id":"dev-1","shop":"crate-test.myshopify.com","device_name":"Packing desk","api_base":")" +
      base + R"(","conn":{"state":"online"},"server_default":")" + queue +
      R"(","journal_warning":null}],"default_api_base":"https://api.crateblossom.com","last_api_base":null,"printers":[)";
  // A second snapshot, compared with values taken from the first. They agree only because the wait
  // above let u1 reach its final stage; a job still moving could change between the two.
  std::string json = h.ui_json();
  ASSERT_TRUE(json.starts_with(expected)) << json;
  const std::string log =
      R"("log":[{"shop":"crate-test.myshopify.com","device_id":"dev-1","id":"u2","label":"u2","printer":")" + queue +
      R"(","status":"error","error":"unsupported job format: pdfx","at_ms":)" + std::to_string(at2) +
      R"(,"cups_job":null,"stage":null,"stage_text":null,"stage_detail":null)" +
      R"(},{"shop":"crate-test.myshopify.com","device_id":"dev-1","id":"u1","label":"Test page","printer":")" + queue +
      R"(","status":"printed","error":null,"at_ms":)" + std::to_string(at1) + followed +
      R"(}],"autostart":false,"pairing":{"state":"idle","error":null,"user_code":null,"browser_url":null},"update":{"state":"idle","version":null,"error":null}})";
  EXPECT_NE(json.find(log), std::string::npos) << json;
  EXPECT_TRUE(json.ends_with(log)) << json;
}

TEST(WorkerJobs, DownloadRedirectedToAnotherHostDropsTheAuthorizationHeader) {
  // A document on another host must be https; the store client trusts the
  // throwaway CA through CURL_CA_BUNDLE, read when the worker builds it. The
  // variable is set before the agent's threads exist and restored after they
  // have ended: changing the environment while they start lp is a race.
  test_support::StoreSim far(test_support::SimOptions::https());
  // This server stands for the other host. It is declared first, so it is destroyed last and
  // outlives the agent that downloads from it.
  far.reply("GET", "/docs/far-doc", test_support::SimReply::text(200, "^XA^FDfar^FS^XZ", "application/octet-stream"));
  // Locals are destroyed in reverse order: the harness ends its workers, then this restores the
  // variable, then the far server goes. Declaring the harness above it would change the
  // environment while the agent's threads still run.
  struct RestoreCa {
    std::optional<std::string> saved;
    ~RestoreCa() {
      if (saved) {
        ::setenv("CURL_CA_BUNDLE", saved->c_str(), 1);
      } else {
        ::unsetenv("CURL_CA_BUNDLE");
      }
    }
  } restore_ca;
  // Copied into a string at once, because setenv may invalidate the pointer getenv returned. An
  // unset variable leaves `saved` empty, and the destructor then unsets it again instead of
  // leaving it blank.
  if (const char* v = std::getenv("CURL_CA_BUNDLE")) restore_ca.saved = v;
  ::setenv("CURL_CA_BUNDLE", far.ca_file().c_str(), 1);
  Harness h;
  const std::string queue = queue_for_test();
  spooler().add_raw_queue(queue);
  h.store.add_document("moved-doc", "^XA^FDmoved^FS^XZ");
  h.store.add_document("here-doc", "^XA^FDhere^FS^XZ");
  // Three ways to name a document: r1 is redirected from the API base to another host name, r2 is
  // a path under the base, and r3 is a full URL on the other server with no redirect.
  h.store.enqueue(token,
                  StoreJob{.id = "r1", .format = "zpl", .url = h.store.moved_url("moved-doc"), .printer = queue});
  h.store.enqueue(token, StoreJob{.id = "r2", .format = "zpl", .url = "/docs/here-doc", .printer = queue});
  h.store.enqueue(
      token, StoreJob{.id = "r3", .format = "zpl", .url = far.localhost_url() + "/docs/far-doc", .printer = queue});
  h.start();
  // The client exists once the worker polls (its token is read first).
  ASSERT_TRUE(h.store.wait_for_polls(1, 30s));
  ASSERT_TRUE(h.store.wait_for_acks(3, 30s));
  for (const auto& a : h.store.acks()) EXPECT_EQ(a.body, printed_ack) << a.job_id;
  auto jobs = spooler().wait_for_jobs(queue, 3);
  EXPECT_EQ(jobs[0].data, "^XA^FDmoved^FS^XZ");

  // Returns the token header of the single request for a path. The count uses EXPECT because an
  // ASSERT cannot leave a function that returns a value, so the empty case is handled by hand
  // before indexing.
  auto sent_auth = [&](const std::string& path) {
    auto requests = h.store.sim().requests_to("GET", path);
    EXPECT_EQ(requests.size(), 1u) << path;
    return requests.empty() ? std::optional<std::string>() : requests[0].header("Authorization");
  };
  // The first hop is under the API base and carries the token; the hop to
  // another host does not.
  EXPECT_EQ(sent_auth("/moved/moved-doc"), std::string("Bearer ") + token);
  EXPECT_EQ(sent_auth("/docs/here-doc"), std::string("Bearer ") + token);
  auto far_requests = far.requests_to("GET", "/docs/far-doc");
  ASSERT_EQ(far_requests.size(), 1u);
  EXPECT_EQ(far_requests[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(jobs[2].data, "^XA^FDfar^FS^XZ");
  auto moved = h.store.sim().requests_to("GET", "/docs/moved-doc");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].header("Authorization"), std::nullopt);
  // The redirect led back to the same server and port under the name localhost, so it was the
  // changed host name alone that made the client drop the token.
  EXPECT_EQ(moved[0].header("Host").value_or(""), "localhost:" + std::to_string(h.store.sim().port()));
}

}  // namespace

// The variable exists so that its initializer runs before main and registers the environment in
// time for the first test. GoogleTest takes ownership of the object, so it must not be deleted
// here.
testing::Environment* const spooler_env = testing::AddGlobalTestEnvironment(new worker_test::SpoolerEnv);
