// The soak's judge: given what the store recorded and what the spooler
// captured, it must flag every broken rule and accept the one documented
// reprint (a job handed to the workers of both the old and the new token).
// A judge that misses a double print would make the soak pass for nothing.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/soak/soak_driver.hpp"

namespace {

using nlohmann::json;

// These bodies are JSON text kept in C strings, and Records::ack stores them as a string value
// rather than a nested object, the form in which tally receives them. A new one must therefore be
// valid JSON by itself.
constexpr const char* printed = R"({"error":null,"error_code":null,"status":"printed"})";
// A queue reported missing counts as a broken rule even when the document was not captured, unlike
// lp_lost below.
constexpr const char* refused =
    R"({"error":"printer not found: Soak0","error_code":"printer_not_found","status":"error"})";
// Shares its code with no_text, so the code alone does not tell the two apart. A job that failed
// this way may be captured or not, and both outcomes pass.
constexpr const char* lp_lost =
    R"({"error":"lp failed: lp: Unable to read response.","error_code":"print_failed","status":"error"})";
// A cut download leaves nothing to print, so a capture of such a job breaks a rule.
constexpr const char* cut =
    R"({"error":"download failed: network error","error_code":"download_failed","status":"error"})";
// The code is present and only the text is null, which shows that a missing text is enough to fail
// the run.
constexpr const char* no_text = R"({"error":null,"error_code":"print_failed","status":"error"})";
// The cases use 0 and 1 as earlier tokens. Two captures are excused only when the polls list the
// job under 3 and under an earlier number.
constexpr std::size_t new_token = 3;

// Builds the records that tally reads. The calls chain by reference on a temporary, which is sound
// because each Case copies the result before the full expression ends.
struct Records {
  json polls = json::array();
  json acks = json::array();

