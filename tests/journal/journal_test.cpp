// The job journal on its own: what survives a restart, what a damaged file
// keeps, the limit of 256, removal with the store, and a directory the agent
// cannot write. Assertions are on what a later start reads back from disk.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/jobs/journal.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using agent_core::JobJournal;
using agent_core::JobOutcome;
using agent_core::JournalEntry;
using agent_core::StoreIdentity;

const StoreIdentity store_a{"https://api.example.test", "a-shop.myshopify.com", "dev-a"};
const StoreIdentity store_b{"https://api.example.test", "b-shop.myshopify.com", "dev-b"};

const JobOutcome printed{};
const JobOutcome not_found{std::string("printer not found: Ghost"), std::string("printer_not_found"), true};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

fs::path file_of(const fs::path& dir, const StoreIdentity& s) { return dir / agent_core::journal_file_name(s); }

// The journal as the next start of the agent reads it. Every test drops its
// own references first, so this really reads the file.
agent_core::JournalContents on_disk(const fs::path& dir, const StoreIdentity& s) {
  return agent_core::parse_journal(read_file(file_of(dir, s)));
}

std::vector<std::string> ids_of(const std::vector<JournalEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

TEST(JobJournal, OutcomesAndAcknowledgementsSurviveAReopen) {
  test_support::TempDir dir;
  {
    auto j = JobJournal::open(dir.path(), store_a);
    ASSERT_TRUE(j->persistent());
    j->record("j1", printed);
    j->record("j2", not_found);
    j->record("j3", JobOutcome{std::string("lp failed: \xff\x01 odd bytes"), std::string("print_failed"), true});
    j->mark_acknowledged("j1");
    j->mark_acknowledged("j3");
  }
  auto j = JobJournal::open(dir.path(), store_a);
  EXPECT_EQ(j->find("j1"), printed);
  EXPECT_EQ(j->find("j2"), not_found);
  EXPECT_EQ(j->find("j3")->error, std::string("lp failed: \xff\x01 odd bytes"));
  EXPECT_EQ(j->find("j4"), std::nullopt);
  // Only j2 never got its acknowledgement out.
  const auto pending = j->unacknowledged();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0], (JournalEntry{"j2", not_found, false}));
}

struct DamageCase {
  const char* name;
  // Turns the bytes of a journal holding j1, j2, j3 into the damaged file.
  std::function<std::string(const std::string& full, std::size_t third_record_at)> damage;
  std::vector<std::string> kept;
};

