// lp and lpstat behaviour that a real spooler cannot be made to show (cut
// input, silent failures, odd output layouts), through the fake tools in
// tests/support/fake-bin placed first on PATH.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/jobs/print.hpp"
#include "core/jobs/printers.hpp"
#include "tests/print/test_env.hpp"
#include "tests/support/cups_spooler.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using agent_core::CupsBackend;
using agent_core::PrinterInfo;
using agent_core::PrintError;
using agent_core::PrintRequest;
using print_test::bytes_of;
using print_test::outcome;
using print_test::read_file;
using print_test::ScopedEnv;
using print_test::write_file;

// A part counts once its terminating NUL is seen, so empty arguments are kept and text after the
// last NUL is dropped: "-t\0\0" gives "-t" and "". Splitting at NUL keeps arguments with spaces or
// line feeds whole.
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Puts the fake tools ahead of the real ones on PATH and tells the fake lp, through its
// environment, where to record its arguments, input and locale. Each test then picks a behaviour
// with CB_FAKE_LP_MODE and compares the recordings with what the backend should have sent.
class FakeToolsTest : public testing::Test {
 protected:
  FakeToolsTest()
      : path("PATH", test_support::fake_bin_dir().string() + ":" + std::getenv("PATH")),
        argv_file("CB_FAKE_LP_ARGV", (dir / "argv").string()),
        stdin_file("CB_FAKE_LP_STDIN", (dir / "stdin").string()),
        env_file("CB_FAKE_LP_ENV", (dir / "env").string()) {}

  std::vector<std::string> recorded_argv() const { return split_nul(read_file(dir / "argv")); }
  // The recorded argument file is the evidence that lp started, so a test that runs several jobs
  // must delete it before it can ask this about the next one.
  bool lp_ran() const { return std::filesystem::exists(dir / "argv"); }

  // Must stay the first member: the initialisers of the environment variables below build their
  // paths from it, and members are initialised in declaration order.
  test_support::TempDir dir;
  ScopedEnv path;
  ScopedEnv argv_file;
  ScopedEnv stdin_file;
  ScopedEnv env_file;
  print_test::SyncCups backend;
};

// ---- lp: arguments and document ---------------------------------------------

