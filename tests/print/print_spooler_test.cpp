// The print layer against a real, private CUPS spooler over IPP: what reaches
// the printer's backend is what the store sent, errors keep the texts and
// codes stores already know, a stopped or frozen scheduler never holds a
// thread past its deadline, and a hand-over in doubt is settled from the
// scheduler's own record of the job.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/jobs/print.hpp"
#include "core/jobs/printers.hpp"
#include "core/jobs/test_page.hpp"
#include "tests/print/test_env.hpp"
#include "tests/support/cups_spooler.hpp"

namespace {

using namespace std::chrono_literals;
using agent_core::CreatedJob;
using agent_core::HandedOver;
using agent_core::HandOverInDoubt;
using agent_core::HandOverResult;
using agent_core::PrinterInfo;
using agent_core::PrintError;
using agent_core::PrintRequest;
using agent_core::Settlement;
using agent_core::SpoolerTimings;
using print_test::bytes_of;
using print_test::outcome;
using print_test::ScopedEnv;

// Deadlines short enough that a frozen scheduler costs the test little.
SpoolerTimings short_timings() {
  SpoolerTimings t;
  t.connect_limit = 1000ms;
  t.request_limit = 700ms;
  t.listing_limit = 700ms;
  t.check_interval = 50ms;
  return t;
}

// What a hand-over came to, for messages.
std::string kind_of(const HandOverResult& r) {
  if (std::holds_alternative<HandedOver>(r)) return "handed over";
  if (auto* d = std::get_if<HandOverInDoubt>(&r)) return "in doubt: " + d->detail;
  return "error: " + agent_core::display_text(std::get<PrintError>(r));
}

class PrintSpoolerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    spooler = std::make_unique<test_support::CupsSpooler>();
    spooler->add_raw_queue("Office_Laser");
    spooler->add_raw_queue("Zebra_Label");
    spooler->set_default("Office_Laser");
    // A class of one member, as lpstat -p lists it among the printers.
    spooler->run_tool({"lpadmin", "-p", "Zebra_Label", "-c", "Labels"});
    spooler->run_tool({"cupsenable", "Labels"});
    spooler->run_tool({"cupsaccept", "Labels"});
  }
  static void TearDownTestSuite() { spooler.reset(); }

  // Jobs of one queue that arrived after `before` were already there.
  static std::vector<test_support::CapturedJob> new_jobs(const std::string& queue, std::size_t before,
                                                         std::size_t count) {
    auto jobs = spooler->wait_for_jobs(queue, before + count);
    return {jobs.begin() + static_cast<std::ptrdiff_t>(before), jobs.end()};
  }

  static inline std::unique_ptr<test_support::CupsSpooler> spooler;
  print_test::SyncCups backend;
};

TEST_F(PrintSpoolerTest, ZplJobWithEveryByteValueArrivesByteExactAsRawData) {
  std::vector<std::uint8_t> document;
  for (int round = 0; round < 4; ++round) {
    for (int b = 0; b < 256; ++b) document.push_back(static_cast<std::uint8_t>(b));
  }
  const std::string expected(document.begin(), document.end());
  const auto before = spooler->captured("Zebra_Label").size();

  auto result = print_test::print_job_document(backend, "zpl", document, PrintRequest{"Label 1001", "Zebra_Label", 1});
  ASSERT_EQ(outcome(result), "ok");

  auto jobs = new_jobs("Zebra_Label", before, 1);
  EXPECT_EQ(jobs[0].data, expected);
  EXPECT_EQ(jobs[0].title, "Label 1001");
  EXPECT_EQ(jobs[0].copies, 1u);
  EXPECT_EQ(jobs[0].content_type, "application/vnd.cups-raw");
}