TEST(JobJournal, DamagedFilesKeepEveryRecordBeforeTheDamage) {
  const std::vector<DamageCase> cases = {
      {"torn last record: only its length field", [](auto& f, auto at) { return f.substr(0, at + 3); }, {"j1", "j2"}},
      {"torn last record: header without payload", [](auto& f, auto at) { return f.substr(0, at + 8); }, {"j1", "j2"}},
      {"torn last record: one byte short", [](auto& f, auto) { return f.substr(0, f.size() - 1); }, {"j1", "j2"}},
      {"last record's payload flipped",
       [](auto& f, auto) {
         std::string d = f;
         d[d.size() - 2] ^= 0x20;
         return d;
       },
       {"j1", "j2"}},
      {"zeros after the last record (a file extended but not written)",
       [](auto& f, auto) { return f + std::string(4096, '\0'); },
       {"j1", "j2", "j3"}},
      {"middle record damaged: the rest counts as tail",
       [](auto& f, auto at) {
         std::string d = f;
         d[at - 3] ^= 0x01;  // inside j2's payload
         return d;
       },
       {"j1"}},
      {"zero-length file", [](auto&, auto) { return std::string(); }, {}},
      {"not a journal at all", [](auto&, auto) { return std::string("{\"jobs\":[]}\n"); }, {}},
      {"magic only", [](auto& f, auto) { return f.substr(0, 8); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    std::size_t third_at = 0;
    {
      auto j = JobJournal::open(dir.path(), store_a);
      j->record("j1", printed);
      j->record("j2", not_found);
      third_at = static_cast<std::size_t>(fs::file_size(file_of(dir.path(), store_a)));
      j->record("j3", printed);
    }
    const std::string full = read_file(file_of(dir.path(), store_a));
    write_file(file_of(dir.path(), store_a), c.damage(full, third_at));

    {
      auto j = JobJournal::open(dir.path(), store_a);
      EXPECT_TRUE(j->persistent());
      std::vector<std::string> found;
      for (const char* id : {"j1", "j2", "j3"}) {
        if (j->find(id)) found.push_back(id);
      }
      EXPECT_EQ(found, c.kept);
      // New records land after the good ones and are read back.
      j->record("after", printed);
    }
    auto kept = c.kept;
    kept.push_back("after");
    EXPECT_EQ(ids_of(on_disk(dir.path(), store_a).entries), kept);
  }
}

TEST(JobJournal, TheOutcomeAfter256OthersEvictsTheOldest) {
  test_support::TempDir dir;
  {
    auto j = JobJournal::open(dir.path(), store_a);
    for (int i = 0; i < 256; ++i) j->record("o" + std::to_string(i), printed);
    EXPECT_TRUE(j->find("o0"));
    j->record("o256", not_found);
    EXPECT_FALSE(j->find("o0"));
    EXPECT_TRUE(j->find("o1"));
    EXPECT_EQ(j->find("o256"), not_found);
  }
  const auto read = on_disk(dir.path(), store_a);
  ASSERT_EQ(read.entries.size(), 256u);
  EXPECT_EQ(read.entries.front().id, "o1");
  EXPECT_EQ(read.entries.back().id, "o256");
  auto j = JobJournal::open(dir.path(), store_a);
  EXPECT_FALSE(j->find("o0"));
  EXPECT_EQ(j->unacknowledged().size(), 256u);
}

// A journal that ran long: every outcome ever recorded, most acknowledged.
std::vector<JournalEntry> long_history(int jobs) {
  std::vector<JournalEntry> out;
  for (int i = 0; i < jobs; ++i) {
    out.push_back(JournalEntry{"c" + std::to_string(i), i % 7 == 0 ? not_found : printed, i % 10 != 3});
  }
  return out;
}

TEST(JobJournal, GrowthIsCompactedAndKeepsTheLast256WithTheirMarks) {
  test_support::TempDir dir;
  // Written as the appends of 5,000 jobs would leave it (one sync per
  // record would make this test slow, not better).
  write_file(file_of(dir.path(), store_a), agent_core::encode_journal(store_a, long_history(5000)));
  const auto grown = fs::file_size(file_of(dir.path(), store_a));
  {
    auto j = JobJournal::open(dir.path(), store_a);
    EXPECT_TRUE(j->needs_compaction());
    j->compact_if_needed();
    EXPECT_FALSE(j->needs_compaction());
    // Appends go on into the new file.
    j->record("c5000", printed);
  }
  EXPECT_LT(fs::file_size(file_of(dir.path(), store_a)) * 10, grown);
  EXPECT_FALSE(fs::exists(file_of(dir.path(), store_a).string() + ".tmp"));
  const auto read = on_disk(dir.path(), store_a);
  ASSERT_EQ(read.entries.size(), 256u);
  EXPECT_EQ(read.entries.front().id, "c4745");
  EXPECT_EQ(read.entries.back().id, "c5000");
  EXPECT_FALSE(read.entries.back().acknowledged);
  for (std::size_t k = 0; k + 1 < read.entries.size(); ++k) {
    const auto& e = read.entries[k];
    const int i = std::stoi(e.id.substr(1));
    EXPECT_EQ(e.acknowledged, i % 10 != 3) << e.id;
    EXPECT_EQ(e.outcome, i % 7 == 0 ? not_found : printed) << e.id;
  }
}

TEST(JobJournal, AJournalThatNeverGrowsFarIsNotRewritten) {
  test_support::TempDir dir;
  auto j = JobJournal::open(dir.path(), store_a);
  for (int i = 0; i < 300; ++i) {
    j->record("n" + std::to_string(i), printed);
    j->mark_acknowledged("n" + std::to_string(i));
  }
  EXPECT_FALSE(j->needs_compaction());
}

TEST(JobJournal, FileIsPrivateAndNamedWithoutOutsideText) {
  test_support::TempDir home;
  const fs::path dir = home / "state" / "journal";
  const StoreIdentity odd{"https://api.example.test/../../etc", "../../x.myshopify.com", "dev/../../passwd"};
  {
    auto j = JobJournal::open(dir, odd);
    ASSERT_TRUE(j->persistent());
    j->record("j1", printed);
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], agent_core::journal_file_name(odd));
  EXPECT_EQ(names[0].size(), 16u + 8u);
  EXPECT_EQ(names[0].find_first_not_of("0123456789abcdef"), 16u);
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(home / "state").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / names[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Stores that differ in any part of their identity have their own file.
  EXPECT_NE(agent_core::journal_file_name(store_a), agent_core::journal_file_name(store_b));
  EXPECT_NE(agent_core::journal_file_name({"ab", "c", "d"}), agent_core::journal_file_name({"a", "bc", "d"}));
}

TEST(JobJournal, RecordsAreInTheFileAtOnceAndSyncedWhenAsked) {
  test_support::TempDir dir;
  auto j = JobJournal::open(dir.path(), store_a);
  std::vector<std::pair<std::string, JobJournal::Stage>> seen;
  j->set_durable_observer([&](const std::string& id, JobJournal::Stage stage) { seen.emplace_back(id, stage); });
  j->record("s1", printed);
  j->record("s2", not_found);
  // Readable by a restarted agent before any sync.
  EXPECT_EQ(ids_of(on_disk(dir.path(), store_a).entries), (std::vector<std::string>{"s1", "s2"}));
  j->sync();
  j->sync();  // nothing new: no second report
  using S = JobJournal::Stage;
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, S>>{
                      {"s1", S::Written}, {"s2", S::Written}, {"s1", S::Synced}, {"s2", S::Synced}}));
  j->set_durable_observer(nullptr);

  // A journal kept in memory has nothing to sync.
  JobJournal memory;
  memory.record("m1", printed);
  memory.sync();
  EXPECT_EQ(memory.find("m1"), printed);
}