TEST(LpArgumentsTest, ArgumentsFollowTheFixedOrder) {
  // Passed as extra arguments by the raw cases; lp_arguments itself knows nothing of the job
  // format.
  const std::vector<std::string> raw{"-o", "raw"};
  struct Case {
    const char* why;
    PrintRequest request;
    std::vector<std::string> extra;
    std::vector<std::string> expected;
  };
  // The rule behind the rows: -s and -t with the title come first, -d follows whenever a printer
  // is set, even an empty one, -n follows for two copies or more, and the extra options close the
  // list. So 3 copies on P give "-d P -n 3", while 0 or 1 copies leave -n out. The largest 32-bit
  // count, 4294967295, must not turn negative.
  const std::vector<Case> cases = {
      {"one copy, no printer: no -d, no -n", {"Label", std::nullopt, 1}, {}, {"-s", "-t", "Label"}},
      {"zero copies gives no -n", {"Label", std::nullopt, 0}, {}, {"-s", "-t", "Label"}},
      {"printer and copies", {"Label", "P", 3}, {}, {"-s", "-t", "Label", "-d", "P", "-n", "3"}},
      {"raw options come last", {"Label", "P", 5}, raw, {"-s", "-t", "Label", "-d", "P", "-n", "5", "-o", "raw"}},
      {"raw without printer", {"Label", std::nullopt, 1}, raw, {"-s", "-t", "Label", "-o", "raw"}},
      {"empty printer name is passed on", {"Label", "", 1}, {}, {"-s", "-t", "Label", "-d", ""}},
      {"two copies is the first with -n", {"T", std::nullopt, 2}, {}, {"-s", "-t", "T", "-n", "2"}},
      {"large count in decimal", {"T", std::nullopt, 4294967295u}, {}, {"-s", "-t", "T", "-n", "4294967295"}},
      {"title with shell characters stays one argument",
       {"a; rm -rf / $(x) 'q'", "Q q", 1},
       {},
       {"-s", "-t", "a; rm -rf / $(x) 'q'", "-d", "Q q"}},
      {"empty title", {"", std::nullopt, 1}, {}, {"-s", "-t", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(agent_core::lp_arguments(c.request, c.extra), c.expected);
  }
}

TEST_F(FakeToolsTest, RawJobRunsLpWithDocumentOnStdinAndRawOptionLast) {
  std::string document;
  // Every byte value once, NUL and 255 included, so a text conversion or a stop at NUL on the way
  // to lp would show. The counter is an int because an 8-bit one could never reach 256.
  for (int b = 0; b < 256; ++b) document.push_back(static_cast<char>(b));
  ScopedEnv mode("CB_FAKE_LP_MODE", "record");
  auto result = print_test::print_job_document(backend, "zpl", bytes_of(document), PrintRequest{"Order 7", "P", 3});
  ASSERT_EQ(outcome(result), "ok");
  EXPECT_EQ(recorded_argv(), (std::vector<std::string>{"-s", "-t", "Order 7", "-d", "P", "-n", "3", "-o", "raw"}));
  EXPECT_EQ(read_file(dir / "stdin"), document);
  // The fake records the locale it was given. It has to be C because failures are told apart by
  // the English wording of lp's messages.
  EXPECT_EQ(read_file(dir / "env"), "C");
}

TEST_F(FakeToolsTest, PdfJobWithOneCopyAndNoPrinterRunsLpWithTitleOnly) {
  ScopedEnv mode("CB_FAKE_LP_MODE", "record");
  auto result = print_test::print_job_document(backend, "pdf", bytes_of("%PDF-1.7 body"),
                                               PrintRequest{"Order 8", std::nullopt, 1});
  ASSERT_EQ(outcome(result), "ok");
  // One copy needs no -n, a missing printer no -d, and a PDF no "-o raw", so lp is left to process
  // the document as usual.
  EXPECT_EQ(recorded_argv(), (std::vector<std::string>{"-s", "-t", "Order 8"}));
  EXPECT_EQ(read_file(dir / "stdin"), "%PDF-1.7 body");
}

TEST_F(FakeToolsTest, FormatsSelectTheOperationCaseSensitively) {
  enum class Expect { Document, Raw, Unsupported };
  struct Case {
    std::string format;
    Expect expect;
  };
  // Formats match as whole strings: another case, a trailing space or a trailing NUL makes them
  // unknown. The NUL row gives its length, 4, because a std::string built from the literal alone
  // would end at the NUL and equal "pdf".
  const std::vector<Case> cases = {
      {"pdf", Expect::Document},
      {"zpl", Expect::Raw},
      {"epl", Expect::Raw},
      {"raw", Expect::Raw},
      {"PDF", Expect::Unsupported},
      {"ZPL", Expect::Unsupported},
      {"Pdf", Expect::Unsupported},
      {"", Expect::Unsupported},
      {"docx", Expect::Unsupported},
      {"pdf ", Expect::Unsupported},
      {std::string("pdf\0", 4), Expect::Unsupported},
  };
  ScopedEnv mode("CB_FAKE_LP_MODE", "record");
  for (const auto& c : cases) {
    SCOPED_TRACE("format \"" + c.format + "\"");
    // Without this, the recording of an earlier case would make lp_ran() true for an unsupported
    // format, or pass for this case's arguments.
    std::filesystem::remove(dir / "argv");
    auto result =
        print_test::print_job_document(backend, c.format, bytes_of("doc"), PrintRequest{"F", std::nullopt, 1});
    if (c.expect == Expect::Unsupported) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), PrintError{PrintError::UnsupportedFormat{c.format}});
      EXPECT_EQ(agent_core::display_text(result.error()), "unsupported job format: " + c.format);
      EXPECT_FALSE(lp_ran()) << "lp must not start for an unsupported format";
    } else {
      ASSERT_EQ(outcome(result), "ok");
      auto argv = recorded_argv();
      ASSERT_FALSE(argv.empty());
      // With title "F" and no printer, the last argument is "F" for a document and "raw" for a raw
      // job, so looking at the last one is enough to tell the two operations apart.
      EXPECT_EQ(argv.back() == "raw", c.expect == Expect::Raw);
    }
  }
}

