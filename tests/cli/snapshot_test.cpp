// The snapshot's one JSON form: every state value and every optional field,
// absent and present (texts that are not UTF-8 included), is written by the
// agent, read back by the command line into the same state, and rendered by
// the command line as it would render the agent's own state. Linked with the
// command line's library only, as the command line itself is.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/cli/render.hpp"
#include "app/state/snapshot_json.hpp"

namespace {

using namespace agent_app;

// Each case starts from this state. The three fields set here, plus UiState's own defaults for the
// rest, are what the exact JSON further down spells out, so changing a value here breaks that test
// too.
UiState base() {
  UiState ui;
  ui.version = "1.1.1";
  ui.hostname = "packing-desk";
  ui.default_api_base = "https://api.crateblossom.com";
  return ui;
}

// A nullopt conn stands for a store that has not reported yet, which renders as "starting". The
// journal warning is not passed, so it stays absent unless a case sets it afterwards.
ShopSummary shop(std::optional<ConnState> conn, std::optional<std::string> server_default = std::nullopt) {
  return ShopSummary{"dev-1",         "desk.myshopify.com",     "Packing desk", "https://api.crateblossom.com",
                     std::move(conn), std::move(server_default)};
}

// The CUPS job number and the stage fields are left at their defaults; cases that follow a job at
// the printer set them on the returned entry. The fixed time 1234 is what the last test looks up
// through clock_time.
JobLogEntry job(JobStatus status, std::optional<std::string> printer, std::optional<std::string> error) {
  return JobLogEntry{"desk.myshopify.com", "dev-1", "j1", "#1001", status, std::move(printer), std::move(error), 1234};
}

// Each text in shown is searched for on its own in the rendered status, so a case proves that the
// texts appear, not their order or that nothing else is printed.
struct Case {
  const char* what;
  UiState state;
  std::vector<std::string> shown;  // what the rendered status shows
};

std::vector<Case> every_state() {
  std::vector<Case> cases;
  // Takes the change as auto because each lambda has its own type. Every call starts from a new
  // base(), so nothing set by one case leaks into the next.
  const auto add = [&cases](const char* what, auto change, std::vector<std::string> shown) {
    UiState ui = base();
    change(ui);
    cases.push_back(Case{what, std::move(ui), std::move(shown)});
  };
  add("nothing paired", [](UiState&) {}, {"none; connect one"});
  add("a store without a report", [](UiState& ui) { ui.shops = {shop(std::nullopt)}; },
      {"desk.myshopify.com  starting"});
  add("connecting", [](UiState& ui) { ui.shops = {shop(ConnState::connecting())}; }, {"connecting"});
  add("online with a default printer",
      [](UiState& ui) {
        ui.paired = true;
        ui.shops = {shop(ConnState::online(), "Zebra")};
      },
      {"online", "default printer: Zebra"});
  add("offline", [](UiState& ui) { ui.shops = {shop(ConnState::offline("network error: refused"))}; },
      {"offline (network error: refused)"});
  add("unauthorized", [](UiState& ui) { ui.shops = {shop(ConnState::unauthorized())}; }, {"unauthorized"});
  add("a job journal that cannot be written",
      [](UiState& ui) {
        ui.shops = {shop(ConnState::online())};
        ui.shops[0].journal_warning = "the job journal cannot be written (No space left on device)";
      },
      {"warning: the job journal cannot be written (No space left on device)"});
  add("a printer with and without a driver",
      [](UiState& ui) {
        ui.printers = {PrinterInfo{"Zebra", "zpl", true}, PrinterInfo{"Office", std::nullopt, false}};
      },
      {"Zebra  (default)", "Office"});
  // The expected line fixes an order: the reason with its last flag set comes first, then the
  // refusal of jobs, then the reason with only the third flag set, and the count of waiting labels
  // at the end.
  add("a paused printer with labels waiting and a warning",
      [](UiState& ui) {
        PrinterInfo p{"Zebra", std::nullopt, true};
        p.state = PrinterCondition::stopped;
        p.accepting = false;
        p.reasons = {PrinterReason{"paused", "paused", false, true},
                     PrinterReason{"toner-low", "toner or ribbon low", true, false}};
        p.waiting = 2;
        ui.printers = {p};
      },
      {"Zebra  (default)  stopped: paused, not accepting jobs, toner or ribbon low, 2 labels waiting"});
  // One waiting label must read "1 label", against "2 labels" in the case above. The second
  // printer has neither reasons nor waiting labels, so its line ends right after the condition.
  add("a printer out of labels and one printing",
      [](UiState& ui) {
        PrinterInfo empty{"Roll", std::nullopt, false};
        empty.state = PrinterCondition::stopped;
        empty.reasons = {PrinterReason{"media-empty", "out of labels", false, true}};
        empty.waiting = 1;
        PrinterInfo busy{"Office", std::nullopt, false};
        busy.state = PrinterCondition::printing;
        ui.printers = {empty, busy};
      },
      {"Roll  stopped: out of labels, 1 label waiting", "Office  printing"});
  // With both flags false the text is only the general "needs attention", so the reason's keyword
  // follows in brackets. Reasons with words of their own, such as "out of labels" above, are
  // expected without the keyword.
  add("a stopped printer whose reason has no words",
      [](UiState& ui) {
        PrinterInfo p{"Odd", std::nullopt, false};
        p.state = PrinterCondition::stopped;
        p.reasons = {PrinterReason{"spool-area-full", "needs attention", false, false}};
        ui.printers = {p};
      },
      {"Odd  stopped: needs attention (spool-area-full)"});
  // The words travel in stage_text beside the stage, and the rendered status has to show them as
  // given. These cases share one name, so on a failure it is the missing text that tells which
  // stage broke.
  for (const auto& [stage, text] :
       {std::pair{JobStage::sent, "Sent to printer"}, std::pair{JobStage::printed, "Printed"},
        std::pair{JobStage::paused, "Waiting — printer paused"},
        std::pair{JobStage::out_of_labels, "Stopped — out of labels"},
        std::pair{JobStage::offline, "Stopped — printer offline"},
        std::pair{JobStage::jammed, "Stopped — labels jammed"},
        std::pair{JobStage::door_open, "Stopped — printer door open"},
        std::pair{JobStage::held, "Held in the print queue"},
        std::pair{JobStage::cancelled, "Cancelled in the print queue"},
        std::pair{JobStage::failed, "Failed at the printer"}, std::pair{JobStage::gone, "Left the print queue"}}) {
    // Plain copies give the lambda something to capture by value; not every compiler accepts a
    // structured binding in a capture list. The copied words serve both the state and the expected
    // text.
    const JobStage st = stage;
    const std::string words = text;
    add("a followed job",
        [st, words](UiState& ui) {
          JobLogEntry e = job(JobStatus::printed, "Zebra", std::nullopt);
          e.cups_job = 41;
          e.stage = st;
          e.stage_text = words;
          ui.log = {e};
        },
        {words});
  }
  // stage_detail is the counterpart of a printer reason's keyword: it is appended in brackets to
  // words that do not say what is wrong.
  add("a job stopped for a reason without words",
      [](UiState& ui) {
        JobLogEntry e = job(JobStatus::printed, "Zebra", std::nullopt);
        e.cups_job = 7;
        e.stage = JobStage::stopped;
        e.stage_text = "Stopped at the printer";
        e.stage_detail = "spool-area-full";
        ui.log = {e};
      },
      {"Stopped at the printer (spool-area-full)"});
  add("a job printing", [](UiState& ui) { ui.log = {job(JobStatus::printing, std::nullopt, std::nullopt)}; },
      {"printing", "#1001"});
  add("a job printed", [](UiState& ui) { ui.log = {job(JobStatus::printed, "Zebra", std::nullopt)}; },
      {"printed", "#1001 on Zebra"});
  add("a job failed", [](UiState& ui) { ui.log = {job(JobStatus::error, "Zebra", "printer not found: Zebra")}; },
      {"error", "printer not found: Zebra"});
  // The expected text runs across a line break, so it also pins the value to the line directly
  // below its heading, indented by two spaces. The remembered API base is not looked for in the
  // rendering; the round trip covers it.
  add("a remembered API base and autostart",
      [](UiState& ui) {
        ui.last_api_base = "http://127.0.0.1:9";
        ui.autostart = true;
      },
      {"Start at sign-in\n  on"});
  add("browser pairing waiting",
      [](UiState& ui) {
        ui.pairing = {PairingState::waiting, std::nullopt, "ABCD-1234", "https://admin.example/a"};
      },
      {"waiting for approval at https://admin.example/a (code ABCD-1234)"});
  // The error state alone does not decide what is shown. While a code and an address are still
  // present the status keeps offering the address; in the next case both are absent and the error
  // text is shown instead.
  add("browser pairing failed to open the browser",
      [](UiState& ui) {
        ui.pairing = {PairingState::error, "Couldn't open your browser", "ABCD", "https://a.example"};
      },
      {"waiting for approval at https://a.example"});
  add("browser pairing refused",
      [](UiState& ui) {
        ui.pairing = {PairingState::error, "The store declined the pairing (x).", std::nullopt, std::nullopt};
      },
      {"The store declined the pairing (x)."});
  // Each of these states carries version 2.0.0, but only the downloading and installing texts are
  // expected to name it. The error text is filled for the error state alone, so the other five
  // also cover an absent error.
  for (const auto& [state, text] :
       {std::pair{UpdateState::idle, "no check running"},
        std::pair{UpdateState::checking, "checking for a new version"},
        std::pair{UpdateState::downloading, "downloading version 2.0.0"},
        std::pair{UpdateState::uptodate, "up to date"}, std::pair{UpdateState::installing, "installing version 2.0.0"},
        std::pair{UpdateState::error, "error: no feed"}}) {
    const UpdateState s = state;
    add("an update state",
        [s](UiState& ui) {
          ui.update = {s, "2.0.0", s == UpdateState::error ? std::optional<std::string>("no feed") : std::nullopt};
        },
        {text});
  }
  return cases;
}

// Takes each state through four checks: JSON and back gives an equal state, writing that again
// gives the same bytes, both states render the same, and the rendering contains the case's texts.
// The first two together catch a field that the writer drops or the reader alters.
TEST(SnapshotJson, EveryStateAndOptionalRoundTripsAndRendersAlike) {
  const cli::Style plain;
  for (const auto& c : every_state()) {
    SCOPED_TRACE(c.what);
    const std::string json = to_json(c.state);
    auto read = ui_state_from_json(json);
    // Has to be an ASSERT: the lines below dereference read, which is undefined when it holds an
    // error.
    ASSERT_TRUE(read) << read.error() << "\n" << json;
    EXPECT_EQ(*read, c.state) << json;
    EXPECT_EQ(to_json(*read), json);
    const std::string shown = cli::status_text(*read, plain);
    EXPECT_EQ(shown, cli::status_text(c.state, plain));
    for (const auto& text : c.shown) EXPECT_NE(shown.find(text), std::string::npos) << text << "\n" << shown;
    // Watching from nothing to this state names every store.
    for (const auto& s : c.state.shops) {
      // A null previous state means that nothing was shown before, so each store counts as new and
      // needs a line starting with its name. Cases without stores skip this loop.
      const auto lines = cli::changes(nullptr, *read, plain);
      EXPECT_NE(std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(s.shop); }),
                lines.end());
    }
  }
}