TEST(JobJournal, EachStoreSeesOnlyItsOwnJobs) {
  test_support::TempDir dir;
  auto a = JobJournal::open(dir.path(), store_a);
  auto b = JobJournal::open(dir.path(), store_b);
  a->record("same-id", not_found);
  EXPECT_FALSE(b->find("same-id"));
  // A second worker of the same store shares the first one's memory.
  EXPECT_EQ(JobJournal::open(dir.path(), store_a), a);
  EXPECT_EQ(JobJournal::open(dir.path(), store_a)->find("same-id"), not_found);
}

TEST(JobJournal, UnpairingRemovesTheFileForGood) {
  test_support::TempDir dir;
  auto j = JobJournal::open(dir.path(), store_a);
  j->record("j1", printed);
  auto other = JobJournal::open(dir.path(), store_b);
  other->record("b1", printed);

  agent_core::remove_journal(dir.path(), store_a);
  EXPECT_FALSE(fs::exists(file_of(dir.path(), store_a)));
  EXPECT_TRUE(fs::exists(file_of(dir.path(), store_b)));
  // The worker still finishing its batch goes on, and its growth never
  // brings the file back.
  j->record("late", printed);
  EXPECT_TRUE(j->find("late"));
  EXPECT_FALSE(fs::exists(file_of(dir.path(), store_a)));

  // The same with a journal that is due for compaction when it is removed.
  write_file(file_of(dir.path(), store_a), agent_core::encode_journal(store_a, long_history(3000)));
  auto grown = JobJournal::open(dir.path(), store_a);
  ASSERT_TRUE(grown->needs_compaction());
  agent_core::remove_journal(dir.path(), store_a);
  grown->record("late", printed);
  grown->compact_if_needed();
  EXPECT_FALSE(fs::exists(file_of(dir.path(), store_a)));
  EXPECT_FALSE(fs::exists(file_of(dir.path(), store_a).string() + ".tmp"));
  // Paired again later: a fresh journal that remembers nothing of before.
  auto again = JobJournal::open(dir.path(), store_a);
  EXPECT_NE(again, j);
  EXPECT_FALSE(again->find("j1"));
  EXPECT_TRUE(again->persistent());
}

TEST(JobJournal, JournalsOfStoresNoLongerPairedArePrunedAndOtherFilesKept) {
  test_support::TempDir dir;
  { JobJournal::open(dir.path(), store_a)->record("a1", printed); }
  { JobJournal::open(dir.path(), store_b)->record("b1", printed); }
  write_file(dir / "notes.txt", "the merchant's own file");
  write_file(dir / "0123456789abcdef.journal.tmp", "left by a crash while compacting");

  agent_core::prune_journals(dir.path(), {store_b});
  EXPECT_FALSE(fs::exists(file_of(dir.path(), store_a)));
  EXPECT_FALSE(fs::exists(dir / "0123456789abcdef.journal.tmp"));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  EXPECT_EQ(ids_of(on_disk(dir.path(), store_b).entries), std::vector<std::string>{"b1"});
}