TEST_F(PrintSpoolerTest, EachFormatReachesTheSpoolerAsItsDocumentType) {
  struct Case {
    const char* format;
    const char* content_type;
  };
  const Case cases[] = {
      {"pdf", "application/pdf"},
      {"zpl", "application/vnd.cups-raw"},
      {"epl", "application/vnd.cups-raw"},
      {"raw", "application/vnd.cups-raw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const auto before = spooler->captured("Office_Laser").size();
    const auto doc = bytes_of(std::string("document in ") + c.format);
    ASSERT_EQ(outcome(print_test::print_job_document(backend, c.format, doc, PrintRequest{"F", "Office_Laser", 1})),
              "ok");
    auto jobs = new_jobs("Office_Laser", before, 1);
    EXPECT_EQ(jobs[0].data, std::string("document in ") + c.format);
    EXPECT_EQ(jobs[0].content_type, c.content_type);
  }
}

TEST_F(PrintSpoolerTest, OtherFormatsNeverReachTheSpooler) {
  const auto before = spooler->captured("Office_Laser").size();
  for (const char* format : {"PDF", "ZPL", "", "docx"}) {
    auto r = print_test::print_job_document(backend, format, bytes_of("x"), PrintRequest{"F", "Office_Laser", 1});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PrintError{PrintError::UnsupportedFormat{format}});
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(spooler->captured("Office_Laser").size(), before);
}

TEST_F(PrintSpoolerTest, CopiesReachTheSpoolerAsCopies) {
  for (std::uint32_t copies : {1u, 3u, 5u}) {
    SCOPED_TRACE(copies);
    const auto before = spooler->captured("Office_Laser").size();
    ASSERT_EQ(outcome(backend.print_raw(bytes_of("copies"), PrintRequest{"Copies", "Office_Laser", copies})), "ok");
    EXPECT_EQ(new_jobs("Office_Laser", before, 1)[0].copies, copies);
  }
}

TEST_F(PrintSpoolerTest, JobWithoutPrinterGoesToTheDefaultQueue) {
  const auto before = spooler->captured("Office_Laser").size();
  ASSERT_EQ(outcome(backend.print_raw(bytes_of("to the default"), PrintRequest{"Default", std::nullopt, 1})), "ok");
  EXPECT_EQ(new_jobs("Office_Laser", before, 1)[0].data, "to the default");
}

TEST_F(PrintSpoolerTest, LpdestNamesTheDefaultTheWayLpFindsIt) {
  ScopedEnv lpdest("LPDEST", std::string("Zebra_Label"));
  const auto before = spooler->captured("Zebra_Label").size();
  ASSERT_EQ(outcome(backend.print_raw(bytes_of("lpdest"), PrintRequest{"Lpdest", std::nullopt, 1})), "ok");
  EXPECT_EQ(new_jobs("Zebra_Label", before, 1)[0].data, "lpdest");
}

TEST_F(PrintSpoolerTest, AClassTakesJobsLikeAQueue) {
  const auto before = spooler->captured("Zebra_Label").size();
  ASSERT_EQ(outcome(backend.print_raw(bytes_of("via the class"), PrintRequest{"Class", "Labels", 1})), "ok");
  EXPECT_EQ(new_jobs("Zebra_Label", before, 1)[0].data, "via the class");
}

TEST_F(PrintSpoolerTest, UnknownOrImpossibleNamesArePrinterNotFoundWithThatName) {
  // The last ones could never name a queue and are refused without asking;
  // the empty name keeps its old text "printer not found: ".
  const std::vector<std::string> names{"No_Such_Queue", "",    "../admin",           "two words",
                                       "a/b",           "q#1", std::string(200, 'x')};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto r = backend.print_raw(bytes_of("x"), PrintRequest{"Lost", name, 1});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PrintError{PrintError::PrinterNotFound{name}});
    EXPECT_EQ(agent_core::display_text(r.error()), "printer not found: " + name);
  }
}