// Covers three kinds of bad byte: \xff and \xfe never occur in UTF-8, \xc3 opens a two-byte
// character but is followed by a space, and \x80 is a continuation byte with nothing before it.
// Each becomes one U+FFFD and the text around it stays, so "bad \xc3 byte" keeps both of its
// spaces.
TEST(SnapshotJson, TextThatIsNotUtf8IsReplacedNeverFatal) {
  UiState ui = base();
  ui.hostname = "desk\xff";
  ui.shops = {shop(ConnState::offline("bad \xc3 byte"), "Zeb\xfe")};
  ui.printers = {PrinterInfo{"Zeb\xfe", std::nullopt, true}};
  ui.log = {job(JobStatus::error, "Zeb\xfe", "lp: \x80")};
  const std::string json = to_json(ui);
  auto read = ui_state_from_json(json);
  ASSERT_TRUE(read) << read.error();
  const std::string bad = "\xef\xbf\xbd";  // U+FFFD
  EXPECT_EQ(read->hostname, "desk" + bad);
  ASSERT_EQ(read->shops.size(), 1u);
  EXPECT_EQ(read->shops[0].conn, ConnState::offline("bad " + bad + " byte"));
  EXPECT_EQ(read->shops[0].server_default, "Zeb" + bad);
  EXPECT_EQ(read->log[0].error, "lp: " + bad);
  // Once replaced, the text is stable: written again, it reads the same.
  EXPECT_EQ(to_json(*read), json);
  // U+FFFD is valid UTF-8, so the terminal rendering passes it through as a character and does not
  // spell it out as bytes.
  const std::string shown = cli::status_text(*read, cli::Style{});
  EXPECT_NE(shown.find("on desk" + bad), std::string::npos) << shown;
  EXPECT_NE(shown.find("lp: " + bad), std::string::npos) << shown;
}