TEST(JobJournal, AFileOfAnotherStoreUnderTheSameNameIsLeftAlone) {
  test_support::TempDir dir;
  const std::string foreign = agent_core::encode_journal(store_b, {JournalEntry{"b1", printed, true}});
  write_file(file_of(dir.path(), store_a), foreign);
  auto j = JobJournal::open(dir.path(), store_a);
  EXPECT_FALSE(j->persistent());
  EXPECT_FALSE(j->find("b1"));
  j->record("a1", printed);
  EXPECT_TRUE(j->find("a1"));
  EXPECT_EQ(read_file(file_of(dir.path(), store_a)), foreign);
  agent_core::remove_journal(dir.path(), store_a);  // leaves the registry clean for other tests
}

// Runs `body` in a child process and returns its exit status; a failed
// EXPECT inside the child is reported through the status.
int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(JobJournal, ReadOnlyDirectoryKeepsTheMemoryInTheProcess) {
  test_support::TempDir home;
  const fs::path dir = home / "journal";
  fs::create_directories(dir);
  // As root every directory is writable; the child gives up root first.
  ::chown(home.path().c_str(), 65534, 65534);
  ::chown(dir.c_str(), 65534, 65534);
  ::chmod(dir.c_str(), 0500);
  const int status = in_child([&] {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 10;
    auto j = JobJournal::open(dir, store_a);
    if (j->persistent()) return 11;
    j->record("j1", not_found);
    if (j->find("j1") != not_found) return 12;
    j->mark_acknowledged("j1");
    if (!j->unacknowledged().empty()) return 13;
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST(JobJournal, FullDiskMidRunKeepsEarlierRecordsReadableAndGoesOnInMemory) {
  test_support::TempDir dir;
  const int status = in_child([&] {
    auto j = JobJournal::open(dir.path(), store_a);
    j->record("before", printed);
    if (!j->persistent()) return 10;
    // The file may not grow any more: every write fails as on a full disk.
    ::signal(SIGXFSZ, SIG_IGN);
    const auto size = static_cast<rlim_t>(fs::file_size(file_of(dir.path(), store_a)));
    rlimit limit{size + 5, size + 5};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 11;
    j->record("during", not_found);
    if (j->persistent()) return 12;
    if (j->find("during") != not_found || j->find("before") != printed) return 13;
    j->record("after", printed);
    return j->find("after") ? 0 : 14;
  });
  EXPECT_EQ(status, 0);
  // The half-written record was cut away again.
  const auto read = on_disk(dir.path(), store_a);
  EXPECT_EQ(read.valid_bytes, fs::file_size(file_of(dir.path(), store_a)));
  EXPECT_EQ(ids_of(read.entries), std::vector<std::string>{"before"});
}

TEST(JobJournal, KilledAtAnyInstantLeavesAReadablePrefix) {
  test_support::TempDir dir;
  std::mt19937 random(7);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto j = JobJournal::open(dir.path(), store_a);
      for (int i = 0;; ++i) {
        const std::string id = "r" + std::to_string(round) + "-" + std::to_string(i);
        j->record(id, i % 3 == 0 ? not_found : printed);
        j->mark_acknowledged(id);
        j->compact_if_needed();
      }
    }
    ::usleep(2000 + random() % 30000);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);

    const std::string bytes = read_file(file_of(dir.path(), store_a));
    const auto read = agent_core::parse_journal(bytes);
    if (!read.store) {
      // Killed while the file was being created (a slow start of the child
      // can take the whole pause): nothing was recorded yet, and the next
      // open writes the file anew.
      EXPECT_LT(bytes.size(), 512u);
      EXPECT_TRUE(read.entries.empty());
      continue;
    }
    EXPECT_LE(bytes.size() - read.valid_bytes, 4096u);  // at most a torn record
    ASSERT_LE(read.entries.size(), 256u);
    // What was read is an unbroken run of this round's ids (and the last
    // of earlier rounds before it).
    int expected_next = -1;
    for (const auto& e : read.entries) {
      const auto dash = e.id.find('-');
      const int r = std::stoi(e.id.substr(1, dash - 1));
      const int i = std::stoi(e.id.substr(dash + 1));
      if (r != round) continue;
      if (expected_next >= 0) {
        EXPECT_EQ(i, expected_next);
      }
      expected_next = i + 1;
      EXPECT_EQ(e.outcome, i % 3 == 0 ? not_found : printed);
    }
    // The next start opens it cleanly.
    EXPECT_TRUE(JobJournal::open(dir.path(), store_a)->persistent());
  }
}

}  // namespace
