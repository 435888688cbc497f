// The print layer against a real, private CUPS spooler: what reaches the
// printer's backend is what the store sent.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/jobs/print.hpp"
#include "core/jobs/printers.hpp"
#include "core/jobs/test_page.hpp"
#include "tests/print/test_env.hpp"
#include "tests/support/cups_spooler.hpp"

namespace {

using agent_core::CupsBackend;
using agent_core::PrinterInfo;
using agent_core::PrintError;
using agent_core::PrintRequest;
using print_test::bytes_of;
using print_test::outcome;
using print_test::ScopedEnv;

class PrintSpoolerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    spooler = std::make_unique<test_support::CupsSpooler>();
    spooler->add_raw_queue("Office_Laser");
    spooler->add_raw_queue("Zebra_Label");
    spooler->set_default("Office_Laser");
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

TEST_F(PrintSpoolerTest, ZplJobWithEveryByteValueArrivesByteExact) {
  std::vector<std::uint8_t> document;
  for (int round = 0; round < 4; ++round) {
    for (int b = 0; b < 256; ++b) document.push_back(static_cast<std::uint8_t>(b));
  }
  const std::string expected(document.begin(), document.end());
  const auto before = spooler->captured("Zebra_Label").size();

  auto result = print_test::print_job_document(backend, "zpl", document, PrintRequest{"Label 1001", "Zebra_Label", 1});
  ASSERT_EQ(outcome(result), "ok");

  auto jobs = new_jobs("Zebra_Label", before, 1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].data, expected);
  EXPECT_EQ(jobs[0].title, "Label 1001");
  EXPECT_EQ(jobs[0].copies, 1u);
}

TEST_F(PrintSpoolerTest, PdfJobArrivesByteExactWithoutRawOption) {
  auto page = agent_core::test_page_pdf();
  std::vector<std::uint8_t> document(page.begin(), page.end());
  const std::string expected(document.begin(), document.end());
  const auto before = spooler->captured("Office_Laser").size();

  auto result =
      print_test::print_job_document(backend, "pdf", document, PrintRequest{"Order #1002", "Office_Laser", 1});
  ASSERT_EQ(outcome(result), "ok");

  auto jobs = new_jobs("Office_Laser", before, 1);
  EXPECT_EQ(jobs[0].data, expected);
  EXPECT_EQ(jobs[0].title, "Order #1002");
}

TEST_F(PrintSpoolerTest, CopiesReachTheSpoolerAsCopies) {
  struct Case {
    std::uint32_t copies;
    unsigned spooler_copies;
  };
  const std::array<Case, 3> cases{{{3, 3}, {1, 1}, {0, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE("copies " + std::to_string(c.copies));
    const auto before = spooler->captured("Zebra_Label").size();
    auto result = backend.print_raw(bytes_of("^XA^FDcopies^FS^XZ"), PrintRequest{"Copies", "Zebra_Label", c.copies});
    ASSERT_EQ(outcome(result), "ok");
    auto jobs = new_jobs("Zebra_Label", before, 1);
    EXPECT_EQ(jobs[0].copies, c.spooler_copies);
    EXPECT_EQ(jobs[0].data, "^XA^FDcopies^FS^XZ");
  }
}

TEST_F(PrintSpoolerTest, JobWithoutPrinterGoesToTheDefaultQueue) {
  const auto before = spooler->captured("Office_Laser").size();
  auto result = backend.print_raw(bytes_of("default queue"), PrintRequest{"No printer", std::nullopt, 1});
  ASSERT_EQ(outcome(result), "ok");
  auto jobs = new_jobs("Office_Laser", before, 1);
  EXPECT_EQ(jobs[0].data, "default queue");
}

TEST_F(PrintSpoolerTest, UnknownPrinterIsPrinterNotFoundWithThatName) {
  auto result = backend.print_raw(bytes_of("^XA^XZ"), PrintRequest{"Lost", "No_Such_Queue", 1});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), PrintError{PrintError::PrinterNotFound{"No_Such_Queue"}});
  EXPECT_EQ(agent_core::display_text(result.error()), "printer not found: No_Such_Queue");
}