// Compares the whole text, so a renamed, moved or added key fails here even if reader and writer
// still agree with each other. Absent values are written as null and not left out, which fits a
// reader that answers "missing field" for an incomplete object.
TEST(SnapshotJson, KeysKeepTheirOrderAndAbsentValuesAreNull) {
  UiState ui = base();
  ui.shops = {shop(std::nullopt)};
  EXPECT_EQ(to_json(ui),
            R"({"version":"1.1.1","hostname":"packing-desk","paired":false,"shops":[{"device_id":"dev-1",)"
            R"("shop":"desk.myshopify.com","device_name":"Packing desk","api_base":"https://api.crateblossom.com",)"
            R"("conn":null,"server_default":null,"journal_warning":null}],)"
            R"("default_api_base":"https://api.crateblossom.com",)"
            R"("last_api_base":null,"printers":[],"log":[],"autostart":false,)"
            R"("pairing":{"state":"idle","error":null,"user_code":null,"browser_url":null},)"
            R"("update":{"state":"idle","version":null,"error":null}})");
}

TEST(SnapshotJson, ThePairAnswerKeepsTheStateWhereItWasAndAddsTheNewStore) {
  PairAnswer answer{base(), NewPairing{"dev-9", "desk.myshopify.com", "Packing desk", "https://api.crateblossom.com"}};
  answer.state.shops = {shop(ConnState::connecting())};
  const std::string json = to_json(answer);
  // Read as a snapshot, the answer is the state itself.
  auto state = ui_state_from_json(json);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, answer.state);
  // The pair answer is the snapshot's text with its closing brace cut off and one more key added
  // behind it. This is why a reader that knows only snapshots can still read it, and why
  // new_pairing has to come last.
  EXPECT_TRUE(json.starts_with(to_json(answer.state).substr(0, to_json(answer.state).size() - 1) + ",\"new_pairing\":"))
      << json;
  auto read = pair_answer_from_json(json);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, answer);
}