TEST_F(PrintSpoolerTest, ListsPrintersAndClassesInTheSchedulersOrderWithTheDefaultMarked) {
  auto listed = backend.list_printers();
  ASSERT_TRUE(listed) << agent_core::display_text(listed.error());
  // Each with its state from the same answer: idle, taking jobs, no reason.
  const auto idle = [](std::string name, bool is_default) {
    PrinterInfo p{std::move(name), std::nullopt, is_default};
    p.state = agent_core::PrinterCondition::idle;
    return p;
  };
  const std::vector<PrinterInfo> expected{idle("Labels", false), idle("Office_Laser", true),
                                          idle("Zebra_Label", false)};
  EXPECT_EQ(*listed, expected);
  // The same names lpstat -p gives, in the same order.
  const std::string lpstat = spooler->tool_output({"lpstat", "-p"});
  std::vector<std::string> from_lpstat;
  std::istringstream lines(lpstat);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first;
    std::string name;
    if (words >> first >> name && first == "printer") from_lpstat.push_back(name);
  }
  std::vector<std::string> names;
  for (const auto& p : *listed) names.push_back(p.name);
  EXPECT_EQ(names, from_lpstat);
}

TEST_F(PrintSpoolerTest, ListingDoesNotDependOnTheUsersLanguage) {
  ScopedEnv lang("LANG", std::string("de_DE.UTF-8"));
  ScopedEnv all("LC_ALL", std::string("de_DE.UTF-8"));
  auto listed = backend.list_printers();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 3u);
}

TEST_F(PrintSpoolerTest, TestPagePrintsAsPdfWithOneCopyOnTheNamedPrinter) {
  const auto before = spooler->captured("Zebra_Label").size();
  ASSERT_EQ(outcome(agent_core::run_to_completion(agent_core::print_test_page(std::string("Zebra_Label")))), "ok");
  auto jobs = new_jobs("Zebra_Label", before, 1);
  auto page = agent_core::test_page_pdf();
  EXPECT_EQ(jobs[0].data, std::string(page.begin(), page.end()));
  EXPECT_EQ(jobs[0].title, "Crateblossom test page");
  EXPECT_EQ(jobs[0].copies, 1u);
  EXPECT_EQ(jobs[0].content_type, "application/pdf");
}

TEST_F(PrintSpoolerTest, ConcurrentJobsFromSeveralThreadsAllArrive) {
  const auto before = spooler->captured("Zebra_Label").size();
  std::vector<std::thread> threads;
  std::array<std::string, 4> results;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      results[static_cast<std::size_t>(i)] = outcome(backend.print_raw(
          bytes_of("job " + std::to_string(i)), PrintRequest{"Thread " + std::to_string(i), "Zebra_Label", 1}));
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "ok");
  auto jobs = new_jobs("Zebra_Label", before, 4);
  std::vector<std::string> data;
  for (const auto& j : jobs) data.push_back(j.data);
  std::sort(data.begin(), data.end());
  EXPECT_EQ(data, (std::vector<std::string>{"job 0", "job 1", "job 2", "job 3"}));
}

TEST_F(PrintSpoolerTest, TheRecordHookSeesTheJobBeforeAnyDocumentByteAndCanStopIt) {
  const auto before = spooler->captured("Zebra_Label").size();
  std::optional<CreatedJob> seen;
  std::size_t captured_when_seen = 99;
  const agent_core::HandOverHook keep = [&](const CreatedJob& job) -> std::expected<void, std::string> {
    seen = job;
    captured_when_seen = spooler->captured("Zebra_Label").size();
    return {};
  };
  const auto doc = bytes_of("hooked");
  auto r = agent_core::hand_over_blocking(
      doc, "application/vnd.cups-raw", PrintRequest{"Crateblossom Hooked", "Zebra_Label", 1}, keep, SpoolerTimings{});
  ASSERT_TRUE(std::holds_alternative<HandedOver>(r)) << kind_of(r);
  ASSERT_TRUE(seen);
  EXPECT_EQ(captured_when_seen, before);
  EXPECT_EQ(seen->queue, "Zebra_Label");
  EXPECT_EQ(seen->name, "Crateblossom Hooked");
  EXPECT_EQ(seen->id, std::get<HandedOver>(r).job.id);
  EXPECT_LE(seen->created_from, seen->created_to);
  new_jobs("Zebra_Label", before, 1);

  // A hook that cannot make its record durable stops the hand-over: nothing
  // prints, and the job waits (it is the agent's fault, not the job's).
  const agent_core::HandOverHook refuse = [](const CreatedJob&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("the job journal cannot be written (No space left on device)"));
  };
  auto stopped =
      agent_core::hand_over_blocking(doc, "application/vnd.cups-raw",
                                     PrintRequest{"Crateblossom Refused", "Zebra_Label", 1}, refuse, SpoolerTimings{});
  ASSERT_TRUE(std::holds_alternative<PrintError>(stopped)) << kind_of(stopped);
  EXPECT_TRUE(agent_core::is_print_system_unavailable(std::get<PrintError>(stopped)));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(spooler->captured("Zebra_Label").size(), before + 1);
}

