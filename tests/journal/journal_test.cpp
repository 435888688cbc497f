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

#include <boost/crc.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/jobs/journal.hpp"
#include "core/runtime/runtime.hpp"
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

// Writes a file as the agent would have: private to the user.
void write_file(const fs::path& p, const std::string& bytes) {
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  ::chmod(p.c_str(), 0600);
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
  std::function<std::string(const std::string& full, std::size_t third_record_at, std::size_t second_record_at)> damage;
  std::vector<std::string> kept;
};

TEST(JobJournal, DamagedFilesKeepEveryRecordBeforeTheDamage) {
  const std::vector<DamageCase> cases = {
      {"torn last record: only its length field",
       [](auto& f, auto at, auto) { return f.substr(0, at + 3); },
       {"j1", "j2"}},
      {"torn last record: header without payload",
       [](auto& f, auto at, auto) { return f.substr(0, at + 8); },
       {"j1", "j2"}},
      {"torn last record: one byte short", [](auto& f, auto, auto) { return f.substr(0, f.size() - 1); }, {"j1", "j2"}},
      {"last record's payload flipped",
       [](auto& f, auto, auto) {
         std::string d = f;
         d[d.size() - 2] ^= 0x20;
         return d;
       },
       {"j1", "j2"}},
      {"zeros after the last record (a file extended but not written)",
       [](auto& f, auto, auto) { return f + std::string(4096, '\0'); },
       {"j1", "j2", "j3"}},
      {"middle record damaged: only that record is lost",
       [](auto& f, auto at, auto) {
         std::string d = f;
         d[at - 3] ^= 0x01;  // inside j2's payload
         return d;
       },
       {"j1", "j3"}},
      {"middle record's length field damaged",
       [](auto& f, auto, auto j2) {
         std::string d = f;
         d[j2 + 3] = '\x7f';
         return d;
       },
       {"j1", "j3"}},
      {"garbage inserted between two records",
       [](auto& f, auto at, auto) {
         return f.substr(0, at) + std::string("\x05\0\0\0garbage-bytes", 17) + f.substr(at);
       },
       {"j1", "j2", "j3"}},
      {"zero-length file", [](auto&, auto, auto) { return std::string(); }, {}},
      {"not a journal at all", [](auto&, auto, auto) { return std::string("{\"jobs\":[]}\n"); }, {}},
      {"magic only", [](auto& f, auto, auto) { return f.substr(0, 8); }, {}},
      {"store record damaged: the records after it are still this store's",
       [](auto& f, auto, auto) {
         std::string d = f;
         d[20] ^= 0x01;
         return d;
       },
       {"j1", "j2", "j3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    std::size_t third_at = 0;
    std::size_t second_at = 0;
    {
      auto j = JobJournal::open(dir.path(), store_a);
      j->record("j1", printed);
      second_at = static_cast<std::size_t>(fs::file_size(file_of(dir.path(), store_a)));
      j->record("j2", not_found);
      third_at = static_cast<std::size_t>(fs::file_size(file_of(dir.path(), store_a)));
      j->record("j3", printed);
    }
    const std::string full = read_file(file_of(dir.path(), store_a));
    write_file(file_of(dir.path(), store_a), c.damage(full, third_at, second_at));

    {
      auto j = JobJournal::open(dir.path(), store_a);
      EXPECT_TRUE(j->persistent());
      EXPECT_TRUE(j->health().ok) << j->health().text;
      // The damage is gone from the file: it was rewritten, not cut.
      EXPECT_EQ(on_disk(dir.path(), store_a).damaged_bytes, 0u);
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

TEST(JobJournal, The257thAcknowledgedJobEvictsTheOldestButUnacknowledgedOnesStay) {
  test_support::TempDir dir;
  {
    auto j = JobJournal::open(dir.path(), store_a);
    j->record("waiting", not_found);  // its acknowledgement never goes out
    for (int i = 0; i < 256; ++i) {
      j->record("o" + std::to_string(i), printed);
      j->mark_acknowledged("o" + std::to_string(i));
    }
    EXPECT_TRUE(j->find("o0"));
    j->record("o256", not_found);
    EXPECT_TRUE(j->find("o0"));  // o256 is not acknowledged yet
    j->mark_acknowledged("o256");
    EXPECT_FALSE(j->find("o0"));
    EXPECT_TRUE(j->find("o1"));
    EXPECT_EQ(j->find("waiting"), not_found);
  }
  const auto read = on_disk(dir.path(), store_a);
  ASSERT_EQ(read.entries.size(), 257u);
  EXPECT_EQ(read.entries.front().id, "waiting");
  EXPECT_EQ(read.entries[1].id, "o1");
  EXPECT_EQ(read.entries.back().id, "o256");
  auto j = JobJournal::open(dir.path(), store_a);
  EXPECT_FALSE(j->find("o0"));
  ASSERT_EQ(j->unacknowledged().size(), 1u);
  EXPECT_EQ(j->unacknowledged()[0].id, "waiting");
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
  EXPECT_LT(fs::file_size(file_of(dir.path(), store_a)) * 5, grown);
  EXPECT_FALSE(fs::exists(file_of(dir.path(), store_a).string() + ".tmp"));
  const auto read = on_disk(dir.path(), store_a);
  // The last 256 acknowledged jobs, and every job never acknowledged.
  std::size_t acknowledged = 0;
  for (const auto& e : read.entries) {
    const int i = std::stoi(e.id.substr(1));
    if (e.acknowledged) {
      ++acknowledged;
      EXPECT_GE(i, 5000 - 293) << e.id;
    }
    EXPECT_EQ(e.acknowledged, i % 10 != 3 && i != 5000) << e.id;
    if (i < 5000) {
      EXPECT_EQ(e.outcome, i % 7 == 0 ? not_found : printed) << e.id;
    }
  }
  EXPECT_EQ(acknowledged, 256u);
  EXPECT_EQ(read.entries.size(), 256u + 500u + 1u);
  EXPECT_EQ(read.entries.back().id, "c5000");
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
  std::sort(names.begin(), names.end());
  // The journal and its lock file, both named by the same hash.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], agent_core::journal_file_name(odd));
  EXPECT_EQ(names[0].size(), 32u + 8u);
  EXPECT_EQ(names[0].find_first_not_of("0123456789abcdef"), 32u);
  EXPECT_EQ(names[1], names[0].substr(0, 32) + ".lock");
  EXPECT_EQ(fs::status(dir / names[1]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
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
  EXPECT_FALSE(again->find("j1"));
  EXPECT_TRUE(again->persistent());
  again->record("new", printed);
  EXPECT_EQ(ids_of(on_disk(dir.path(), store_a).entries), std::vector<std::string>{"new"});
}

TEST(JobJournal, JournalsOfStoresNoLongerPairedArePrunedAndOtherFilesKept) {
  test_support::TempDir dir;
  { JobJournal::open(dir.path(), store_a)->record("a1", printed); }
  { JobJournal::open(dir.path(), store_b)->record("b1", printed); }
  write_file(dir / "notes.txt", "the merchant's own file");
  write_file(dir / "0123456789abcdef.journal.tmp", agent_core::encode_journal(store_a, std::vector<JournalEntry>{}));
  write_file(dir / "fedcba9876543210.journal", "not a journal: whose it is cannot be told");
  ::chmod((dir / "0123456789abcdef.journal.tmp").c_str(), 0600);
  ::chmod((dir / "fedcba9876543210.journal").c_str(), 0600);

  agent_core::prune_journals(dir.path(), {store_b});
  EXPECT_FALSE(fs::exists(file_of(dir.path(), store_a)));
  EXPECT_FALSE(fs::exists(dir / "0123456789abcdef.journal.tmp"));
  EXPECT_TRUE(fs::exists(dir / "fedcba9876543210.journal"));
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

TEST(JobJournal, AFailedWriteIsRetriedFromTheMemoryOnceTheDiskHasRoomAgain) {
  test_support::TempDir dir;
  const int status = in_child([&] {
    auto j = JobJournal::open(dir.path(), store_a);
    j->record("before", printed);
    if (!j->persistent() || !j->health().ok) return 10;
    // The file may not grow any more: every write fails as on a full disk.
    ::signal(SIGXFSZ, SIG_IGN);
    const auto size = static_cast<rlim_t>(fs::file_size(file_of(dir.path(), store_a)));
    rlimit limit{size + 5, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 11;
    j->record("during", not_found);
    if (j->health().ok || j->health().text.find("File too large") == std::string::npos) return 12;
    if (j->find("during") != not_found || j->find("before") != printed) return 13;
    // No hand-over may begin while its record cannot be made durable.
    if (j->begin_hand_over("h1", agent_core::CreatedJob{7, "Q", 1, 2, "Crateblossom H", "root"})) return 14;
    if (j->in_flight("h1")) return 15;
    if (j->repair()) return 16;
    // Room again: the next write brings the whole memory back to the file.
    limit.rlim_cur = RLIM_INFINITY;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 17;
    if (!j->begin_hand_over("h2", agent_core::CreatedJob{8, "Q", 1, 2, "Crateblossom H2", "root"})) return 18;
    if (!j->health().ok) return 19;
    j->record("after", printed);
    return 0;
  });
  EXPECT_EQ(status, 0);
  const auto read = on_disk(dir.path(), store_a);
  EXPECT_EQ(read.damaged_bytes, 0u);
  EXPECT_EQ(ids_of(read.entries), (std::vector<std::string>{"before", "during", "after"}));
  ASSERT_EQ(read.in_flight.size(), 1u);
  EXPECT_EQ(read.in_flight[0].id, "h2");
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
    EXPECT_LE(read.damaged_bytes, 4096u);  // at most a torn record
    // 256 acknowledged jobs and the one whose mark was not written yet, in
    // this round and in each earlier one (an outcome never acknowledged is
    // kept).
    ASSERT_LE(read.entries.size(), 257u + static_cast<unsigned>(round));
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

// A record framed like ours whose type this agent does not know (a newer
// agent wrote it).
std::string foreign_record(char type, const std::string& body) {
  std::string payload(1, type);
  payload += body;
  boost::crc_32_type crc;
  crc.process_bytes(payload.data(), payload.size());
  std::string out;
  for (std::uint32_t v : {static_cast<std::uint32_t>(payload.size()), crc.checksum()}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  return out + payload;
}

TEST(JobJournal, RecordsOfANewerAgentAreSkippedAndKeptThroughEveryRewrite) {
  test_support::TempDir dir;
  const std::string future = foreign_record('Z', "whatever a newer agent keeps");
  const std::string huge = foreign_record('O', std::string((1u << 20) + 10, 'x'));  // over the size limit
  const auto lstr = [](const std::string& v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v.size() >> (8 * i)) & 0xFF));
    return out + v;
  };
  // j2 failed, with an error text and a code (flags 1 | 2 | 4).
  const std::string j2 = foreign_record('O', lstr("j2") + "" + lstr(*not_found.error) + lstr(*not_found.error_code));
  std::string bytes = agent_core::encode_journal(store_a, {JournalEntry{"j1", printed, true}});
  bytes += future + huge + j2;
  const auto read = agent_core::parse_journal(bytes);
  ASSERT_EQ(ids_of(read.entries), (std::vector<std::string>{"j1", "j2"}));
  EXPECT_EQ(read.unknown, std::vector<std::string>{future});
  EXPECT_GT(read.damaged_bytes, 1u << 20);

  write_file(file_of(dir.path(), store_a), bytes);
  ::chmod(file_of(dir.path(), store_a).c_str(), 0600);
  {
    auto j = JobJournal::open(dir.path(), store_a);
    EXPECT_EQ(j->find("j2"), not_found);
    j->record("j3", printed);
  }
  const std::string after = read_file(file_of(dir.path(), store_a));
  EXPECT_NE(after.find(future), std::string::npos);
  EXPECT_LT(after.size(), 4096u);  // the oversized record is gone
  EXPECT_EQ(ids_of(agent_core::parse_journal(after).entries), (std::vector<std::string>{"j1", "j2", "j3"}));
}

TEST(JobJournal, StoreChosenTextIsCappedBeforeItReachesTheFile) {
  test_support::TempDir dir;
  // An error text a hostile store could make huge, cut inside a UTF-8
  // sequence at the limit.
  std::string text = std::string(1023, 'e') + "\xc3\xa9" + std::string(5000, 'f');
  const std::string long_id(agent_core::journal_id_limit + 1, 'i');
  {
    auto j = JobJournal::open(dir.path(), store_a);
    j->record("capped", JobOutcome{text, std::string("print_failed"), true});
    // An id longer than any the store client lets through stays in memory
    // only, rather than being cut into some other job's id.
    j->record(long_id, printed);
    EXPECT_EQ(j->find(long_id), printed);
    j->record("later", printed);
  }
  const auto read = on_disk(dir.path(), store_a);
  EXPECT_EQ(ids_of(read.entries), (std::vector<std::string>{"capped", "later"}));
  ASSERT_TRUE(read.entries[0].outcome.error);
  EXPECT_EQ(*read.entries[0].outcome.error, std::string(1023, 'e'));
  EXPECT_EQ(agent_core::cap_utf8("a\xc3\xa9", 2), "a");
  EXPECT_EQ(agent_core::cap_utf8("a\xc3\xa9", 3), "a\xc3\xa9");
}

TEST(JobJournal, AJournalUnderItsOldNameIsFoundAndRenamed) {
  test_support::TempDir dir;
  const fs::path legacy = dir / agent_core::legacy_journal_file_name(store_a);
  EXPECT_EQ(agent_core::legacy_journal_file_name(store_a).size(), 16u + 8u);
  write_file(legacy, agent_core::encode_journal(store_a, {JournalEntry{"old", not_found, false}}));
  ::chmod(legacy.c_str(), 0600);
  {
    auto j = JobJournal::open(dir.path(), store_a);
    EXPECT_EQ(j->find("old"), not_found);
    EXPECT_EQ(j->unacknowledged().size(), 1u);
  }
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_EQ(ids_of(on_disk(dir.path(), store_a).entries), std::vector<std::string>{"old"});

  // A file under the old name that holds another store is not taken over.
  const fs::path other = dir / agent_core::legacy_journal_file_name(store_b);
  write_file(other, agent_core::encode_journal(store_a, {JournalEntry{"not-b", printed, true}}));
  ::chmod(other.c_str(), 0600);
  EXPECT_FALSE(JobJournal::open(dir.path(), store_b)->find("not-b"));
  EXPECT_TRUE(fs::exists(other));
}

TEST(JobJournal, RemovalChecksTheIdentityInsideTheFile) {
  test_support::TempDir dir;
  const std::string foreign = agent_core::encode_journal(store_b, {JournalEntry{"b1", printed, true}});
  write_file(file_of(dir.path(), store_a), foreign);
  ::chmod(file_of(dir.path(), store_a).c_str(), 0600);
  agent_core::remove_journal(dir.path(), store_a);
  EXPECT_EQ(read_file(file_of(dir.path(), store_a)), foreign);
  agent_core::prune_journals(dir.path(), {store_b});
  EXPECT_EQ(read_file(file_of(dir.path(), store_a)), foreign);
}

TEST(JobJournal, ADirectoryOrFileThatIsNotPrivatelyOursIsNotUsed) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> make;
  };
  const std::vector<Case> cases = {
      {"directory open to others", [](const fs::path& d) { fs::create_directories(d), ::chmod(d.c_str(), 0755); }},
      {"directory is a symbolic link",
       [](const fs::path& d) {
         fs::create_directories(d.parent_path() / "elsewhere");
         ::chmod((d.parent_path() / "elsewhere").c_str(), 0700);
         fs::create_directory_symlink(d.parent_path() / "elsewhere", d);
       }},
      {"directory of another user",
       [](const fs::path& d) {
         fs::create_directories(d);
         ::chmod(d.c_str(), 0700);
         ::chown(d.c_str(), 65534, 65534);
       }},
      {"journal file open to others",
       [](const fs::path& d) {
         fs::create_directories(d);
         ::chmod(d.c_str(), 0700);
         write_file(d / agent_core::journal_file_name(store_a),
                    agent_core::encode_journal(store_a, std::vector<JournalEntry>{}));
         ::chmod((d / agent_core::journal_file_name(store_a)).c_str(), 0644);
       }},
      {"journal file is a symbolic link",
       [](const fs::path& d) {
         fs::create_directories(d);
         ::chmod(d.c_str(), 0700);
         write_file(d / "target", agent_core::encode_journal(store_a, std::vector<JournalEntry>{}));
         ::chmod((d / "target").c_str(), 0600);
         fs::create_symlink(d / "target", d / agent_core::journal_file_name(store_a));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir home;
    const fs::path dir = home / "journal";
    c.make(dir);
    auto j = JobJournal::open(dir, store_a);
    EXPECT_FALSE(j->persistent());
    EXPECT_FALSE(j->health().ok);
    EXPECT_NE(j->health().text.find("remembered only until the agent stops"), std::string::npos) << j->health().text;
    j->record("m1", printed);
    EXPECT_EQ(j->find("m1"), printed);
    agent_core::remove_journal(dir, store_a);
  }
}

TEST(JobJournal, HandOversAreDurableAtOnceAndEndWithTheirOutcomeOrWithdrawal) {
  test_support::TempDir dir;
  const agent_core::CreatedJob job1{41, "Zebra", 1700000000, 1700000001, "Crateblossom #1001", "root"};
  const agent_core::CreatedJob job2{42, "Zebra", 1700000002, 1700000002, "Crateblossom #1002", "root"};
  const agent_core::CreatedJob job3{43, "Zebra", 1700000003, 1700000004, "Crateblossom #1003", "root"};
  {
    auto j = JobJournal::open(dir.path(), store_a);
    ASSERT_TRUE(j->begin_hand_over("h1", job1));
    ASSERT_TRUE(j->begin_hand_over("h2", job2));
    ASSERT_TRUE(j->begin_hand_over("h3", job3));
    // On disk before anything else happens (a kill right now finds them).
    const auto read = on_disk(dir.path(), store_a);
    ASSERT_EQ(read.in_flight.size(), 3u);
    EXPECT_EQ(read.in_flight[0].job.id, 41);
    EXPECT_EQ(read.in_flight[0].job.name, "Crateblossom #1001");
    EXPECT_EQ(read.in_flight[0].job.created_to, 1700000001);
    j->record("h1", printed);
    j->withdraw("h2");
  }
  auto j = JobJournal::open(dir.path(), store_a);
  const auto left = j->in_flight();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, "h3");
  EXPECT_EQ(left[0].job.queue, "Zebra");
  EXPECT_EQ(left[0].job.user, "root");
  EXPECT_EQ(left[0].job.created_from, 1700000003);
  EXPECT_EQ(j->find("h1"), printed);
  EXPECT_FALSE(j->find("h2"));
}

// Runs a coroutine on a runtime and waits for it from the test thread.
template <class T>
std::optional<T> run_on(agent_core::Runtime& runtime, boost::asio::awaitable<T> body,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto task = runtime.spawn(std::move(body));
  if (!task.wait_blocking(timeout)) return std::nullopt;
  return task.value();
}

boost::asio::awaitable<bool> take_and_hold(std::shared_ptr<JobJournal> j, agent_core::WatchReceiver<bool> stop,
                                           std::shared_ptr<std::atomic<int>> holders,
                                           std::shared_ptr<std::atomic<int>> most,
                                           agent_core::WatchReceiver<bool> release) {
  auto lease = co_await j->acquire(stop, std::chrono::milliseconds(20));
  if (!lease) co_return false;
  const int now = ++*holders;
  int seen = most->load();
  while (now > seen && !most->compare_exchange_weak(seen, now)) {
  }
  if (!release.get()) co_await release.changed();
  --*holders;
  co_return true;
}

TEST(JournalLease, OneWorkerPerStoreInTheProcessTheNextWaitsAndAStopEndsTheWait) {
  test_support::TempDir dir;
  agent_core::Runtime runtime;
  auto j = JobJournal::open(dir.path(), store_a);
  auto [stop_tx, stop_rx] = agent_core::make_watch(false);
  auto [release_tx, release_rx] = agent_core::make_watch(false);
  auto holders = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  auto first = runtime.spawn(take_and_hold(j, stop_rx, holders, most, release_rx));
  auto second = runtime.spawn(take_and_hold(JobJournal::open(dir.path(), store_a), stop_rx, holders, most, release_rx));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(holders->load(), 1);
  release_tx.send(true);
  ASSERT_TRUE(first.wait_blocking(std::chrono::seconds(10)));
  ASSERT_TRUE(second.wait_blocking(std::chrono::seconds(10)));
  EXPECT_EQ(first.value(), true);
  EXPECT_EQ(second.value(), true);
  EXPECT_EQ(most->load(), 1);

  // A worker waiting for the lease ends when it is told to stop.
  auto [hold_tx, hold_rx] = agent_core::make_watch(false);
  auto holder = runtime.spawn(take_and_hold(j, stop_rx, holders, most, hold_rx));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto [stop2_tx, stop2_rx] = agent_core::make_watch(false);
  auto waiter = runtime.spawn(take_and_hold(j, stop2_rx, holders, most, hold_rx));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(waiter.finished());
  stop2_tx.send(true);
  ASSERT_TRUE(waiter.wait_blocking(std::chrono::seconds(10)));
  EXPECT_EQ(waiter.value(), false);
  hold_tx.send(true);
  ASSERT_TRUE(holder.wait_blocking(std::chrono::seconds(10)));
}

TEST(JournalLease, AnotherProcessHoldingTheStoreKeepsTheJournalAwayUntilItGoes) {
  test_support::TempDir dir;
  agent_core::Runtime runtime;
  // A private object opens the files as a second agent process would.
  auto first = JobJournal::open(dir.path(), store_a, JobJournal::Sharing::Private);
  ASSERT_TRUE(first->locked());
  first->record("from-the-first", printed);

  auto second = JobJournal::open(dir.path(), store_a, JobJournal::Sharing::Private);
  EXPECT_FALSE(second->locked());
  EXPECT_FALSE(second->find("from-the-first"));  // not read while the other holds it
  auto [stop_tx, stop_rx] = agent_core::make_watch(false);
  auto [release_tx, release_rx] = agent_core::make_watch(true);
  auto holders = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  auto waiting = runtime.spawn(take_and_hold(second, stop_rx, holders, most, release_rx));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(waiting.finished());

  first->record("last-of-the-first", printed);
  first.reset();  // that agent ends
  ASSERT_TRUE(waiting.wait_blocking(std::chrono::seconds(10)));
  EXPECT_EQ(waiting.value(), true);
  EXPECT_TRUE(second->locked());
  // Read only now, so it has everything the first one wrote.
  EXPECT_EQ(second->find("last-of-the-first"), printed);
  second->record("from-the-second", printed);
  EXPECT_EQ(ids_of(on_disk(dir.path(), store_a).entries),
            (std::vector<std::string>{"from-the-first", "last-of-the-first", "from-the-second"}));
}

}  // namespace
