#pragma once

// The job journal: a store worker's memory of the jobs it finished, kept on
// disk so that a job printed just before the agent stopped (Quit, logout, a
// crash, a power cut) is not printed again when the store delivers it anew
// after a restart, and so that an acknowledgement that never left is sent
// once the agent is back.
//
// One file per store under the journal directory, named by a hash of the
// store's identity (API base, shop, device id) so that no outside text ever
// becomes part of a path. The file is an append-only log of framed records,
// each with its length and a CRC-32 of its payload:
//
//   "CBJRNL1\n"                                         magic
//   [u32 length][u32 crc32][payload]  ...              records, little endian
//
// payload: 'H' api_base shop device_id                  the store (first record)
//          'O' job_id flags [error] [error_code]        an outcome (flags: 1 failed,
//                                                       2 has error, 4 has code)
//          'A' job_id                                   its acknowledgement went out
// strings: [u32 length][bytes]
//
// An outcome is appended to the file (where a restarted agent finds it even
// after a kill) the moment lp returns, before its acknowledgement is sent;
// the sync to the disk itself, which only a power cut needs, runs while the
// acknowledgement travels, and the job counts as finished only after both.
// (An acknowledgement the store took before a power cut lost the record
// does no harm: the store will not deliver that job again.) The
// acknowledged mark is only appended: losing it costs one repeated
// acknowledgement, never a label. A torn or damaged tail
// is dropped on open, never the whole file. When the file holds four times
// as many records as it needs, it is rewritten (temp file, sync, rename).
// No token is ever written. Files are 0600 in a 0700 directory.
//
// A log rather than an embedded database: the access pattern is one append
// and one sync per job plus a read at start, which a log does with a single
// write(2) and fdatasync(2) and no extra dependency; its reader is small
// enough to fuzz completely.
//
// When the directory cannot be used (read-only, full, missing), the journal
// says so once in the log and keeps its memory in the process only, so the
// agent goes on printing exactly as it would without a journal.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace agent_core {

// How many finished jobs are remembered per store.
inline constexpr std::size_t finished_jobs_limit = 256;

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

// The journal file's name for a store: 16 hex digits of a hash of the
// identity and ".journal".
std::string journal_file_name(const StoreIdentity& store);

// One remembered job as read back from a journal.
struct JournalEntry {
  std::string id;
  JobOutcome outcome;
  bool acknowledged = false;

  bool operator==(const JournalEntry&) const = default;
};

// What a journal file holds, oldest entry first, at most finished_jobs_limit.
struct JournalContents {
  std::optional<StoreIdentity> store;  // absent when the file is not a journal
  std::vector<JournalEntry> entries;
  std::size_t valid_bytes = 0;  // the prefix that parsed; the rest is a damaged tail
  std::size_t records = 0;      // records in that prefix, the store's included
};

// Reads a journal's bytes. Never fails: whatever follows the first damaged
// record is ignored.
JournalContents parse_journal(std::string_view bytes);

// The bytes of a fresh journal holding `entries` (oldest first).
std::string encode_journal(const StoreIdentity& store, const std::vector<JournalEntry>& entries);

class JobJournal {
 public:
  // A journal kept in memory only.
  JobJournal() = default;
  ~JobJournal();
  JobJournal(const JobJournal&) = delete;
  JobJournal& operator=(const JobJournal&) = delete;

  // The journal of `store` under `dir`, created when missing. Every caller in
  // the process gets the same object for the same store, so a worker started
  // anew shares the memory of the one still finishing its batch. When the
  // file cannot be used the journal is kept in memory (and says so once).
  static std::shared_ptr<JobJournal> open(const std::filesystem::path& dir, const StoreIdentity& store);

  // Whether records currently reach a file.
  bool persistent() const;

  std::optional<JobOutcome> find(const std::string& id) const;

  // Remembers a finished job, evicting the oldest beyond the limit, and
  // returns once the record is in the file (or the journal fell back to
  // memory). One write(2); call it off the network threads all the same.
  void record(const std::string& id, const JobOutcome& outcome);

  // Returns once every record written so far is on the disk (fdatasync).
  // Runs without holding the journal's lock; call it off the network threads.
  void sync();

  // Notes that the job's acknowledgement was accepted by the store.
  void mark_acknowledged(const std::string& id);

  // Remembered jobs whose acknowledgement never went out, oldest first.
  std::vector<JournalEntry> unacknowledged() const;

  // Rewrites the file when it has grown well beyond what it must hold. Runs
  // a sync; call it off the network threads.
  void compact_if_needed();
  bool needs_compaction() const;

  // Told the job id when its outcome record is in the file, and again once
  // it is synced to the disk. For measuring only.
  enum class Stage { Written, Synced };
  void set_durable_observer(std::function<void(const std::string&, Stage)> observer);

 private:
  void remember_locked(const std::string& id, const JobOutcome& outcome, bool acknowledged);
  bool append_locked(const std::string& bytes, bool sync);
  void fall_back_locked(const std::string& why);
  void compact_locked();
  std::vector<JournalEntry> entries_locked() const;

  mutable std::mutex m_mutex;  // guards everything below
  struct Remembered {
    JobOutcome outcome;
    bool acknowledged = false;
  };
  std::unordered_map<std::string, Remembered> m_finished;
  std::deque<std::string> m_order;  // oldest first
  int m_fd = -1;
  std::filesystem::path m_path;
  StoreIdentity m_store;
  std::size_t m_records = 0;            // records in the file, the store's included
  std::vector<std::string> m_unsynced;  // outcome records written since the last sync
  bool m_said_unavailable = false;
  std::function<void(const std::string&, Stage)> m_durable_observer;
};

// Removes the journal of a store that is no longer paired. An open journal
// of that store keeps working in memory only.
void remove_journal(const std::filesystem::path& dir, const StoreIdentity& store);

// Removes every journal file under `dir` that belongs to none of `keep`
// (left behind by a store unpaired while the agent was not running).
void prune_journals(const std::filesystem::path& dir, const std::vector<StoreIdentity>& keep);

}  // namespace agent_core