TEST_F(PrintSpoolerTest, RunningOutOfDescriptorsIsOursToWaitOutNotTheJobsFailure) {
  // In a child, so the limit stays there: no descriptor is left for the
  // connection to the scheduler.
  const pid_t pid = ::fork();
  if (pid == 0) {
    int highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(e.path().filename().string()));
    }
    const rlimit limit{static_cast<rlim_t>(highest + 1), static_cast<rlim_t>(highest + 1)};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(10);
    while (::open("/dev/null", O_RDONLY) >= 0) {
    }
    if (errno != EMFILE) ::_exit(12);
    const auto r =
        agent_core::hand_over_blocking(bytes_of("no fds"), "application/vnd.cups-raw",
                                       PrintRequest{"Crateblossom Fds", "Zebra_Label", 1}, {}, SpoolerTimings{});
    const auto* e = std::get_if<PrintError>(&r);
    ::_exit(e != nullptr && agent_core::is_print_system_unavailable(*e) ? 0 : 11);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Own spoolers below: stopping or freezing one must not disturb the suite's.

TEST(PrintSpoolerLifecycleTest, StoppedSchedulerIsUnavailableNotAMissingQueue) {
  test_support::CupsSpooler own;
  own.add_raw_queue("Label");
  own.set_default("Label");
  print_test::SyncCups backend;

  own.stop();
  const std::vector<std::optional<std::string>> printers{std::string("Label"), std::nullopt};
  for (const auto& printer : printers) {
    auto r = backend.print_raw(bytes_of("while down"), PrintRequest{"Down", printer, 1});
    ASSERT_FALSE(r);
    EXPECT_TRUE(agent_core::is_print_system_unavailable(r.error())) << agent_core::display_text(r.error());
  }
  auto listed = backend.list_printers();
  ASSERT_FALSE(listed);
  EXPECT_TRUE(agent_core::is_print_system_unavailable(listed.error()));

  own.start();
  ASSERT_EQ(outcome(backend.print_raw(bytes_of("after restart"), PrintRequest{"Up", "Label", 1})), "ok");
  auto jobs = own.wait_for_jobs("Label", 1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].data, "after restart");
}

TEST(PrintSpoolerEmptyTest, NoQueuesGivesAnEmptyListAndNoDefaultIsNoPrinter) {
  test_support::CupsSpooler own;
  print_test::SyncCups backend;
  auto listed = backend.list_printers();
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::vector<PrinterInfo>{});
  auto r = backend.print_raw(bytes_of("nowhere"), PrintRequest{"Nowhere", std::nullopt, 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PrintError{PrintError::NoPrinter{}});
  EXPECT_EQ(agent_core::display_text(r.error()), "no printer available");
}