TEST_F(FakeToolsTest, EmptyDocumentIsWrittenAsZeroBytes) {
  {
    ScopedEnv mode("CB_FAKE_LP_MODE", "record");
    auto result = print_test::print_job_document(backend, "raw", {}, PrintRequest{"E", "P", 1});
    ASSERT_EQ(outcome(result), "ok");
    // Checked apart from the content, so that lp having run with empty input is not confused with
    // lp never having written its recording.
    EXPECT_TRUE(std::filesystem::exists(dir / "stdin"));
    EXPECT_EQ(read_file(dir / "stdin"), "");
  }
  // With nothing to write there can be no write error, so a failing lp must be reported by its
  // exit status with its empty stderr, not as a failure while reading input.
  ScopedEnv mode("CB_FAKE_LP_MODE", "fail-silent");
  EXPECT_EQ(outcome(backend.print_raw({}, PrintRequest{"E", "P", 1})), "lp failed: ");
}

// ---- lp: outcomes -----------------------------------------------------------

TEST_F(FakeToolsTest, LpOutcomesFollowExitStatusStderrAndWriteError) {
  // Larger than any pipe buffer, so a child that closes its input early
  // really cuts the write short.
  const std::vector<std::uint8_t> big(2 * 1024 * 1024, 'Z');
  // Six bytes fit into a pipe at once, so writing them does not have to wait for the child to
  // read.
  const std::vector<std::uint8_t> small = bytes_of("^XA^XZ");
  struct Case {
    const char* why;
    const char* mode;
    const char* stderr_text;
    const char* exit_code;
    std::optional<std::string> printer;
    // A pointer, so the rows share the two buffers above instead of each holding a copy of 2 MiB.
    const std::vector<std::uint8_t>* document;
    std::string expected;
  };
  // The exit status decides first. With exit 0, stderr is ignored, but a cut input still makes the
  // job a failure. With any other end, stderr text wins: "does not exist" or "unknown destination"
  // means the printer was not found, other text is quoted after trimming. With empty stderr a
  // write error is named if there was one. The doubled backslashes reach the fake as octal
  // escapes: 0342 0200 0203 are the bytes E2 80 83, an EM SPACE, and 0377 is the byte FF.
  const std::vector<Case> cases = {
      {"exit 0 after cutting the input", "cut-input", "", "", "P", &big,
       "lp exited ok but its input was cut short: Broken pipe"},
      {"exit 1, empty stderr, input cut", "cut-fail", "", "", "P", &big, "lp failed while reading input: Broken pipe"},
      {"exit 1, empty stderr, all written", "fail-silent", "", "", "P", &small, "lp failed: "},
      {"killed by a signal counts as failure", "killed", "", "", "P", &small, "lp failed: "},
      {"does not exist: printer not found with the name", "stderr",
       "lp: Error - The printer or class does not exist.\n", "1", "Zebra", &small, "printer not found: Zebra"},
      {"unknown destination without a printer: empty name", "stderr", "lp: unknown destination\n", "1", std::nullopt,
       &small, "printer not found: "},
      {"substring test is case-sensitive", "stderr", "lp: Printer Does Not Exist\n", "1", "P", &small,
       "lp failed: lp: Printer Does Not Exist"},
      {"stderr trimmed of Unicode white space", "stderr", "\\n\\t lp: busy \\0342\\0200\\0203\\n", "2", "P", &small,
       "lp failed: lp: busy"},
      {"invalid UTF-8 in stderr becomes U+FFFD", "stderr", "lp: bad \\0377 byte", "1", "P", &small,
       "lp failed: lp: bad \xEF\xBF\xBD byte"},
      {"complaints on stderr with exit 0 are success", "stderr", "lp: does not exist", "0", "P", &small, "ok"},
      {"a child flooding stderr before reading still succeeds", "chatty", "", "", "P", &big, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ScopedEnv mode("CB_FAKE_LP_MODE", c.mode);
    ScopedEnv err("CB_FAKE_LP_STDERR", std::string(c.stderr_text));
    ScopedEnv code("CB_FAKE_LP_EXIT", std::string(c.exit_code));
    // Calls print_raw directly, since the job format plays no part in how the outcome is judged.
    auto result = backend.print_raw(*c.document, PrintRequest{"Outcome", c.printer, 1});
    EXPECT_EQ(outcome(result), c.expected);
  }
}

TEST_F(FakeToolsTest, NotFoundIsAPrinterNotFoundKind) {
  ScopedEnv mode("CB_FAKE_LP_MODE", "stderr");
  ScopedEnv err("CB_FAKE_LP_STDERR", std::string("lp: Error - The printer or class does not exist."));
  auto result = backend.print_document(bytes_of("%PDF"), PrintRequest{"N", "Office", 1});
  ASSERT_FALSE(result);
  // Compares the error value and not its text, so an Other error that happened to carry the same
  // words would fail here.
  EXPECT_EQ(result.error(), PrintError{PrintError::PrinterNotFound{"Office"}});
}

TEST_F(FakeToolsTest, FailuresWhileTheSchedulerIsUnreachableAreTheSpoolerNotTheJob) {
  // Both files exist for the whole test; each case decides through the environment whether the
  // fake lpstat is pointed at them.
  write_file(dir / "p_listing", "printer Zebra is idle.  enabled since today\n");
  write_file(dir / "default", "system default destination: Zebra\n");
  const std::string down = "print system unavailable: the CUPS scheduler is not running";
  const std::string restarting = "print system unavailable: the CUPS scheduler was restarting";
  struct Case {
    const char* why;
    const char* scheduler;  // what lpstat -r says
    const char* lp_stderr;
    std::optional<std::string> printer;
    bool queue_listed;    // lpstat -p shows Zebra now
    bool default_listed;  // lpstat -d names Zebra now
    std::string expected;
  };
  const char* not_exist = "lp: Error - The printer or class does not exist.";
  const char* no_default = "lp: Error - No default destination.";
  // Only a failed lookup, of a queue or of the default, is questioned further. If the scheduler is
  // down, that is the error. If it runs and the queue or default is there now, it must have been
  // restarting. If it runs and they are still absent, lp's own verdict stands. Names are compared
  // whole: Zebra in the listing does not vouch for Zebr. An unreadable scheduler answer leaves the
  // verdict as it was, even with the queue listed.
  const std::vector<Case> cases = {
      {"named queue while the scheduler is down", "scheduler is not running", not_exist, "Zebra", false, false, down},
      {"no default while the scheduler is down", "scheduler is not running", no_default, std::nullopt, false, false,
       down},
      // Not retried: lp may have handed the job over before the scheduler
      // stopped, and a second try would print it twice.
      {"a failure after the hand-over while the scheduler is down", "scheduler is not running", "lp: Error - boom",
       "Zebra", false, false, "lp failed: lp: Error - boom"},
      {"queue exists again: the scheduler came back meanwhile", "scheduler is running", not_exist, "Zebra", true, false,
       restarting},
      {"default exists again: the scheduler came back meanwhile", "scheduler is running", no_default, std::nullopt,
       false, true, restarting},
      {"queue really missing on a running scheduler", "scheduler is running", not_exist, "Zebra", false, false,
       "printer not found: Zebra"},
      {"another queue listed does not count", "scheduler is running", not_exist, "Zebr", true, false,
       "printer not found: Zebr"},
      {"no default on a running scheduler", "scheduler is running", no_default, std::nullopt, false, false,
       std::string("lp failed: ") + no_default},
      {"ordinary failure on a running scheduler", "scheduler is running", "lp: Error - boom", "Zebra", true, true,
       "lp failed: lp: Error - boom"},
      {"lpstat -r saying something else changes nothing", "lpstat: odd", not_exist, "Zebra", true, false,
       "printer not found: Zebra"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ScopedEnv mode("CB_FAKE_LP_MODE", "stderr");
    ScopedEnv err("CB_FAKE_LP_STDERR", std::string(c.lp_stderr));
    ScopedEnv scheduler("CB_FAKE_LPSTAT_R_TEXT", std::string(c.scheduler));
    ScopedEnv listing("CB_FAKE_LPSTAT_P_FILE",
                      c.queue_listed ? std::optional<std::string>((dir / "p_listing").string()) : std::nullopt);
    ScopedEnv default_file("CB_FAKE_LPSTAT_D_FILE",
                           c.default_listed ? std::optional<std::string>((dir / "default").string()) : std::nullopt);
    auto result = backend.print_raw(bytes_of("^XA^XZ"), PrintRequest{"Down", c.printer, 1});
    EXPECT_EQ(outcome(result), c.expected);
    if (!result) {
      // Both the "not running" and the "was restarting" text begin with "print system", so the
      // prefix of the expected text tells which kind of error the predicate has to recognise.
      EXPECT_EQ(agent_core::is_print_system_unavailable(result.error()), c.expected.starts_with("print system"));
    }
  }
}

TEST_F(FakeToolsTest, SuccessNeverAsksTheScheduler) {
  ScopedEnv mode("CB_FAKE_LP_MODE", "record");
  ScopedEnv scheduler("CB_FAKE_LPSTAT_R_TEXT", std::string("scheduler is not running"));
  // The fake lpstat logs its runs here, so the missing file at the end shows that none was
  // started. The scheduler is set to "not running" to show that a job lp accepted is not doubted
  // afterwards.
  ScopedEnv log("CB_FAKE_LPSTAT_LOG", (dir / "lpstat.log").string());
  EXPECT_EQ(outcome(backend.print_raw(bytes_of("x"), PrintRequest{"Ok", "P", 1})), "ok");
  EXPECT_FALSE(std::filesystem::exists(dir / "lpstat.log"));
}

// The descriptors `ls -l /proc/self/fd` printed: number -> target, without the
// directory ls itself reads.
std::map<int, std::string> listed_descriptors(const std::string& listing) {
  std::map<int, std::string> fds;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    const auto arrow = line.find(" -> ");
    // Skips lines that describe no link, such as the "total" line ls prints first.
    if (arrow == std::string::npos) continue;
    // The number is the word just before the arrow. In "... 00:00 3 -> /dev/null", arrow is the
    // position of the space after the 3, the search backwards finds the space before it, and the
    // text between them is "3".
    const auto space = line.rfind(' ', arrow - 1);
    const std::string target = line.substr(arrow + 4);
    // While listing, ls holds the directory itself open, which shows up as a link to
    // /proc/<pid>/fd and does not come from the parent.
    if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;
    fds[std::stoi(line.substr(space + 1, arrow - space - 1))] = target;
  }
  return fds;
}

TEST_F(FakeToolsTest, LpGetsOnlyItsStandardStreams) {
  // Descriptors this process holds without close-on-exec, as a library or an
  // inherited socket might: none of them may reach lp.
  const int stray_file = ::open("/dev/null", O_RDONLY);
  int stray_pipe[2];
  ASSERT_EQ(::pipe(stray_pipe), 0);
  ASSERT_GE(stray_file, 0);

  ScopedEnv mode("CB_FAKE_LP_MODE", "fds");
  ScopedEnv fds_file("CB_FAKE_LP_FDS", (dir / "fds").string());
  // The stray descriptors have to be open while lp is started. The result is checked after they
  // are closed, so a failed assertion there does not leave them open for later tests.
  auto result = backend.print_raw(bytes_of("^XA^XZ"), PrintRequest{"Fds", "P", 1});
  ::close(stray_file);
  ::close(stray_pipe[0]);
  ::close(stray_pipe[1]);
  ASSERT_EQ(outcome(result), "ok");

  // 1 is the listing file itself (the fake's redirect); lp's stdout is the
  // null device.
  const auto fds = listed_descriptors(read_file(dir / "fds"));
  // The count rules out strays, and the lookups below rule out three descriptors with other
  // numbers. Input and stderr are pipes because the backend feeds the document through one and
  // collects complaints from the other.
  ASSERT_EQ(fds.size(), 3u) << read_file(dir / "fds");
  EXPECT_TRUE(fds.at(0).starts_with("pipe:")) << fds.at(0);
  EXPECT_EQ(fds.at(1), (dir / "fds").string());
  EXPECT_TRUE(fds.at(2).starts_with("pipe:")) << fds.at(2);
}

TEST(LpMissingTest, LpNotOnPathCannotRun) {
  test_support::TempDir empty;
  // PATH holds nothing but an empty directory, so starting lp fails with ENOENT before any job
  // exists. That must come out as an Other error, not as a missing printer.
  ScopedEnv path("PATH", empty.path().string());
  auto result = print_test::SyncCups{}.print_raw(bytes_of("x"), PrintRequest{"M", "P", 1});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), PrintError{PrintError::Other{"could not run lp: No such file or directory"}});
}