TEST_F(PrintSpoolerTest, UnknownPrinterIsRecognisedUnderAGermanLocale) {
  ScopedEnv lang("LANG", "de_DE.UTF-8");
  ScopedEnv language("LANGUAGE", "de");
  ScopedEnv messages("LC_MESSAGES", "de_DE.UTF-8");
  auto result = backend.print_document(bytes_of("%PDF-1.4"), PrintRequest{"Lost", "Fehlt", 1});
  ASSERT_FALSE(result);
  EXPECT_EQ(agent_core::display_text(result.error()), "printer not found: Fehlt");
}

TEST_F(PrintSpoolerTest, EmptyPrinterNameIsPassedOnAndReportedAsNotFound) {
  auto result = backend.print_raw(bytes_of("x"), PrintRequest{"Empty", std::string{}, 1});
  ASSERT_FALSE(result);
  EXPECT_EQ(agent_core::display_text(result.error()), "printer not found: ");
}

TEST_F(PrintSpoolerTest, ListsQueuesInOrderWithTheDefaultMarked) {
  const std::vector<PrinterInfo> expected{{"Office_Laser", std::nullopt, true}, {"Zebra_Label", std::nullopt, false}};
  auto printers = backend.list_printers();
  ASSERT_TRUE(printers);
  EXPECT_EQ(*printers, expected);
}

TEST_F(PrintSpoolerTest, ListsQueuesUnderAGermanLocale) {
  ScopedEnv lang("LANG", "de_DE.UTF-8");
  ScopedEnv language("LANGUAGE", "de");
  ScopedEnv messages("LC_MESSAGES", "de_DE.UTF-8");
  const std::vector<PrinterInfo> expected{{"Office_Laser", std::nullopt, true}, {"Zebra_Label", std::nullopt, false}};
  EXPECT_EQ(agent_core::list_printers(), expected);
}

TEST_F(PrintSpoolerTest, TestPagePrintsAsPdfWithOneCopy) {
  const auto before = spooler->captured("Zebra_Label").size();
  auto result = print_test::print_test_page("Zebra_Label");
  ASSERT_EQ(outcome(result), "ok");
  auto jobs = new_jobs("Zebra_Label", before, 1);
  auto page = agent_core::test_page_pdf();
  EXPECT_EQ(jobs[0].data, std::string(page.begin(), page.end()));
  EXPECT_EQ(jobs[0].title, "Crateblossom test page");
  EXPECT_EQ(jobs[0].copies, 1u);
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

// A separate spooler: stopping it must not disturb the suite's shared one.
TEST(PrintSpoolerLifecycleTest, StoppedSchedulerIsUnavailableNotAMissingQueue) {
  test_support::CupsSpooler own;
  own.add_raw_queue("Label");
  print_test::SyncCups backend;

  own.stop();
  // With the scheduler gone lp says every queue does not exist (and that there
  // is no default); neither is the job's fault.
  const PrintError down{PrintError::PrintSystemUnavailable{"the CUPS scheduler is not running"}};
  auto named = backend.print_raw(bytes_of("while down"), PrintRequest{"Down", "Label", 1});
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error(), down);
  auto no_default = backend.print_raw(bytes_of("while down"), PrintRequest{"Down", std::nullopt, 1});
  ASSERT_FALSE(no_default);
  EXPECT_EQ(no_default.error(), down);
  auto listed = backend.list_printers();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), down);
  EXPECT_EQ(agent_core::scheduler_state(), agent_core::SchedulerState::NotRunning);

  own.start();
  EXPECT_EQ(agent_core::scheduler_state(), agent_core::SchedulerState::Running);
  auto up = backend.print_raw(bytes_of("after restart"), PrintRequest{"Up", "Label", 1});
  ASSERT_EQ(outcome(up), "ok");
  auto jobs = own.wait_for_jobs("Label", 1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].data, "after restart");
  // A queue that really is missing stays a missing queue.
  auto missing = backend.print_raw(bytes_of("x"), PrintRequest{"Lost", "No_Such_Queue", 1});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), PrintError{PrintError::PrinterNotFound{"No_Such_Queue"}});
}

TEST(PrintSpoolerEmptyTest, NoQueuesGivesAnEmptyList) {
  test_support::CupsSpooler own;
  EXPECT_EQ(agent_core::list_printers(), std::vector<PrinterInfo>{});
}

}  // namespace