TEST(SnapshotJson, WhatIsNotASnapshotIsRefusedWithTheReason) {
  struct Case {
    std::string json;
    const char* says;
  };
  // The damaged cases are cut from a valid snapshot, so the one replaced value is all that is
  // wrong with them.
  const std::string good = to_json(base());
  // The lengths given to replace must match the text searched for: "idle" with its quotes is 6
  // characters, "paired":false is 14. A wrong length would break the JSON itself and the case
  // would fail for another reason. The first "idle" belongs to the pairing, which is written
  // before the update. The last case lacks fields as well, yet has to be reported as a duplicate
  // key.
  const Case cases[] = {
      {"[]", "expected an object"},
      {"{", "not a snapshot ("},
      {R"({"version":"1"})", "missing field"},
      {std::string(good).replace(good.find(R"("idle")"), 6, R"("asleep")"), "unknown state \"asleep\""},
      {std::string(good).replace(good.find(R"("paired":false)"), 14, R"("paired":"no")"), "\"paired\""},
      {R"({"version":"1","version":"2"})", "duplicate key"},
  };
  for (const auto& c : cases) {
    auto read = ui_state_from_json(c.json);
    ASSERT_FALSE(read) << c.json;
    EXPECT_NE(read.error().find(c.says), std::string::npos) << read.error();
  }
}