TEST(PrintErrorTest, EachKindHasItsDisplayText) {
  struct Case {
    PrintError error;
    std::string text;
  };
  // Other is shown without a prefix, so whoever creates one has to supply the complete sentence.
  // An empty printer name still keeps the colon and the space after it.
  const std::vector<Case> cases = {
      {{PrintError::PrinterNotFound{"Zebra"}}, "printer not found: Zebra"},
      {{PrintError::PrinterNotFound{""}}, "printer not found: "},
      {{PrintError::NoPrinter{}}, "no printer available"},
      {{PrintError::UnsupportedFormat{"docx"}}, "unsupported job format: docx"},
      {{PrintError::InvalidDocument{"empty body"}}, "invalid document: empty body"},
      {{PrintError::Other{"lp failed: boom"}}, "lp failed: boom"},
      {{PrintError::PrintSystemUnavailable{"the CUPS scheduler is not running"}},
       "print system unavailable: the CUPS scheduler is not running"},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_core::display_text(c.error), c.text);
}

// ---- lpstat -----------------------------------------------------------------

TEST(DefaultDestinationTest, SecondColonFieldTrimmed) {
  struct Case {
    std::string output;
    std::optional<std::string> expected;
  };
  // The name is what lies between the first colon and the second, or the end, with white space
  // trimmed: "a:b:c" gives "b". No colon, or nothing but white space after it, means there is no
  // default.
  const std::vector<Case> cases = {
      {"system default destination: Office_Laser\n", "Office_Laser"},
      {"system default destination:   Office_Laser  \t\n", "Office_Laser"},
      {"no system default destination\n", std::nullopt},
      {"", std::nullopt},
      {"system default destination:   \n", std::nullopt},
      {"a:b:c", "b"},
      {"a:b", "b"},
      {"x: Zebra\xE2\x80\x83\n", "Zebra"},  // EM SPACE is white space too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(agent_core::default_destination(c.output), c.expected);
  }
}

