/*
 * Checks the parts of the job exchange that need no server: decoding the store's answers, building
 * the request bodies, deciding whether a download carries the token, naming a job for display and
 * clamping the poll wait. Decoding is strict about shape but tolerant of length. A wrong type or a
 * missing required field fails the whole answer, overlong text is cut, and an overlong id drops
 * just that job and adds to the skipped count. The tests share no state and can run in any order.
 */
#include "core/api_jobs.hpp"

#include <gtest/gtest.h>

#include "core/jobs/worker.hpp"
#include "core/text.hpp"

using namespace agent_core;

// A missing optional field and an explicit null both decode to nullopt, and an unknown key such as
// created_at is ignored.
TEST(JobsResponse, DecodesJobsWithOptionalFieldsAbsentOrNull) {
  auto jobs = parse_jobs_response(
      R"({"jobs":[{"id":"1","type":"label","format":"zpl","url":"/d/1","created_at":"x"},)"
      R"({"id":"2","type":"test","format":"pdf","url":"https://cdn/x","order_id":null,"order_name":"#1001","printer":"Zebra","copies":3}]})");
  ASSERT_TRUE(jobs.has_value()) << jobs.error();
  ASSERT_EQ(jobs->size(), 2u);
  // WireJob is filled by position, with the order id ahead of the order name, so swapping these
  // two fields would still compile.
  EXPECT_EQ((*jobs)[0], (WireJob{"1", "label", "zpl", "/d/1", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ((*jobs)[1].order_name, "#1001");
  EXPECT_EQ((*jobs)[1].copies, 3u);
  EXPECT_TRUE(parse_jobs_response(R"({"jobs":[]})").value().empty());
}

// A valid job stands ahead of the bad one in the job cases, so returning the good part would be
// caught. Copies must be a whole number that fits 32 unsigned bits: 2.0, -1 and 4294967296, which
// is 2 to the 32nd, are refused. A repeated key fails as well.
TEST(JobsResponse, OneBadJobFailsTheWholeAnswer) {
  const std::string ok = R"({"id":"1","type":"t","format":"zpl","url":"/d"})";
  // The first two entries are wrapped in std::string because the elements of a braced list in a
  // range-for must share one type.
  for (const std::string& bad : {
           std::string(R"({})"),
           std::string(R"({"jobs":null})"),
           R"({"jobs":[)" + ok + R"(,{"id":"2","type":"t","format":"zpl","url":"/d","copies":2.0}]})",
           R"({"jobs":[)" + ok + R"(,{"id":"2","type":"t","format":"zpl","url":"/d","copies":-1}]})",
           R"({"jobs":[)" + ok + R"(,{"id":"2","type":"t","format":"zpl","url":"/d","copies":4294967296}]})",
           R"({"jobs":[)" + ok + R"(,{"id":2,"type":"t","format":"zpl","url":"/d"}]})",
           R"({"jobs":[)" + ok + R"(,{"id":"2","id":"3","type":"t","format":"zpl","url":"/d"}]})",
           R"({"jobs":[)" + ok + R"(,{"type":"t","format":"zpl","url":"/d"}]})",
           R"({"jobs":[)" + ok + R"(,{"id":"2","type":"t","format":"zpl","url":"/d","printer":5}]})",
       }) {
    EXPECT_FALSE(parse_jobs_response(bad).has_value()) << bad;
  }
}

// A job as JSON with the given id and order name and id (each may be huge).
std::string wire_job(const std::string& id, const std::string& order_name = "#1", const std::string& order_id = "o1") {
  // The arguments go into the JSON unescaped, so they must not contain quotes, backslashes or
  // control characters.
  return R"({"id":")" + id + R"(","type":"label","format":"zpl","url":"/d/1","order_name":")" + order_name +
         R"(","order_id":")" + order_id + R"("})";
}

TEST(JobsResponse, HugeOrderNamesAndIdsAreCutAtALetterBoundary) {
  // 1.5 MB each, of two-byte letters, so a cut in the middle of one would show.
  std::string huge;
  for (std::size_t i = 0; i < 750'000; ++i) huge += "\xC3\xA9";
  const auto jobs = parse_jobs_response(R"({"jobs":[)" + wire_job("1", huge, huge) + "]}");
  ASSERT_TRUE(jobs.has_value()) << jobs.error();
  ASSERT_EQ(jobs->size(), 1u);
  for (const auto& field : {(*jobs)[0].order_name, (*jobs)[0].order_id}) {
    ASSERT_TRUE(field.has_value());
    EXPECT_LE(field->size(), store_text::max_field);
    // The ellipsis takes three bytes and stepping back to a letter boundary costs at most one
    // more, so a margin of 8 is enough.
    EXPECT_GT(field->size(), store_text::max_field - 8) << "cut near the cap, not far below it";
    EXPECT_TRUE(field->ends_with("\xE2\x80\xA6")) << "the cut shows as an ellipsis";
    EXPECT_TRUE(is_valid_utf8(*field));
    // Without the three bytes of the ellipsis, what is left must be an unchanged beginning of the
    // input.
    EXPECT_TRUE(huge.starts_with(field->substr(0, field->size() - 3)));
  }
  EXPECT_EQ(jobs->skipped, 0u);
  EXPECT_LE(job_label((*jobs)[0]).size(), store_text::max_field) << "the label shown for the job is small too";

  const std::string exact(store_text::max_field, 'n');
  EXPECT_EQ(parse_jobs_response(R"({"jobs":[)" + wire_job("2", exact) + "]}").value()[0].order_name, exact)
      << "a name at the cap is kept whole";
}

// An id is not cut like other text, because it is part of the acknowledgement path and a shortened
// one would name another job. Shape is still checked on a job that would be skipped: in the last
// case the huge job also lacks its url, so the whole answer fails.
TEST(JobsResponse, AJobWhoseIdIsTooLongIsSkippedAndCountedAndTheRestKept) {
  const std::string at_cap(store_text::max_job_id, 'k');
  const std::string huge(1'500'000, 'x');
  // Five jobs go in: a, the huge id, the id at the cap, the id one over it, and b. Three come out
  // and two are counted as skipped.
  const auto jobs = parse_jobs_response(R"({"jobs":[)" + wire_job("a") + "," + wire_job(huge) + "," + wire_job(at_cap) +
                                        "," + wire_job(at_cap + "k") + "," + wire_job("b") + "]}");
  ASSERT_TRUE(jobs.has_value()) << jobs.error();
  ASSERT_EQ(jobs->size(), 3u);
  EXPECT_EQ((*jobs)[0].id, "a");
  EXPECT_EQ((*jobs)[1].id, at_cap) << "an id at the cap is taken";
  EXPECT_EQ((*jobs)[2].id, "b") << "the batch keeps its order around the skipped jobs";
  EXPECT_EQ(jobs->skipped, 2u);

  // An answer whose jobs were all skipped is a success with an empty list, and the count tells it
  // apart from an answer without jobs.
  const auto only_bad = parse_jobs_response(R"({"jobs":[)" + wire_job(huge) + "]}");
  ASSERT_TRUE(only_bad.has_value());
  EXPECT_TRUE(only_bad->empty());
  EXPECT_EQ(only_bad->skipped, 1u);

  // Still the whole answer fails when such a job is malformed as well.
  EXPECT_FALSE(
      parse_jobs_response(R"({"jobs":[)" + wire_job("a") + R"(,{"id":")" + huge + R"(","type":"t","format":"zpl"}]})"));
}

// The expected values come from cut_text with the same cap, so the test follows a change of
// max_field as long as that stays below 600. The default printer in a report answer is cut the
// same way.
TEST(JobsResponse, LongPrintersAndFormatsAreCutAndStayUnusable) {
  const std::string long_name(600, 'Z');
  const auto jobs = parse_jobs_response(R"({"jobs":[{"id":"1","type":"label","format":")" + long_name +
                                        R"(","url":"/d","printer":")" + long_name + R"("}]})");
  ASSERT_TRUE(jobs.has_value()) << jobs.error();
  EXPECT_EQ((*jobs)[0].printer, cut_text(long_name, store_text::max_field));
  EXPECT_EQ((*jobs)[0].format, cut_text(long_name, store_text::max_field));
  EXPECT_EQ(parse_report_response(R"({"default_printer":")" + long_name + R"("})").value(),
            cut_text(long_name, store_text::max_field));
}

