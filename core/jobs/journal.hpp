#pragma once

// The job journal: a store's record of its hand-overs to the spooler and of
// the jobs it finished, kept on disk so that neither a restart nor a kill at
// any instant prints a label twice or loses one.
//
// One file per store under the journal directory, named by a SHA-256 of the
// store's identity (API base, shop, device id) so that no outside text ever
// becomes part of a path. The file is an append-only log of framed records,
// each with its length and a CRC-32 of its payload:
//
//   "CBJRNL1\n"                                         magic
//   [u32 length][u32 crc32][payload]  ...              records, little endian
//
// payload: 'H' api_base shop device_id                  the store (first record)
//          'S' job_id queue cups_id from to name user   a hand-over began: the
//                                                       scheduler created job
//                                                       cups_id (u32), between
//                                                       wall-clock seconds from
//                                                       and to (i64)
//          'W' job_id                                   that hand-over never
//                                                       reached the printer
//          'O' job_id flags [error] [error_code]        an outcome (flags: 1 failed,
//                                                       2 has error, 4 has code)
//          'A' job_id                                   its acknowledgement went out
// strings: [u32 length][bytes]
//
// A hand-over record is synced to the disk before any byte of the document
// leaves, so an agent killed at any later instant finds the job and asks the
// scheduler what became of it instead of printing it again. An outcome is
// appended the moment it is known, before its acknowledgement is sent; its
// sync, which only a power cut needs, runs while the acknowledgement travels.
// The acknowledged mark is only appended: losing it costs one repeated
// acknowledgement, never a label.
//
// Reading never gives up on the rest of a file: a record of a type this
// agent does not know (written by a newer one) is kept as it is and written
// back on every rewrite; a damaged record is skipped by looking for the next
// valid frame. A file that had damage is rewritten whole (temp file, sync,
// rename), never cut. When the file holds four times as many records as it
// needs, it is rewritten the same way. No token is ever written. Files are
// 0600 in a 0700 directory, and a directory or file that is not the user's
// own, is open to others or is a symbolic link is not used.
//
// One writer per store: a worker takes the journal's lease before it hands
// over any job and keeps it for its whole life. Inside the process the
// lease is a permit of the shared JobJournal object; across processes it is
// an flock(2) on the store's lock file, held as long as the object lives.
//
// A write or sync that fails (a full disk) does not end the journal's use of
// its file: the memory stays whole and the next write rewrites the file from
// it. Until that succeeds health() says what is wrong, and no hand-over can
// begin (its record must be durable first). When the directory cannot be
// used at all (read-only, missing, not ours), the journal says so once in
// the log and keeps its memory in the process only, so the agent goes on
// printing exactly as it would without a journal.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/jobs/ipp.hpp"
#include "core/runtime/channels.hpp"

namespace agent_core {

// How many acknowledged jobs are remembered per store. Jobs whose
// acknowledgement has not gone out yet are never forgotten.
inline constexpr std::size_t finished_jobs_limit = 256;

// The longest store job id the journal writes; the store client refuses
// longer ones before they reach a worker.
inline constexpr std::size_t journal_id_limit = 1024;
// Texts written into a record are cut (on a UTF-8 boundary) to these.
inline constexpr std::size_t journal_text_limit = 1024;
inline constexpr std::size_t journal_name_limit = 255;

// `text` cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::string cap_utf8(std::string_view text, std::size_t limit);

// The remembered result of a finished job: what its acknowledgement says.
struct JobOutcome {
  std::optional<std::string> error;
  std::optional<std::string> error_code;
  bool failed = false;

  bool operator==(const JobOutcome&) const = default;
};

// Which store a journal belongs to.
struct StoreIdentity {
  std::string api_base;
  std::string shop;
  std::string device_id;