TEST(FrozenSchedulerTest, EveryCallEndsByItsDeadlineAsUnavailableOrInDoubt) {
  test_support::CupsSpooler own;
  own.add_raw_queue("Label");
  own.set_default("Label");
  const SpoolerTimings timings = short_timings();

  own.pause();
  // Before the job exists: nothing can have reached a printer.
  auto early = agent_core::hand_over_blocking(bytes_of("frozen"), "application/vnd.cups-raw",
                                              PrintRequest{"Crateblossom Frozen", "Label", 1}, {}, timings);
  ASSERT_TRUE(std::holds_alternative<PrintError>(early)) << kind_of(early);
  EXPECT_TRUE(agent_core::is_print_system_unavailable(std::get<PrintError>(early)));
  auto listed = agent_core::list_printers_blocking(timings);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(agent_core::is_print_system_unavailable(listed.error()));
  auto settled = agent_core::settle_blocking(CreatedJob{1, "Label", 0, 0, "x", "root"}, timings);
  ASSERT_FALSE(settled);
  EXPECT_TRUE(agent_core::is_print_system_unavailable(settled.error()));
  own.resume();
}

// The scheduler freezes after the job exists and before the document is
// sent. Whatever the hand-over then says, the scheduler's record must agree
// with what reaches the printer: in doubt and settled HandedOver means exactly
// one copy, NotHandedOver means none.
TEST(FrozenSchedulerTest, AHandOverInDoubtIsSettledExactlyAsThePrinterSawIt) {
  // With the history kept, as Debian's cupsd.conf has it: without it a job
  // that printed is soon forgotten and the answer would be Unknown.
  test_support::CupsSpooler own(test_support::CupsSpoolerOptions{true, std::nullopt});
  own.add_raw_queue("Label");
  const SpoolerTimings timings = short_timings();
  struct Case {
    const char* name;
    std::size_t size;  // small fits the socket buffers; large cannot
  };
  for (const Case c : {Case{"small document", 600}, Case{"large document", 8u << 20}}) {
    SCOPED_TRACE(c.name);
    const auto before = own.captured("Label").size();
    const std::vector<std::uint8_t> doc(c.size, 'z');
    const agent_core::HandOverHook freeze = [&](const CreatedJob&) -> std::expected<void, std::string> {
      own.pause();
      return {};
    };
    auto r = agent_core::hand_over_blocking(doc, "application/vnd.cups-raw",
                                            PrintRequest{"Crateblossom Doubt", "Label", 1}, freeze, timings);
    own.resume();
    ASSERT_TRUE(std::holds_alternative<HandOverInDoubt>(r)) << kind_of(r);
    const CreatedJob job = std::get<HandOverInDoubt>(r).job;

    std::expected<Settlement, PrintError> settled;
    for (int i = 0; i < 50; ++i) {
      settled = agent_core::settle_blocking(job, timings);
      if (settled) break;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(settled) << agent_core::display_text(settled.error());
    if (*settled == Settlement::HandedOver) {
      EXPECT_EQ(own.wait_for_jobs("Label", before + 1).size(), before + 1);
    } else {
      EXPECT_EQ(*settled, Settlement::NotHandedOver);
    }
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(own.captured("Label").size(), before + (*settled == Settlement::HandedOver ? 1 : 0));
  }
}

// A private spooler with a "Label" queue and one job created on it whose
// document is not sent yet, as a hand-over cut short leaves it.
struct CreatedLabelJob {
  explicit CreatedLabelJob(const std::string& name, test_support::CupsSpoolerOptions options = {})
      : own(options), c(open(own)) {
    auto created = c.create_job("Label", name, 1);
    if (!created) throw std::runtime_error("create_job: " + created.error().text);
    job = *created;
  }
  static agent_core::IppConnection open(test_support::CupsSpooler& own) {
    own.add_raw_queue("Label");
    auto c = agent_core::IppConnection::open(SpoolerTimings{});
    if (!c) throw std::runtime_error("cannot reach the private spooler");
    return std::move(*c);
  }
  test_support::CupsSpooler own;
  const SpoolerTimings timings;
  agent_core::IppConnection c;
  CreatedJob job;
};

// The decision table of a hand-over in doubt, each state made for real.
TEST(SettleTest, EachStateOfTheJobDecidesAsTheTableSays) {
  test_support::CupsSpooler own(test_support::CupsSpoolerOptions{true, std::nullopt});
  own.add_raw_queue("Label");
  const SpoolerTimings timings;
  const auto create = [&](const std::string& name) {
    auto c = agent_core::IppConnection::open(timings);
    EXPECT_TRUE(c);
    auto job = c->create_job("Label", name, 1);
    EXPECT_TRUE(job) << job.error().text;
    return *job;
  };

  // Created, no document (the agent died before sending it): cancelled, and
  // never printed. (The same without a history: see NoHistory below.)
  const CreatedJob empty = create("Crateblossom Empty");
  EXPECT_EQ(agent_core::settle_blocking(empty, timings), Settlement::NotHandedOver);
  auto c = agent_core::IppConnection::open(timings);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->job_info(empty.id)->state, agent_core::ipp_job_canceled);
  // Asked again (a second restart), the cancelled job still says the same.
  EXPECT_EQ(agent_core::settle_blocking(empty, timings), Settlement::NotHandedOver);

  // With its document (completed, kept in the history): handed over.
  const CreatedJob full = create("Crateblossom Full");
  ASSERT_TRUE(c->send_document(full, "application/vnd.cups-raw", bytes_of("full")));
  own.wait_for_jobs("Label", 1);
  EXPECT_EQ(agent_core::settle_blocking(full, timings), Settlement::HandedOver);

  // The same id with another name or an impossible creation time (a spool
  // reset that reused the id): unknown, never printed again automatically.
  CreatedJob renamed = full;
  renamed.name = "Crateblossom Someone else";
  EXPECT_EQ(agent_core::settle_blocking(renamed, timings), Settlement::Unknown);
  CreatedJob older = full;
  older.created_from -= 86400;
  older.created_to -= 86400;
  EXPECT_EQ(agent_core::settle_blocking(older, timings), Settlement::Unknown);

  // An id the scheduler never had.
  CreatedJob missing = full;
  missing.id = 9999;
  EXPECT_EQ(agent_core::settle_blocking(missing, timings), Settlement::Unknown);
}