TEST(ReportResponse, DefaultPrinterIsOptional) {
  EXPECT_EQ(parse_report_response("{}").value(), std::nullopt);
  EXPECT_EQ(parse_report_response(R"({"default_printer":null})").value(), std::nullopt);
  EXPECT_EQ(parse_report_response(R"({"default_printer":"Zebra"})").value(), "Zebra");
  EXPECT_FALSE(parse_report_response(R"({"default_printer":1})").has_value());
}

// The bodies are compared as exact text. An absent error is sent as null rather than left out, and
// quotes inside a message are escaped.
TEST(Bodies, AcknowledgementsAreCompactWithSortedKeys) {
  EXPECT_EQ(ack_body(AckStatus::Printed, std::nullopt, std::nullopt),
            R"({"error":null,"error_code":null,"status":"printed"})");
  EXPECT_EQ(ack_body(AckStatus::Error, "printer not found: \"Z\"", "printer_not_found"),
            R"({"error":"printer not found: \"Z\"","error_code":"printer_not_found","status":"error"})");
}

// Platform and version are part of the exact text, so raising the agent's version means changing
// both expected strings. Printers keep the order they were given in.
TEST(Bodies, PrinterReportCarriesHostPlatformPrintersAndVersion) {
  EXPECT_EQ(report_body("host", {}), R"({"hostname":"host","platform":"linux","printers":[],"version":"1.1.1"})");
  EXPECT_EQ(report_body("h", {PrinterInfo{"A", std::nullopt, true}, PrinterInfo{"B", std::nullopt, false}}),
            R"({"hostname":"h","platform":"linux","printers":[{"driver":null,"is_default":true,"name":"A"},)"
            R"({"driver":null,"is_default":false,"name":"B"}],"version":"1.1.1"})");
}