namespace hostile_text {

// What a store (or anything outside) might put into a text: erase the line,
// set the window title, recolour, a C1 CSI, DEL, a line break and a byte that
// is not UTF-8.
const std::string evil = std::string("A\x1b[2K\x1b]0;owned\x07\x1b[31mB\xc2\x9b") + "1m\x7f\r\nC\xff";

// Every control character the terminal would act on, and every byte that is
// not UTF-8; nothing but our own line breaks may pass.
std::string first_raw_control(const std::string& text) {
  // Returns an empty string when nothing is found, otherwise the first offending position, so that
  // EXPECT_EQ against "" prints where the raw byte is.
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed. Without the cast the bytes of ordinary UTF-8 letters would be
    // negative and count as below 0x20.
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f || c == 0xff)
      return "byte " + std::to_string(c) + " at " + std::to_string(i);
    // The C1 controls U+0080 to U+009F are encoded as 0xc2 followed by 0x80 to 0x9f, so it takes
    // two bytes to recognise one. 0xc2 0xa0, a no-break space, is let through.
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return "C1 control at " + std::to_string(i);
    }
  }
  return {};
}

// Puts the hostile text into the text fields of stores, printers, jobs, pairing and update. The
// suffixes keep the two stores, printers and jobs apart, and both jobs carry the first store's
// device id.
UiState everything_hostile() {
  UiState ui = base();
  ui.version = evil;
  ui.hostname = evil;
  ui.shops = {ShopSummary{evil + "1", evil, evil, evil, ConnState::offline(evil), evil},
              ShopSummary{evil + "2", evil, evil, evil, std::nullopt, std::nullopt}};
  ui.printers = {PrinterInfo{evil, evil, true}, PrinterInfo{evil + "x", std::nullopt, false}};
  ui.log = {JobLogEntry{evil, evil + "1", evil, evil, JobStatus::error, evil, evil, 1234},
            JobLogEntry{evil, evil + "1", evil + "2", evil, JobStatus::printed, evil, std::nullopt, 1234}};
  ui.pairing = PairingFlow{PairingState::waiting, evil, evil, evil};
  ui.update = UpdateStatus{UpdateState::error, evil, evil};
  return ui;
}