  // One call is one poll answer. Listing an id in a second call makes a redelivery, and token_n
  // decides whether that redelivery can excuse a reprint.
  Records& poll(std::size_t token_n, std::vector<std::string> ids) {
    polls.push_back({{"token_n", token_n}, {"job_ids", ids}, {"faulted", false}});
    return *this;
  }
  // The two flags are independent: applied with faulted means the store took the acknowledgement
  // but the connection dropped, while applied = false leaves the job unacknowledged. token_n is 0
  // in every row, so the token cases rest on the polls alone.
  Records& ack(const std::string& id, const char* body, bool applied = true, bool faulted = false) {
    acks.push_back({{"job_id", id}, {"token_n", 0}, {"body", body}, {"applied", applied}, {"faulted", faulted}});
    return *this;
  }
  // Downloads stay empty and rejected stays 0, so no row here tests those figures.
  json to_json() const { return {{"polls", polls}, {"acks", acks}, {"downloads", json::array()}, {"rejected", 0}}; }
};

soak::CapturedDocument doc(const std::string& id) { return {id, soak::soak_document(id)}; }

// A row checks one counter and the overall verdict separately, since a counter may be nonzero in a
// run that passes.
struct Case {
  const char* what;
  Records records;
  std::vector<soak::CapturedDocument> captured;
  std::function<std::size_t(const soak::SoakReport&)> field;
  std::size_t expected;
  bool ok;
  // Last and defaulted, so that rows without a spooler loss can leave it out.
  std::size_t spooler_lost = 0;
};

TEST(SoakTally, FlagsEveryBrokenRuleAndAcceptsOnlyTheDocumentedReprint) {
  using R = soak::SoakReport;
  // Counters count jobs, not copies: three captures of "a" give printed_twice 1. An allowance does
  // not lower a counter either: with two jobs missing and spooler_lost 1, printed_ack_not_captured
  // stays 2 and the run fails, while one missing job passes.
  const std::vector<Case> cases = {
      {"clean run",
       Records().poll(0, {"a", "b"}).ack("a", printed).ack("b", printed),
       {doc("a"), doc("b")},
       [](const R& r) { return r.acked_printed; },
       2,
       true},
      {"acknowledgement applied, then the connection dropped",
       Records().poll(0, {"a", "b"}).ack("a", printed, true, true).ack("b", printed),
       {doc("a"), doc("b")},
       [](const R& r) { return r.acks_dropped_after_apply; },
       1,
       true},
      {"printed twice by the one worker that had it",
       Records().poll(0, {"a", "b"}).poll(0, {"a"}).ack("a", printed).ack("b", printed),
       {doc("a"), doc("a"), doc("b")},
       [](const R& r) { return r.printed_twice; },
       1,
       false},
      {"printed once by the old token's worker and once by the new one's",
       Records().poll(1, {"a"}).poll(new_token, {"a"}).poll(0, {"b"}).ack("a", printed).ack("b", printed),
       {doc("a"), doc("a"), doc("b")},
       [](const R& r) { return r.reprinted_after_token_change; },
       1,
       true},
      {"three prints are more than two workers explain",
       Records().poll(1, {"a"}).poll(new_token, {"a"}).poll(0, {"b"}).ack("a", printed).ack("b", printed),
       {doc("a"), doc("a"), doc("a"), doc("b")},
       [](const R& r) { return r.printed_twice; },
       1,
       false},
      {"a reprint without the token change is not excused by two earlier tokens",
       Records().poll(0, {"a"}).poll(1, {"a"}).poll(0, {"b"}).ack("a", printed).ack("b", printed),
       {doc("a"), doc("a"), doc("b")},
       [](const R& r) { return r.printed_twice; },
       1,
       false},
      {"acknowledged as printed, never captured",
       Records().poll(0, {"a", "b"}).ack("a", printed).ack("b", printed),
       {doc("b")},
       [](const R& r) { return r.printed_ack_not_captured; },
       1,
       false},
      {"captured but acknowledged as failed",
       Records().poll(0, {"a", "b"}).ack("a", refused).ack("b", printed),
       {doc("a"), doc("b")},
       [](const R& r) { return r.captured_not_acked_printed; },
       1,
       false},
      {"captured though lp lost the answer of a stopping spooler",
       Records().poll(0, {"a", "b"}).ack("a", lp_lost).ack("b", printed),
       {doc("a"), doc("b")},
       [](const R& r) { return r.spooled_though_lp_failed; },
       1,
       true},
      {"captured though its download was cut",
       Records().poll(0, {"a", "b"}).ack("a", cut).ack("b", printed),
       {doc("a"), doc("b")},
       [](const R& r) { return r.captured_not_acked_printed; },
       1,
       false},
      {"failed as printer_not_found by a stopped spooler instead of waiting for it",
       Records().poll(0, {"a", "b"}).ack("a", refused).ack("b", printed),
       {doc("b")},
       [](const R& r) { return r.failed_spooler_down; },
       1,
       false},
      {"failed because lp lost the answer of a stopping spooler, not captured",
       Records().poll(0, {"a", "b"}).ack("a", lp_lost).ack("b", printed),
       {doc("b")},
       [](const R& r) { return r.failed_spooler_lost_answer; },
       1,
       true},
      {"failed without an error text",
       Records().poll(0, {"a", "b"}).ack("a", no_text).ack("b", printed),
       {doc("b")},
       [](const R& r) { return r.failed_without_text; },
       1,
       false},
      {"the only acknowledgement was never applied",
       Records().poll(0, {"a", "b"}).ack("a", printed, false).ack("b", printed),
       {doc("a"), doc("b")},
       [](const R& r) { return r.never_acknowledged; },
       1,
       false},
      {"captured with other bytes",
       Records().poll(0, {"a", "b"}).ack("a", printed).ack("b", printed),
       {soak::CapturedDocument{"a", soak::soak_document("a").substr(0, 700)}, doc("b")},
       [](const R& r) { return r.captured_wrong_bytes; },
       1,
       false},
      {"not captured, but cupsd lost one accepted job at its restart",
       Records().poll(0, {"a", "b"}).ack("a", printed).ack("b", printed),
       {doc("b")},
       [](const R& r) { return r.printed_ack_not_captured; },
       1,
       true,
       1},
      {"two not captured, only one lost by cupsd",
       Records().poll(0, {"a", "b"}).ack("a", printed).ack("b", printed),
       {},
       [](const R& r) { return r.printed_ack_not_captured; },
       2,
       false,
       1},
      {"a document of no queued job",
       Records().poll(0, {"a", "b"}).ack("a", printed).ack("b", printed),
       {doc("a"), doc("b"), doc("zz")},
       [](const R& r) { return r.printed; },
       2,
       false},
  };
  // The queued jobs are always "a" and "b", so a row meant to pass has to account for both.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh report for each row, because tally adds to the failures it is given.
    soak::SoakReport r;
    soak::tally({"a", "b"}, c.records.to_json(), c.captured, new_token, c.spooler_lost, r);
    EXPECT_EQ(c.field(r), c.expected);
    // The check for empty comes first because front() on an empty vector is undefined.
    EXPECT_EQ(r.ok(), c.ok) << (r.failures.empty() ? std::string("no failures") : r.failures.front());
  }
}

// The round trip matters because captures are matched to jobs by their content.
TEST(SoakTally, CapturedDocumentsNameTheirJob) {
  for (const std::string id : {"s0-0", "s2-1999", "x"}) {
    EXPECT_EQ(soak::job_of_document(soak::soak_document(id)), id);
  }
  // A label that opens and closes with nothing between names no job, and must give an empty id
  // instead of a wrong one.
  EXPECT_EQ(soak::job_of_document("^XA^XZ"), "");
}

}  // namespace