  bool operator==(const StoreIdentity&) const = default;
};

// The journal file's name for a store: 32 hex digits of the SHA-256 of the
// length-prefixed identity, and ".journal".
std::string journal_file_name(const StoreIdentity& store);
// The name earlier versions used (an FNV-64 hash); such a file is renamed
// to the new name when the journal is opened.
std::string legacy_journal_file_name(const StoreIdentity& store);

// One remembered job as read back from a journal.
struct JournalEntry {
  std::string id;
  JobOutcome outcome;
  bool acknowledged = false;

  bool operator==(const JournalEntry&) const = default;
};

// A hand-over that began and whose end is not recorded.
struct HandOverRecord {
  std::string id;  // the store's job id
  CreatedJob job;
};

// What a journal file holds.
struct JournalContents {
  std::optional<StoreIdentity> store;  // absent when the file is not a journal
  std::vector<JournalEntry> entries;   // oldest first
  std::vector<HandOverRecord> in_flight;
  std::vector<std::string> unknown;  // framed records of types this agent does not know, as read
  std::size_t records = 0;           // valid records, the store's included
  std::size_t damaged_bytes = 0;     // bytes skipped as damage, a torn tail included
};

// Reads a journal's bytes. Never fails and never stops early: damage is
// skipped up to the next valid record.
JournalContents parse_journal(std::string_view bytes);

// The bytes of a fresh journal holding `contents` (its store is `store`).
std::string encode_journal(const StoreIdentity& store, const JournalContents& contents);
// The same for finished jobs only.
std::string encode_journal(const StoreIdentity& store, const std::vector<JournalEntry>& entries);

class JobJournal : public std::enable_shared_from_this<JobJournal> {
 public:
  // A journal kept in memory only.
  JobJournal();
  ~JobJournal();
  JobJournal(const JobJournal&) = delete;
  JobJournal& operator=(const JobJournal&) = delete;

  enum class Sharing {
    Process,  // one object per store in the process (what the agent uses)
    Private,  // an object of its own, as a second process would have
  };

  // The journal of `store` under `dir`, created when missing. With
  // Sharing::Process every caller gets the same object for the same store,
  // so a worker started anew shares the memory (and waits for the lease) of
  // the one still finishing its batch. When the file cannot be used the
  // journal is kept in memory (and says so once). When another process holds
  // the store's lock, the file is read only once the lease is taken.
  static std::shared_ptr<JobJournal> open(const std::filesystem::path& dir, const StoreIdentity& store,
                                          Sharing sharing = Sharing::Process);

  // The journal of `store` kept in memory only (an agent without a state
  // directory), shared like open() with Sharing::Process: every worker of
  // the store in the process gets the same object, so the lease still keeps
  // a worker started anew from handing over what the old one is finishing.
  static std::shared_ptr<JobJournal> open_in_memory(const StoreIdentity& store);

  // Whether the journal has a file (it may be failing at the moment).
  bool persistent() const;

  // The store the journal belongs to (empty for a journal of no store).
  const StoreIdentity& store() const { return m_store; }

  // Whether records reach the disk; `text` says why not: a write that failed
  // (until a rewrite succeeds), or a journal kept in memory only.
  struct Health {
    bool ok = true;
    std::string text;
    bool operator==(const Health&) const = default;
  };
  Health health() const;
  // Whether a write failed and the file waits to be rewritten (repair()).
  bool broken() const;

  // The right to hand over this store's jobs. Released when destroyed.
  class Lease {
   public:
    Lease(Lease&& other) noexcept : m_journal(std::move(other.m_journal)) {}
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

   private:
    friend class JobJournal;
    explicit Lease(std::shared_ptr<JobJournal> journal) : m_journal(std::move(journal)) {}
    std::shared_ptr<JobJournal> m_journal;
  };

  // Waits for the lease: first for every other worker of this store in the
  // process to let go, then for every other process (tried again every
  // `retry`). Nothing when `stop` changes or closes first.
  asio::awaitable<std::optional<Lease>> acquire(WatchReceiver<bool>& stop, std::chrono::milliseconds retry);

