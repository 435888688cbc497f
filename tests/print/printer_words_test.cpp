// The plain words for printers and followed jobs: IPP keywords to what a
// merchant reads, the stage each job is in, the alerts told once per
// episode, and the tray's tooltip and warning.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/state/printer_health.hpp"
#include "core/jobs/follow.hpp"
#include "core/jobs/printers.hpp"

namespace {

using agent_core::describe_printer_reason;
using agent_core::JobStage;
using agent_core::PrinterCondition;
using agent_core::PrinterInfo;
using agent_core::PrinterStatus;

// The suffix on a keyword is dropped before lookup, and for a known keyword it has no say in the
// weight: media-needed-warning still blocks, and marker-supply-low-error is still only a warning.
// The suffix counts just for unknown keywords, as the last two rows show.
TEST(PrinterReasonWords, KeywordsBecomeWordsWithTheirWeight) {
  struct Case {
    const char* keyword;
    // The keyword expected back once -error, -warning or -report is cut off;
    // fuser-over-temp-warning comes back as fuser-over-temp. It stays as written when there is no
    // such suffix.
    const char* keyword_kept;
    const char* text;
    bool warning;
    // Separate from warning, because both can be false: spool-area-full is treated as an error,
    // yet is not by itself taken as something that stops the labels.
    bool blocks;
    const char* why;
  };
  const Case cases[] = {
      {"paused", "paused", "paused", false, true, "cupsdisable"},
      {"media-empty-error", "media-empty", "out of labels", false, true, "suffix stripped"},
      {"media-empty", "media-empty", "out of labels", false, true, "a backend's STATE: +media-empty"},
      {"media-needed-warning", "media-needed", "out of labels", false, true, "out of labels whatever the suffix"},
      {"media-jam-error", "media-jam", "labels jammed", false, true, ""},
      {"door-open-report", "door-open", "door open", false, true, ""},
      {"cover-open", "cover-open", "door open", false, true, ""},
      {"offline-report", "offline", "offline", false, true, "most backends report it with -report"},
      {"toner-low-report", "toner-low", "toner or ribbon low", true, false, "warning"},
      {"marker-supply-low-warning", "marker-supply-low", "toner or ribbon low", true, false, "ribbon"},
      {"marker-supply-low-error", "marker-supply-low", "toner or ribbon low", true, false, "always a warning"},
      {"media-low-report", "media-low", "labels running low", true, false, ""},
      {"spool-area-full", "spool-area-full", "needs attention", false, false, "unknown, no suffix: error"},
      {"fuser-over-temp-warning", "fuser-over-temp", "needs attention", true, false, "unknown with a suffix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.keyword) + " " + c.why);
    const auto r = describe_printer_reason(c.keyword);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->keyword, c.keyword_kept);
    EXPECT_EQ(r->text, c.text);
    EXPECT_EQ(r->warning, c.warning);
    EXPECT_EQ(r->blocks, c.blocks);
  }
  // These keywords give no reason at all, so a caller must test the result before reading it. IPP
  // sends "none" when a printer has nothing to report, and that must not show up as "needs
  // attention".
  EXPECT_FALSE(describe_printer_reason("none"));
  EXPECT_FALSE(describe_printer_reason(""));
  EXPECT_FALSE(describe_printer_reason("cups-waiting-for-job-completed"));
}

TEST(PrinterReasonWords, HostileKeywordIsTamedAndCapped) {
  // An escape sequence, a BEL and a two-byte UTF-8 control character come first, 13 bytes in all,
  // then 500 plain letters. With 513 bytes going in, the size check below can only pass if the
  // keyword was really cut to the limit.
  const std::string evil = "\x1b]0;pwned\x07-\xc2\x9b" + std::string(500, 'x');
  const auto r = describe_printer_reason(evil);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->keyword.size(), agent_core::reason_keyword_limit);
  // Only 0x21 to 0x7e may remain, so spaces and every byte of a multi-byte character are excluded
  // as well. The cast keeps bytes from 0x80 up from turning negative where char is signed.
  for (char c : r->keyword) {
    EXPECT_GT(static_cast<unsigned char>(c), 0x20);
    EXPECT_LT(static_cast<unsigned char>(c), 0x7f);
  }
}