// An absolute URL counts as under the base when the base is followed by the end of the text, a
// slash or a question mark. A slash at the end of the base makes no difference, and a URL not
// recognised as absolute is taken as a path on the base.
TEST(DownloadToken, SentForPathsAndUrlsUnderTheApiBaseOnly) {
  struct Case {
    const char* base;
    const char* url;
    bool token;
  };
  const Case cases[] = {
      {"https://api.x.com", "/docs/1", true},
      {"https://api.x.com", "docs/1", true},
      {"https://api.x.com/", "https://api.x.com/docs/1", true},
      {"https://api.x.com", "https://api.x.com", true},
      {"https://api.x.com", "https://api.x.com?x=1", true},
      {"https://api.x.com", "https://api.x.com.evil.net/docs", false},  // host only begins with the base's
      {"https://api.x.com", "https://api.x.comx/docs", false},
      {"https://api.x.com", "http://api.x.com/docs", false},  // another scheme
      {"https://api.x.com", "https://cdn.x.com/docs", false},
      {"https://api.x.com/v1", "https://api.x.com/v2/doc", false},
      {"https://api.x.com", "HTTPS://api.x.com/docs", true},  // not an absolute prefix: a path
  };
  for (const auto& c : cases) EXPECT_EQ(download_carries_token(c.base, c.url), c.token) << c.base << " " << c.url;
}

TEST(JobLabel, TestThenOrderNameThenOrderIdThenId) {
  WireJob j{"id7", "label", "zpl", "/d", "o1", "#1001", std::nullopt, std::nullopt};
  EXPECT_EQ(job_label(j), "#1001");
  // Presence decides, not content: an empty order name still wins over the order id, and the label
  // is empty.
  j.order_name = "";
  EXPECT_EQ(job_label(j), "");
  j.order_name.reset();
  EXPECT_EQ(job_label(j), "o1");
  j.order_id.reset();
  EXPECT_EQ(job_label(j), "id7");
  j.type = "test";
  j.order_name = "#1";
  EXPECT_EQ(job_label(j), "Test page");
}

// Both bounds are inclusive results: 0 is raised to 5, 120 is lowered to 25, and 20 passes
// unchanged.
TEST(PollWait, ClampedToFiveThroughTwentyFive) {
  EXPECT_EQ(clamp_poll_wait(0), 5u);
  EXPECT_EQ(clamp_poll_wait(20), 20u);
  EXPECT_EQ(clamp_poll_wait(120), 25u);
}