  // Whether this object holds the store's lock file (or needs none).
  bool locked() const;

  std::optional<JobOutcome> find(const std::string& id) const;

  // Hand-overs that began and were never settled, oldest first.
  std::vector<HandOverRecord> in_flight() const;
  std::optional<CreatedJob> in_flight(const std::string& id) const;

  // Records that the scheduler created `job` for the store's job `id`, and
  // returns once that record is on the disk (fdatasync). An error means the
  // record is not durable and the hand-over must not go on. Blocks: call it
  // off the network threads.
  std::expected<void, std::string> begin_hand_over(const std::string& id, const CreatedJob& job);

  // Records that the hand-over of `id` never reached the printer, so the job
  // may be printed anew.
  void withdraw(const std::string& id);

  // Remembers a finished job (ending its hand-over), evicting the oldest
  // acknowledged job beyond the limit, and returns once the record is in the
  // file. One write(2); call it off the network threads all the same.
  void record(const std::string& id, const JobOutcome& outcome);

  // Returns once every record written so far is on the disk (fdatasync).
  // Runs without holding the journal's lock; call it off the network threads.
  void sync();

  // Notes that the job's acknowledgement was accepted by the store.
  void mark_acknowledged(const std::string& id);

  // Remembered jobs whose acknowledgement never went out, oldest first.
  std::vector<JournalEntry> unacknowledged() const;

  // Rewrites a file that failed a write from the memory; true when the
  // journal is healthy afterwards. Blocks.
  bool repair();

  // Rewrites the file when it has grown well beyond what it must hold. Runs
  // a sync; call it off the network threads.
  void compact_if_needed();
  bool needs_compaction() const;

  // Told the job id when its hand-over record is on the disk, when its
  // outcome record is in the file, and again once that is synced to the
  // disk. For measuring only.
  enum class Stage { HandOverDurable, Written, Synced };
  void set_durable_observer(std::function<void(const std::string&, Stage)> observer);

  class Memory;

 private:
  friend void remove_journal(const std::filesystem::path& dir, const StoreIdentity& store);

  bool try_lock_file();
  void load_locked();
  bool write_locked(std::string_view bytes, bool sync);
  void broken_locked(const std::string& why);
  void fall_back_locked(const std::string& why);
  bool rewrite_locked();
  bool usable_locked() const;
  void removed_locked();

  mutable std::mutex m_mutex;  // guards everything below but m_permit
  std::unique_ptr<Memory> m_memory;
  std::vector<std::string> m_unknown;  // records of newer agents, kept verbatim
  int m_fd = -1;                       // the journal file, once loaded under the lock
  int m_lock_fd = -1;                  // the lock file, flock'ed while this object lives
  bool m_file_mode = false;            // whether a file is meant to back the memory
  bool m_locked = false;
  bool m_broken = false;  // a write failed: the next one rewrites the file
  std::string m_broken_why;
  std::string m_fallback_why;  // why the journal keeps its memory in the process only
  std::filesystem::path m_dir;
  std::filesystem::path m_path;
  StoreIdentity m_store;                // set once by open(), never changed
  std::size_t m_records = 0;            // records in the file, the store's included
  std::vector<std::string> m_unsynced;  // outcome records written since the last sync
  bool m_said_unavailable = false;
  std::function<void(const std::string&, Stage)> m_durable_observer;

  // One permit: the in-process half of the lease. Has its own lock.
  Notify m_permit;
};

// Removes the journal of a store that is no longer paired, once the identity
// inside the file is checked. An open journal of that store keeps working
// in memory only until a worker takes its lease again.
void remove_journal(const std::filesystem::path& dir, const StoreIdentity& store);

// Removes every journal file under `dir` whose identity is none of `keep`
// (left behind by a store unpaired while the agent was not running). Files
// that are not journals, or whose identity cannot be read, are left alone.
void prune_journals(const std::filesystem::path& dir, const std::vector<StoreIdentity>& keep);

}  // namespace agent_core