// Sets the id and state only; job reasons and the rest keep their defaults, which is enough for
// the follower test.
agent_core::IppJobInfo job_in(int id, int state) {
  agent_core::IppJobInfo j;
  j.id = id;
  j.state = state;
  return j;
}

// Goes through apply_status instead of filling the fields by hand, so the tests see what the real
// code derives from a state and its reasons. The name is fixed here, and a test that needs another
// one must change it afterwards.
PrinterInfo printer_of(int state, std::vector<std::string> reasons, bool accepting = true) {
  PrinterInfo p;
  p.name = "Zebra";
  agent_core::apply_status(p, PrinterStatus{"Zebra", state, accepting, std::move(reasons)});
  return p;
}

// The rows fix an order of precedence. A job that is completed, cancelled or aborted keeps that
// stage whatever the printer says: state 7 on a paused printer is cancelled, not paused. A pending
// job takes its stage from the printer's blocking reasons, and there out of labels wins over
// paused.
TEST(JobStageTable, StateAndReasonsGiveTheStage) {
  struct Case {
    int job_state;
    std::vector<std::string> job_reasons;
    // Empty stands for a queue the scheduler no longer has; the loop turns it into a null pointer
    // for job_stage.
    std::optional<PrinterInfo> printer;
    JobStage stage;
    // The raw keyword, expected only where the stage alone doesn't say why: held, failed, or
    // stopped for a reason without a stage of its own. A printer stopped without reasons leaves it
    // empty.
    std::optional<std::string> detail;
    const char* why;
  };
  const std::vector<Case> cases = {
      {3, {"none"}, printer_of(3, {"none"}), JobStage::sent, std::nullopt, "pending on an idle printer"},
      {5, {"job-printing"}, printer_of(4, {"none"}), JobStage::sent, std::nullopt, "printing"},
      {9, {"job-completed-successfully"}, printer_of(3, {}), JobStage::printed, std::nullopt, "completed"},
      {9, {}, std::nullopt, JobStage::printed, std::nullopt, "completed on a queue deleted since"},
      {3, {"none"}, printer_of(5, {"paused"}), JobStage::paused, std::nullopt, "cupsdisable"},
      {3,
       {},
       printer_of(5, {"paused", "media-empty-error"}),
       JobStage::out_of_labels,
       std::nullopt,
       "out of labels beats paused"},
      {3, {}, printer_of(3, {"media-needed"}), JobStage::out_of_labels, std::nullopt, "idle yet out of labels"},
      {3, {}, printer_of(5, {"offline-report"}), JobStage::offline, std::nullopt, "unplugged"},
      {3, {}, printer_of(5, {"media-jam-error"}), JobStage::jammed, std::nullopt, ""},
      {3, {}, printer_of(5, {"door-open-error"}), JobStage::door_open, std::nullopt, ""},
      {3, {}, printer_of(3, {"toner-low-warning"}), JobStage::sent, std::nullopt, "a warning stops nothing"},
      {3, {}, printer_of(5, {"spool-area-full"}), JobStage::stopped, "spool-area-full", "unknown reason"},
      {3, {}, printer_of(5, {}), JobStage::stopped, std::nullopt, "stopped without a reason"},
      {6, {"job-stopped"}, printer_of(3, {}), JobStage::stopped, "job-stopped", "the job itself stopped"},
      {4, {"job-hold-until-specified"}, printer_of(3, {}), JobStage::held, "job-hold-until-specified", "held"},
      {7, {"job-canceled-by-user"}, printer_of(5, {"paused"}), JobStage::cancelled, std::nullopt, "cancel"},
      {8, {"aborted-by-system"}, printer_of(5, {}), JobStage::failed, "aborted-by-system", "aborted"},
      {0, {}, std::nullopt, JobStage::gone, std::nullopt, "forgotten by the scheduler"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto view = agent_core::job_stage(c.job_state, c.job_reasons, c.printer ? &*c.printer : nullptr);
    EXPECT_EQ(view.stage, c.stage);
    EXPECT_EQ(view.detail, c.detail);
  }
  EXPECT_EQ(agent_core::stage_text(JobStage::paused), "Waiting — printer paused");
  EXPECT_EQ(agent_core::stage_text(JobStage::out_of_labels), "Stopped — out of labels");
  EXPECT_EQ(agent_core::stage_text(JobStage::cancelled), "Cancelled in the print queue");
  EXPECT_EQ(agent_core::stage_text(JobStage::failed), "Failed at the printer");
}

// Enabling works only for later calls. Job 5 was refused while the follower was off and was not
// remembered, so it has to be offered again.
TEST(JobFollower, FollowsOnlyWhenEnabledAndDropsFinishedJobs) {
  agent_core::JobFollower follower;
  EXPECT_FALSE(follower.follow({5, "Zebra"}));
  EXPECT_TRUE(follower.idle());
  follower.enable(true);
  EXPECT_TRUE(follower.follow({5, "Zebra"}));
  EXPECT_TRUE(follower.follow({6, "Zebra"}));
  EXPECT_TRUE(follower.follow({5, "Zebra"}));  // once only
  EXPECT_EQ(follower.followed_ids(), (std::vector<int>{5, 6}));

  agent_core::SpoolerView view;
  // Job 5 is completed (state 9) and job 6 pending (state 3) on a printer stopped as paused. One
  // look therefore gives one finished job and one that takes its stage from the printer.
  view.jobs = {job_in(5, 9), job_in(6, 3)};
  view.printers = {PrinterStatus{"Zebra", 5, true, {"paused"}}};
  const auto report = follower.take(view);
  ASSERT_EQ(report.jobs.size(), 2u);
  EXPECT_EQ(report.jobs[0].stage.stage, JobStage::printed);
  EXPECT_EQ(report.jobs[1].stage.stage, JobStage::paused);
  // The finished job was in the report above once and is dropped by the same take, while the
  // paused one stays followed.
  EXPECT_EQ(follower.followed_ids(), (std::vector<int>{6}));
  // A job that came after the look began waits for the next look.
  EXPECT_TRUE(follower.follow({7, "Zebra"}));
  // Here 6 is the id and 7 the state, cancelled. Job 7 is missing from this view, but must not be
  // reported as gone.
  view.jobs = {job_in(6, 7)};
  const auto next = follower.take(view);
  ASSERT_EQ(next.jobs.size(), 1u);
  EXPECT_EQ(next.jobs[0].stage.stage, JobStage::cancelled);
  EXPECT_EQ(follower.followed_ids(), (std::vector<int>{7}));
}

PrinterInfo waiting_printer(const std::string& name, int state, std::vector<std::string> reasons,
                            std::uint64_t waiting) {
  // The name must be set after printer_of, which always writes its own.
  PrinterInfo p = printer_of(state, std::move(reasons));
  p.name = name;
  p.waiting = waiting;
  return p;
}

TEST(PrinterAlerts, OncePerEpisodeOnlyWithLabelsWaiting) {
  using Kind = agent_app::PrinterAlert::Kind;
  // Carries the running episodes from one call to the next, so every call below depends on those
  // before it.
  std::set<std::string> alerted;
  // Stopped, but nothing of ours waits: no alert.
  EXPECT_TRUE(agent_app::printer_alerts({waiting_printer("Zebra", 5, {"paused"}, 0)}, alerted).empty());
  // Labels wait: one alert...
  auto a = agent_app::printer_alerts({waiting_printer("Zebra", 5, {"media-empty"}, 2)}, alerted);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].kind, Kind::stopped);
  // State 5 gives the wording "stopped:", while a printer in state 3 with a blocking reason gives
  // "reports:", as for Desk below. The label count also picks singular or plural.
  EXPECT_EQ(a[0].text, "Zebra stopped: out of labels; 2 labels waiting.");
  // ... and not again while the episode lasts, whatever changes within it.
  EXPECT_TRUE(agent_app::printer_alerts({waiting_printer("Zebra", 5, {"paused"}, 3)}, alerted).empty());
  // Offline while idle counts as trouble too, for another printer.
  a = agent_app::printer_alerts(
      {waiting_printer("Zebra", 5, {"paused"}, 3), waiting_printer("Desk", 3, {"offline-report"}, 1)}, alerted);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].printer, "Desk");
  EXPECT_EQ(a[0].text, "Desk reports: offline; 1 label waiting.");
  // Recovery is told once.
  a = agent_app::printer_alerts(
      {waiting_printer("Zebra", 4, {"none"}, 3), waiting_printer("Desk", 3, {"offline-report"}, 1)}, alerted);
  // Zebra recovers although 3 labels still wait: the end of an episode depends on the printer's
  // condition, not on an empty queue.
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].kind, Kind::recovered);
  EXPECT_EQ(a[0].printer, "Zebra");
  EXPECT_TRUE(agent_app::printer_alerts(
                  {waiting_printer("Zebra", 3, {}, 0), waiting_printer("Desk", 3, {"offline-report"}, 1)}, alerted)
                  .empty());
  // A deleted printer ends its episode silently; a new one starts afresh.
  EXPECT_TRUE(agent_app::printer_alerts({waiting_printer("Zebra", 3, {}, 0)}, alerted).empty());
  // Desk was absent from the previous call, which ended its episode. Had its name stayed in the
  // set, this call would return nothing.
  EXPECT_EQ(agent_app::printer_alerts({waiting_printer("Desk", 5, {"offline"}, 1)}, alerted).size(), 1u);
}