TEST(PrinterListTest, PrinterLinesAreRecognisedAndOthersSkipped) {
  using List = std::vector<PrinterInfo>;
  struct Case {
    const char* why;
    std::string output;
    std::optional<std::string> default_name;
    List expected;
  };
  // A line counts if its first word is exactly "printer" and a second word follows, which is the
  // name; the rest is ignored. The indented "reason unknown" line is therefore dropped while an
  // indented printer line is kept. A carriage return is white space, so "Two\r" still equals the
  // default "Two". Order follows the output, and the default merely sets a flag: it is neither
  // moved to the front nor added when it is not listed.
  const std::vector<Case> cases = {
      {"two printers, default first",
       "printer Office_Laser is idle.  enabled since Mon\nprinter Zebra_Label disabled since Tue -\n"
       "\treason unknown\n",
       "Office_Laser",
       {{"Office_Laser", std::nullopt, true}, {"Zebra_Label", std::nullopt, false}}},
      {"default second keeps the order",
       "printer A is idle.\nprinter B is idle.\n",
       "B",
       {{"A", std::nullopt, false}, {"B", std::nullopt, true}}},
      {"leading tabs and spaces",
       "\t printer Tabbed is idle.\n  printer Spaced now printing\n",
       std::nullopt,
       {{"Tabbed", std::nullopt, false}, {"Spaced", std::nullopt, false}}},
      {"a lone word printer is skipped",
       "printer\nprinter   \nprinter Real x\n",
       std::nullopt,
       {{"Real", std::nullopt, false}}},
      {"CRLF line ends",
       "printer One is idle.\r\nprinter Two\r\n",
       "Two",
       {{"One", std::nullopt, false}, {"Two", std::nullopt, true}}},
      {"last line without a line feed counts", "printer Last", std::nullopt, {{"Last", std::nullopt, false}}},
      {"German output lists nothing", "Drucker Office ist im Leerlauf.\n", std::nullopt, {}},
      {"first word is case-sensitive", "Printer Office is idle.\nPRINTER X\n", std::nullopt, {}},
      {"empty output", "", "Office", {}},
      {"default not listed marks nothing", "printer A is idle.\n", "Z", {{"A", std::nullopt, false}}},
      {"default compared byte for byte", "printer office is idle.\n", "Office", {{"office", std::nullopt, false}}},
      {"words split at Unicode spaces",
       "printer\xC2\xA0Nbsp\xE2\x80\x83idle\n",
       std::nullopt,
       {{"Nbsp", std::nullopt, false}}},
      {"invalid UTF-8 replaced in the name",
       "printer Bad\xFFName is idle.\n",
       std::nullopt,
       {{"Bad\xEF\xBF\xBDName", std::nullopt, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(agent_core::parse_printer_list(c.output, c.default_name), c.expected);
  }
}

// The lpstat counterpart of the lp fixture: the fake answers -p and -d from two files that a test
// writes, and logs its runs. The files do not exist until a test creates them.
class FakeLpstatTest : public testing::Test {
 protected:
  FakeLpstatTest()
      : path("PATH", test_support::fake_bin_dir().string() + ":" + std::getenv("PATH")),
        p_file("CB_FAKE_LPSTAT_P_FILE", (dir / "p").string()),
        d_file("CB_FAKE_LPSTAT_D_FILE", (dir / "d").string()),
        log("CB_FAKE_LPSTAT_LOG", (dir / "log").string()) {}

  // First for the same reason as in the lp fixture: the paths below are built from it during
  // construction.
  test_support::TempDir dir;
  ScopedEnv path;
  ScopedEnv p_file;
  ScopedEnv d_file;
  ScopedEnv log;
};

TEST_F(FakeLpstatTest, ListsThroughLpstatPThenDInTheCLocale) {
  write_file(dir / "p", "\tprinter Office_Laser is idle.\r\nprinter\r\nprinter Zebra_Label is idle.\r\n");
  write_file(dir / "d", "system default destination:   Zebra_Label  \n");
  const std::vector<PrinterInfo> expected{{"Office_Laser", std::nullopt, false}, {"Zebra_Label", std::nullopt, true}};
  auto printers = print_test::SyncCups{}.list_printers();
  ASSERT_TRUE(printers);
  EXPECT_EQ(*printers, expected);
  // One line per run, with the option and the locale. The exact match also shows that a listing
  // that succeeds does not ask for the scheduler's state with -r.
  EXPECT_EQ(read_file(dir / "log"), "-p C\n-d C\n");
}

TEST_F(FakeLpstatTest, FailingRunsReduceTheResultInsteadOfFailing) {
  write_file(dir / "p", "printer A is idle.\n");
  write_file(dir / "d", "system default destination: A\n");
  {
    // Losing the default costs just the mark: the printer is still listed, with its flag false.
    ScopedEnv fail("CB_FAKE_LPSTAT_D_EXIT", std::string("1"));
    EXPECT_EQ(agent_core::list_printers(), (std::vector<PrinterInfo>{{"A", std::nullopt, false}}));
  }
  {
    // Without the -p listing there is nothing to mark, so a default that is still known adds no
    // printer of its own.
    ScopedEnv fail("CB_FAKE_LPSTAT_P_EXIT", std::string("1"));
    EXPECT_EQ(agent_core::list_printers(), std::vector<PrinterInfo>{});
  }
  // The failing exit codes were confined to the blocks above, so this run succeeds and returns the
  // output untrimmed, line feed included.
  EXPECT_EQ(agent_core::run_lpstat("-p"), "printer A is idle.\n");
  ScopedEnv fail("CB_FAKE_LPSTAT_P_EXIT", std::string("1"));
  EXPECT_EQ(agent_core::run_lpstat("-p"), std::nullopt);
}

TEST_F(FakeLpstatTest, ListingFromAStoppedSchedulerIsAFailedEnumeration) {
  // Stays in force to the end of the test, while the scheduler's answer is overridden only in the
  // block below. The two halves thus differ in nothing but the scheduler's state.
  ScopedEnv fail("CB_FAKE_LPSTAT_P_EXIT", std::string("1"));
  {
    ScopedEnv scheduler("CB_FAKE_LPSTAT_R_TEXT", std::string("scheduler is not running"));
    auto printers = print_test::SyncCups{}.list_printers();
    ASSERT_FALSE(printers);
    EXPECT_EQ(agent_core::display_text(printers.error()),
              "print system unavailable: the CUPS scheduler is not running");
  }
  // A running scheduler whose listing fails has no printers (none added).
  auto printers = print_test::SyncCups{}.list_printers();
  ASSERT_TRUE(printers);
  EXPECT_TRUE(printers->empty());
}

TEST(SchedulerStateTest, LpstatRAnswersAreRead) {
  using agent_core::SchedulerState;
  EXPECT_EQ(agent_core::parse_scheduler_state("scheduler is running\n"), SchedulerState::Running);
  EXPECT_EQ(agent_core::parse_scheduler_state("scheduler is not running\n"), SchedulerState::NotRunning);
  // Text that is neither of the two English answers gives Unknown, not NotRunning, so an
  // unexpected reply is never taken as proof that the scheduler is down.
  EXPECT_EQ(agent_core::parse_scheduler_state("Zeitplandienst läuft nicht\n"), SchedulerState::Unknown);
  EXPECT_EQ(agent_core::parse_scheduler_state(""), SchedulerState::Unknown);
}

TEST(LpstatMissingTest, MissingLpstatListsNothing) {
  test_support::TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  // No output at all is nullopt, which a caller can tell from a run that succeeded and printed
  // nothing.
  EXPECT_EQ(agent_core::run_lpstat("-p"), std::nullopt);
  // The scheduler's state cannot be asked either when lpstat is missing, so nothing says it is
  // stopped and the result is an empty list rather than the error a stopped scheduler gives.
  auto printers = print_test::SyncCups{}.list_printers();
  ASSERT_TRUE(printers);
  EXPECT_TRUE(printers->empty());
}

}  // namespace