TEST(SettleTest, NoHistoryAJobWithoutItsDocumentIsStillNotHandedOver) {
  CreatedLabelJob t("Crateblossom Empty");  // no job history: cancelled jobs vanish at once
  EXPECT_EQ(agent_core::settle_blocking(t.job, t.timings), Settlement::NotHandedOver);
}

TEST(SettleTest, WithoutHistoryAFinishedJobIsUnknown) {
  CreatedLabelJob t("Crateblossom Gone");  // no job history
  ASSERT_TRUE(t.c.send_document(t.job, "application/vnd.cups-raw", bytes_of("gone")));
  t.own.wait_for_jobs("Label", 1);
  std::expected<Settlement, PrintError> settled;
  for (int i = 0; i < 100; ++i) {
    settled = agent_core::settle_blocking(t.job, t.timings);
    if (settled && *settled == Settlement::Unknown) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(settled, Settlement::Unknown);
}

TEST(SettleTest, AJobTheSchedulerAbortedForWantOfItsDocumentIsNotHandedOver) {
  CreatedLabelJob t("Crateblossom Abandoned", test_support::CupsSpoolerOptions{true, 1});
  // The scheduler checks such jobs every few seconds.
  bool aborted = false;
  for (int i = 0; i < 300 && !aborted; ++i) {
    aborted = t.c.job_info(t.job.id)->state == agent_core::ipp_job_aborted;
    if (!aborted) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(aborted);
  EXPECT_EQ(agent_core::settle_blocking(t.job, t.timings), Settlement::NotHandedOver);
}

TEST(SpoolerPoolTest, ThePoolHasAFixedSizeThatCanBeSet) {
  boost::asio::io_context io;
  EXPECT_EQ(agent_core::spooler_concurrency(io), agent_core::default_spooler_concurrency());
  agent_core::set_spooler_concurrency(io, 2);
  EXPECT_EQ(agent_core::spooler_concurrency(io), 2u);
  agent_core::set_spooler_concurrency(io, 0);
  EXPECT_EQ(agent_core::spooler_concurrency(io), 1u);
}

}  // namespace