TEST(TraySummary, WarnsOnlyWhileAPrinterWithOurLabelsIsStopped) {
  struct Case {
    std::vector<PrinterInfo> printers;
    bool warning;
    // An empty list is a strict expectation, not a skipped check: the tooltip must then be the
    // bare name with nothing after it.
    std::vector<std::string> tooltip_has;
    const char* why;
  };
  const std::vector<Case> cases = {
      {{}, false, {}, "no printers"},
      {{waiting_printer("Zebra", 3, {}, 0)}, false, {}, "idle"},
      {{waiting_printer("Zebra", 4, {}, 3)}, false, {"\n3 labels printing"}, "printing"},
      {{waiting_printer("Zebra", 5, {"paused"}, 0)}, false, {}, "stopped with nothing of ours"},
      {{waiting_printer("Zebra", 5, {"paused", "media-empty"}, 1)},
       true,
       {"\nLabels not printing on Zebra: paused, out of labels"},
       "out of labels"},
      {{waiting_printer("Zebra", 5, {"paused"}, 1), waiting_printer("Desk", 3, {"offline-report"}, 2)},
       true,
       {"on Zebra: paused", "on Desk: offline"},
       "two printers"},
      {{waiting_printer("Zebra", 3, {"toner-low-warning"}, 1)}, false, {"1 label printing"}, "a warning only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    agent_app::UiState ui;
    // One shop is online and one still connecting, and neither may add to the tooltip or raise the
    // warning.
    ui.shops = {
        agent_app::ShopSummary{"d1", "a.myshopify.com", "", "", agent_core::ConnState::online(), std::nullopt},
        agent_app::ShopSummary{"d2", "b.myshopify.com", "", "", agent_core::ConnState::connecting(), std::nullopt}};
    ui.printers = c.printers;
    const auto t = agent_app::tray_summary(ui);
    EXPECT_EQ(t.warning, c.warning) << t.tooltip;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(t.tooltip.rfind("Crateblossom Print", 0), 0u) << t.tooltip;
    if (c.tooltip_has.empty()) {
      EXPECT_EQ(t.tooltip, "Crateblossom Print");
    }
    for (const auto& part : c.tooltip_has) EXPECT_NE(t.tooltip.find(part), std::string::npos) << t.tooltip;
  }
}

TEST(PrinterChangeLines, OneLinePerChangedPrinter) {
  // Zebra changes state, reasons and count at once and still gets a single line. Desk is unchanged
  // and New has no earlier entry to differ from, so neither gets one.
  const std::vector<PrinterInfo> before = {waiting_printer("Zebra", 3, {}, 0), waiting_printer("Desk", 3, {}, 0)};
  const std::vector<PrinterInfo> after = {waiting_printer("Zebra", 5, {"paused"}, 1), waiting_printer("Desk", 3, {}, 0),
                                          waiting_printer("New", 3, {}, 0)};
  EXPECT_EQ(agent_app::printer_change_lines(before, after),
            (std::vector<std::string>{"Zebra: stopped: paused, 1 label waiting"}));
  // Zebra is stopped in both lists, yet nothing is told: the lines describe changes, not
  // conditions.
  EXPECT_TRUE(agent_app::printer_change_lines(after, after).empty());
}

}  // namespace