TEST(TerminalText, NoStoreTextReachesTheTerminalRaw) {
  const UiState hostile = everything_hostile();
  UiState quiet = base();
  // A state holds one pairing state and one update state at a time, so a second state is needed to
  // reach the texts for a download and for a failed pairing without an address.
  UiState downloading = hostile;
  downloading.update = UpdateStatus{UpdateState::downloading, evil, std::nullopt};
  downloading.pairing = PairingFlow{PairingState::error, evil, std::nullopt, std::nullopt};
  const cli::Style plain{false};
  std::vector<std::pair<std::string, std::string>> shown = {
      {"status", cli::status_text(hostile, plain)},
      {"status, other states", cli::status_text(downloading, plain)},
      {"printers", cli::printer_list(hostile)},
      {"update", cli::update_text(hostile.update)},
      {"update, downloading", cli::update_text(downloading.update)},
  };
  for (const auto& line : cli::changes(nullptr, hostile, plain)) shown.emplace_back("first watch lines", line);
  for (const auto& line : cli::changes(&quiet, hostile, plain)) shown.emplace_back("watch lines", line);
  for (const auto& line : cli::changes(&hostile, downloading, plain)) shown.emplace_back("later watch lines", line);
  for (const auto& [what, text] : shown) {
    EXPECT_EQ(first_raw_control(text), "") << what << ":\n" << text;
    // Checks the other half: the text must be shown escaped, not dropped. Each control or invalid
    // byte becomes \x and two hex digits, so the line break turns into \x0d\x0a, while printable
    // parts such as [2K stay as they are.
    EXPECT_NE(text.find("A\\x1b[2K\\x1b]0;owned\\x07\\x1b[31mB\\xc2\\x9b1m\\x7f\\x0d\\x0aC\\xff"), std::string::npos)
        << what << ": the text is not shown in its escaped form:\n"
        << text;
  }
  // Going back to a state without stores gives the lines for removed ones. These take their name
  // from the previous state, so it needs escaping there too.
  const auto gone = cli::changes(&downloading, quiet, plain);
  ASSERT_FALSE(gone.empty());
  EXPECT_EQ(first_raw_control(gone.front()), "") << gone.front();
  EXPECT_TRUE(gone.front().ends_with(": unpaired")) << gone.front();
}

TEST(TerminalText, PlainTextAndUtf8PassUnchanged) {
  // The backslashes matter here: they are not doubled, so text that already contains the
  // characters \x1b looks the same as an escaped control byte. The escaped form is for reading,
  // not for decoding.
  const std::string text = "Étiquette #1001 — Lager München 東京 📦 \\ back\\slash";
  EXPECT_EQ(cli::terminal_text(text), text);
  EXPECT_EQ(cli::terminal_json(text), text);
  // Overlong forms and surrogates are not UTF-8.
  EXPECT_EQ(cli::terminal_text("\xc0\xaf\xed\xa0\x80"), "\\xc0\\xaf\\xed\\xa0\\x80");
}

TEST(TerminalText, JsonKeepsItsMeaningWithDelAndC1Escaped) {
  UiState hostile = base();
  // The literal is split because a hex escape takes as many hex digits as follow it: "\x7fB" would
  // be read as one escape, and so would "\x9bC".
  hostile.log = {JobLogEntry{"desk", "dev-1", "j1",
                             "A\x7f"
                             "B\xc2\x9b"
                             "C\x1b[2K",
                             JobStatus::printed, std::nullopt, std::nullopt, 1}};
  const std::string json = to_json(hostile);
  // JSON allows DEL and C1 characters to stand raw inside strings, so the writer may leave them
  // there. They have to be replaced by escapes that JSON itself decodes, since \x7f is not valid
  // JSON; reading the result back shows that they were.
  const std::string safe = cli::terminal_json(json);
  EXPECT_EQ(first_raw_control(safe), "") << safe;
  auto back = ui_state_from_json(safe);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, hostile) << "escaping changed what the JSON says";
}

TEST(TerminalText, WatchLinesOfJobsCarryNoTimeOfTheirOwn) {
  UiState before = base();
  UiState after = base();
  after.log = {job(JobStatus::printed, "Zebra", std::nullopt)};
  const auto lines = cli::changes(&before, after, cli::Style{false});
  // One added job gives exactly one line. The ASSERT also keeps lines[0] from being read when
  // there is none.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "job printed   #1001 on Zebra  (desk.myshopify.com)");
  // The status list keeps the time of each job.
  EXPECT_NE(cli::status_text(after, cli::Style{false}).find(cli::clock_time(1234) + "  printed"), std::string::npos);
}

}  // namespace hostile_text

}  // namespace
