#include "core/jobs/journal.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/crc.hpp>

#include "core/log.hpp"
#include "core/runtime/runtime.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace agent_core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view magic = "CBJRNL1\n";
// No record this agent writes comes near this; a larger length is damage.
constexpr std::uint32_t max_payload = 1u << 20;
// The file is rewritten once it holds this many times the records it needs.
constexpr std::size_t compact_factor = 4;
// Records of unknown types kept for a newer agent, at most.
constexpr std::size_t unknown_limit = 4096;

constexpr std::uint8_t flag_failed = 1;
constexpr std::uint8_t flag_error = 2;
constexpr std::uint8_t flag_code = 4;

std::uint32_t crc32(std::string_view bytes) {
  boost::crc_32_type crc;
  crc.process_bytes(bytes.data(), bytes.size());
  return crc.checksum();
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t get_u32(std::string_view in, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  return v;
}

void put_str(std::string& out, std::string_view s, std::size_t limit) {
  const std::string capped = cap_utf8(s, limit);
  put_u32(out, static_cast<std::uint32_t>(capped.size()));
  out.append(capped);
}

std::string frame(const std::string& payload) {
  std::string out;
  out.reserve(payload.size() + 8);
  put_u32(out, static_cast<std::uint32_t>(payload.size()));
  put_u32(out, crc32(payload));
  out += payload;
  return out;
}

std::string store_record(const StoreIdentity& s) {
  std::string p = "H";
  // The identity is the caller's own configuration, never cut: a cut one
  // would name another store.
  put_str(p, s.api_base, max_payload / 4);
  put_str(p, s.shop, max_payload / 4);
  put_str(p, s.device_id, max_payload / 4);
  return frame(p);
}

std::string outcome_record(const std::string& id, const JobOutcome& o) {
  std::string p = "O";
  put_str(p, id, journal_id_limit);
  std::uint8_t flags = 0;
  if (o.failed) flags |= flag_failed;
  if (o.error) flags |= flag_error;
  if (o.error_code) flags |= flag_code;
  p.push_back(static_cast<char>(flags));
  if (o.error) put_str(p, *o.error, journal_text_limit);
  if (o.error_code) put_str(p, *o.error_code, journal_name_limit);
  return frame(p);
}

std::string id_record(char type, const std::string& id) {
  std::string p(1, type);
  put_str(p, id, journal_id_limit);
  return frame(p);
}

std::string hand_over_record(const std::string& id, const CreatedJob& job) {
  std::string p = "S";
  put_str(p, id, journal_id_limit);
  put_str(p, job.queue, journal_name_limit);
  put_u32(p, static_cast<std::uint32_t>(job.id));
  put_u64(p, static_cast<std::uint64_t>(job.created_from));
  put_u64(p, static_cast<std::uint64_t>(job.created_to));
  put_str(p, job.name, journal_name_limit);
  put_str(p, job.user, journal_name_limit);
  return frame(p);
}

// Reads the fields of one payload; false when they do not fill it exactly.
class PayloadReader {
 public:
  explicit PayloadReader(std::string_view p) : m_p(p) {}
  bool str(std::string& out) {
    if (m_p.size() - m_at < 4) return false;
    const std::uint32_t n = get_u32(m_p, m_at);
    m_at += 4;
    if (m_p.size() - m_at < n) return false;
    out.assign(m_p.substr(m_at, n));
    m_at += n;
    return true;
  }
  bool byte(std::uint8_t& out) {
    if (m_at >= m_p.size()) return false;
    out = static_cast<std::uint8_t>(m_p[m_at++]);
    return true;
  }
  bool u32(std::uint32_t& out) {
    if (m_p.size() - m_at < 4) return false;
    out = get_u32(m_p, m_at);
    m_at += 4;
    return true;
  }
  bool i64(std::int64_t& out) {
    std::uint32_t lo = 0;
    std::uint32_t hi = 0;
    if (!u32(lo) || !u32(hi)) return false;
    out = static_cast<std::int64_t>((static_cast<std::uint64_t>(hi) << 32) | lo);
    return true;
  }
  bool done() const { return m_at == m_p.size(); }

 private:
  std::string_view m_p;
  std::size_t m_at = 0;
};

std::string errno_text() { return system_error_text(errno); }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Whether an existing path is the user's own, not a symbolic link, of the
// expected type and closed to everyone else.
std::optional<std::string> private_problem(const struct stat& st, bool directory) {
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    return directory ? "not a directory" : "not a regular file";
  }
  if (st.st_uid != ::geteuid()) return "owned by another user";
  if ((st.st_mode & 077) != 0) return "open to other users";
  return std::nullopt;
}

// Creates the missing directories of `dir`, each 0700, and checks that the
// journal directory itself is private. An error text when it cannot be used.
std::optional<std::string> make_private_dirs(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return dir.string() + " is a symbolic link";
    if (auto problem = private_problem(st, true)) return dir.string() + " is " + *problem;
    return std::nullopt;
  }
  if (!dir.has_parent_path() || dir.parent_path() == dir) return "cannot create " + dir.string();
  const fs::path parent = dir.parent_path();
  std::error_code ec;
  if (!fs::is_directory(parent, ec)) {
    // Missing parents are created private too; existing ones are left as
    // they are (the home directory, ~/.local/state).
    std::vector<fs::path> missing;
    for (fs::path p = parent; !p.empty() && p != p.parent_path() && !fs::exists(p, ec); p = p.parent_path()) {
      missing.push_back(p);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
        return "cannot create " + it->string() + ": " + errno_text();
    }
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "cannot create " + dir.string() + ": " + errno_text();
  if (::lstat(dir.c_str(), &st) != 0) return errno_text();
  if (auto problem = private_problem(st, true)) return dir.string() + " is " + *problem;
  return std::nullopt;
}

void sync_dir(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

// Opens an existing or new private file without following a link. An error
// text when it is not one of ours.
std::expected<UniqueFd, std::string> open_private(const fs::path& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(errno == ELOOP ? std::string("a symbolic link") : errno_text());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_text());
  if (auto problem = private_problem(st, false)) return std::unexpected(*problem);
  return fd;
}

std::optional<std::string> read_all(int fd) {
  std::string bytes;
  char buf[65536];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return bytes;
}

// The identity inside a journal file, read without taking it over.
std::optional<StoreIdentity> identity_in(const fs::path& path) {
  auto fd = open_private(path, O_RDONLY);
  if (!fd) return std::nullopt;
  auto bytes = read_all(fd->get());
  if (!bytes) return std::nullopt;
  return parse_journal(*bytes).store;
}

// Every open journal of the process, so each store has exactly one.
struct Registry {
  std::mutex mutex;
  std::map<fs::path, std::weak_ptr<JobJournal>> open;
  // Journals without a file, by the name their file would have.
  std::map<std::string, std::weak_ptr<JobJournal>> in_memory;
};
Registry& registry() {
  static Registry r;
  return r;
}

fs::path lock_path(const fs::path& journal) {
  fs::path p = journal;
  p.replace_extension(".lock");
  return p;
}

}  // namespace

std::string cap_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  // Back off continuation bytes so no sequence is split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// The memory a journal keeps and rebuilds from its records: finished jobs in
// the order they finished, at most finished_jobs_limit acknowledged ones,
// and the hand-overs not yet settled. The same structure serves the reader
// and the running journal, so both forget exactly alike.
class JobJournal::Memory {
 public:
  void remember(const std::string& id, const JobOutcome& outcome, bool acknowledged) {
    end_hand_over(id);
    if (auto it = m_by_id.find(id); it != m_by_id.end()) {
      if (it->second->acknowledged) --m_acknowledged;
      m_order.erase(it->second);
      m_by_id.erase(it);
    }
    m_order.push_back(JournalEntry{id, outcome, acknowledged});
    m_by_id[id] = std::prev(m_order.end());
    if (acknowledged) ++m_acknowledged;
    evict();
  }

  void acknowledge(const std::string& id) {
    auto it = m_by_id.find(id);
    if (it == m_by_id.end() || it->second->acknowledged) return;
    it->second->acknowledged = true;
    ++m_acknowledged;
    evict();
  }

  bool knows(const std::string& id) const { return m_by_id.contains(id); }
  bool acknowledged(const std::string& id) const {
    auto it = m_by_id.find(id);
    return it != m_by_id.end() && it->second->acknowledged;
  }

  std::optional<JobOutcome> find(const std::string& id) const {
    auto it = m_by_id.find(id);
    if (it == m_by_id.end()) return std::nullopt;
    return it->second->outcome;
  }

  void begin(const HandOverRecord& record) {
    end_hand_over(record.id);
    m_in_flight.push_back(record);
  }

  void end_hand_over(const std::string& id) {
    std::erase_if(m_in_flight, [&](const HandOverRecord& r) { return r.id == id; });
  }

  std::optional<CreatedJob> in_flight(const std::string& id) const {
    for (const auto& r : m_in_flight) {
      if (r.id == id) return r.job;
    }
    return std::nullopt;
  }

  const std::vector<HandOverRecord>& in_flight() const { return m_in_flight; }

  std::vector<JournalEntry> entries() const { return {m_order.begin(), m_order.end()}; }

  std::vector<JournalEntry> unacknowledged() const {
    std::vector<JournalEntry> out;
    for (const auto& e : m_order) {
      if (!e.acknowledged) out.push_back(e);
    }
    return out;
  }

  // The records a fresh file needs: the store, each outcome, each mark and
  // each hand-over.
  std::size_t needed_records() const { return 1 + m_order.size() + m_acknowledged + m_in_flight.size(); }

 private:
  void evict() {
    for (auto it = m_order.begin(); m_acknowledged > finished_jobs_limit && it != m_order.end();) {
      if (!it->acknowledged) {
        ++it;
        continue;
      }
      m_by_id.erase(it->id);
      it = m_order.erase(it);
      --m_acknowledged;
    }
  }

  std::list<JournalEntry> m_order;  // oldest first
  std::unordered_map<std::string, std::list<JournalEntry>::iterator> m_by_id;
  std::size_t m_acknowledged = 0;
  std::vector<HandOverRecord> m_in_flight;  // oldest first
};

namespace {

// Reads one valid payload into `memory`; false when its fields do not fit
// its type (a record of a newer layout, kept as unknown).
bool apply_record(std::string_view payload, JobJournal::Memory& memory, JournalContents& out) {
  PayloadReader r(payload.substr(1));
  switch (payload[0]) {
    case 'H': {
      StoreIdentity s;
      if (!r.str(s.api_base) || !r.str(s.shop) || !r.str(s.device_id) || !r.done()) return false;
      if (!out.store) out.store = std::move(s);
      return true;
    }
    case 'O': {
      std::string id;
      std::uint8_t flags = 0;
      JobOutcome o;
      if (!r.str(id) || !r.byte(flags) || (flags & ~(flag_failed | flag_error | flag_code)) != 0) return false;
      o.failed = (flags & flag_failed) != 0;
      if ((flags & flag_error) != 0 && !r.str(o.error.emplace())) return false;
      if ((flags & flag_code) != 0 && !r.str(o.error_code.emplace())) return false;
      if (!r.done()) return false;
      memory.remember(id, o, false);
      return true;
    }
    case 'A': {
      std::string id;
      if (!r.str(id) || !r.done()) return false;
      memory.acknowledge(id);
      return true;
    }
    case 'S': {
      HandOverRecord h;
      std::uint32_t cups_id = 0;
      if (!r.str(h.id) || !r.str(h.job.queue) || !r.u32(cups_id) || !r.i64(h.job.created_from) ||
          !r.i64(h.job.created_to) || !r.str(h.job.name) || !r.str(h.job.user) || !r.done()) {
        return false;
      }
      h.job.id = static_cast<int>(cups_id);
      memory.begin(h);
      return true;
    }
    case 'W': {
      std::string id;
      if (!r.str(id) || !r.done()) return false;
      memory.end_hand_over(id);
      return true;
    }
    default:
      return false;
  }
}

// The length of a valid frame at `at`, or 0.
std::size_t frame_at(std::string_view bytes, std::size_t at) {
  if (bytes.size() - at < 8) return 0;
  const std::uint32_t len = get_u32(bytes, at);
  if (len == 0 || len > max_payload || bytes.size() - at - 8 < len) return 0;
  if (crc32(bytes.substr(at + 8, len)) != get_u32(bytes, at + 4)) return 0;
  return 8 + len;
}

void parse_into(std::string_view bytes, JobJournal::Memory& memory, JournalContents& out) {
  if (!bytes.starts_with(magic)) {
    out.damaged_bytes = bytes.size();
    return;
  }
  std::size_t at = magic.size();
  while (at < bytes.size()) {
    const std::size_t len = frame_at(bytes, at);
    if (len == 0) {
      // Damage: the next record starts at the next offset where a whole,
      // valid frame stands.
      std::size_t next = at + 1;
      while (next < bytes.size() && frame_at(bytes, next) == 0) ++next;
      out.damaged_bytes += next - at;
      at = next;
      continue;
    }
    const std::string_view payload = bytes.substr(at + 8, len - 8);
    if (!apply_record(payload, memory, out) && out.unknown.size() < unknown_limit) {
      out.unknown.emplace_back(bytes.substr(at, len));
    }
    ++out.records;
    at += len;
  }
}

}  // namespace

std::string journal_file_name(const StoreIdentity& store) {
  std::string framed;
  put_str(framed, store.api_base, max_payload);
  put_str(framed, store.shop, max_payload);
  put_str(framed, store.device_id, max_payload);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(framed.data()), framed.size());
  static constexpr char hex[] = "0123456789abcdef";
  std::string name;
  for (std::size_t i = 0; i < 16; ++i) {
    name.push_back(hex[digest[i] >> 4]);
    name.push_back(hex[digest[i] & 0xF]);
  }
  return name + ".journal";
}

std::string legacy_journal_file_name(const StoreIdentity& store) {
  // FNV-1a over the length-prefixed fields, as earlier versions named files.
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](std::string_view s) {
    std::string framed;
    put_str(framed, s, max_payload);
    for (unsigned char c : framed) {
      h ^= c;
      h *= 0x100000001b3ull;
    }
  };
  mix(store.api_base);
  mix(store.shop);
  mix(store.device_id);
  static constexpr char hex[] = "0123456789abcdef";
  std::string name;
  for (int i = 15; i >= 0; --i) name.push_back(hex[(h >> (4 * i)) & 0xF]);
  return name + ".journal";
}

JournalContents parse_journal(std::string_view bytes) {
  JournalContents out;
  JobJournal::Memory memory;
  parse_into(bytes, memory, out);
  out.entries = memory.entries();
  out.in_flight = memory.in_flight();
  return out;
}

std::string encode_journal(const StoreIdentity& store, const JournalContents& contents) {
  std::string out(magic);
  out += store_record(store);
  for (const auto& e : contents.entries) {
    out += outcome_record(e.id, e.outcome);
    if (e.acknowledged) out += id_record('A', e.id);
  }
  for (const auto& h : contents.in_flight) out += hand_over_record(h.id, h.job);
  for (const auto& u : contents.unknown) out += u;
  return out;
}

std::string encode_journal(const StoreIdentity& store, const std::vector<JournalEntry>& entries) {
  JournalContents contents;
  contents.entries = entries;
  return encode_journal(store, contents);
}

JobJournal::JobJournal() : m_memory(std::make_unique<Memory>()) { m_permit.notify_one(); }

JobJournal::~JobJournal() {
  if (m_fd >= 0) ::close(m_fd);
  if (m_lock_fd >= 0) ::close(m_lock_fd);  // lets another process have the store
}

// Only a failed mutex can throw here; ending the program then beats leaving
// every later worker of the store waiting for a permit that never comes.
// NOLINTNEXTLINE(bugprone-exception-escape)
JobJournal::Lease::~Lease() {
  if (m_journal) m_journal->m_permit.notify_one();
}

std::shared_ptr<JobJournal> JobJournal::open(const fs::path& dir, const StoreIdentity& store, Sharing sharing) {
  const fs::path path = dir / journal_file_name(store);
  auto& reg = registry();
  std::unique_lock reg_lock(reg.mutex, std::defer_lock);
  if (sharing == Sharing::Process) {
    reg_lock.lock();
    if (auto it = reg.open.find(path); it != reg.open.end()) {
      if (auto existing = it->second.lock(); existing && existing->m_store == store) {
        // A journal removed with its store (or held by another process until
        // now) is taken up again: a store paired anew starts a fresh file.
        (void)existing->try_lock_file();
        return existing;
      }
    }
  }

  auto journal = std::make_shared<JobJournal>();
  journal->m_store = store;
  journal->m_dir = dir;
  journal->m_path = path;
  // A journal that cannot use its file is registered all the same, so the
  // store's later workers share its memory and the log says it only once.
  if (sharing == Sharing::Process) reg.open[path] = journal;
  std::lock_guard lk(journal->m_mutex);
  if (auto problem = make_private_dirs(dir)) {
    journal->fall_back_locked(*problem);
    return journal;
  }
  auto lock = open_private(lock_path(path), O_RDWR | O_CREAT);
  if (!lock) {
    journal->fall_back_locked("lock file: " + lock.error());
    return journal;
  }
  journal->m_lock_fd = lock->release();
  journal->m_file_mode = true;
  if (::flock(journal->m_lock_fd, LOCK_EX | LOCK_NB) == 0) {
    journal->m_locked = true;
    journal->load_locked();
  }
  // Otherwise another process serves this store now: the file is read once
  // the lease is taken.
  return journal;
}

std::shared_ptr<JobJournal> JobJournal::open_in_memory(const StoreIdentity& store) {
  auto& reg = registry();
  std::lock_guard reg_lock(reg.mutex);
  const std::string key = journal_file_name(store);
  if (auto it = reg.in_memory.find(key); it != reg.in_memory.end()) {
    if (auto existing = it->second.lock(); existing && existing->m_store == store) return existing;
  }
  // Entries of stores whose workers have all ended go with the next open.
  std::erase_if(reg.in_memory, [](const auto& entry) { return entry.second.expired(); });
  auto journal = std::make_shared<JobJournal>();
  journal->m_store = store;
  reg.in_memory[key] = journal;
  return journal;
}

bool JobJournal::try_lock_file() {
  std::lock_guard lk(m_mutex);
  if (!m_file_mode || m_locked) return true;
  if (::flock(m_lock_fd, LOCK_EX | LOCK_NB) != 0) return false;
  m_locked = true;
  load_locked();
  return true;
}

bool JobJournal::locked() const {
  std::lock_guard lk(m_mutex);
  return !m_file_mode || m_locked;
}

// Reads the file under the lock into a fresh memory, migrating a file of the
// earlier name and rewriting one that had damage.
void JobJournal::load_locked() {
  m_memory = std::make_unique<Memory>();
  m_unknown.clear();
  m_unsynced.clear();
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
  std::error_code ec;
  const fs::path legacy = m_dir / legacy_journal_file_name(m_store);
  if (!fs::exists(fs::symlink_status(m_path, ec)) && fs::exists(fs::symlink_status(legacy, ec))) {
    if (identity_in(legacy) == m_store && ::rename(legacy.c_str(), m_path.c_str()) == 0) {
      sync_dir(m_dir);
      logger(log_jobs)->info("job journal {} renamed to {}", legacy.filename().string(), m_path.filename().string());
    }
  }
  auto fd = open_private(m_path, O_RDWR | O_CREAT);
  if (!fd) return fall_back_locked(fd.error());
  auto bytes = read_all(fd->get());
  if (!bytes) return fall_back_locked(errno_text());

  JournalContents contents;
  parse_into(*bytes, *m_memory, contents);
  if (contents.store && *contents.store != m_store) {
    // Another store whose identity hashes alike: leave its file alone.
    m_memory = std::make_unique<Memory>();
    return fall_back_locked("the file belongs to another store");
  }
  m_unknown = std::move(contents.unknown);
  m_records = contents.records;
  m_fd = fd->release();
  m_broken = false;
  if (!contents.store || contents.damaged_bytes > 0) {
    if (contents.damaged_bytes > 0) {
      logger(log_jobs)->warn("job journal {}: skipped {} damaged bytes; rewriting it", m_path.filename().string(),
                             contents.damaged_bytes);
    }
    // Empty (a kill right after creating it), not a journal, or damaged:
    // written afresh from what could be read, never cut.
    if (!rewrite_locked()) return;
  }
  if (::lseek(m_fd, 0, SEEK_END) < 0) broken_locked(errno_text());
}

bool JobJournal::persistent() const {
  std::lock_guard lk(m_mutex);
  return m_file_mode;
}

JobJournal::Health JobJournal::health() const {
  std::lock_guard lk(m_mutex);
  if (m_broken) return Health{false, "the job journal cannot be written (" + m_broken_why + ")"};
  if (!m_fallback_why.empty()) {
    return Health{false, "the job journal is unavailable (" + m_fallback_why +
                             "); finished jobs are remembered only until the agent stops"};
  }
  return {};
}

bool JobJournal::broken() const {
  std::lock_guard lk(m_mutex);
  return m_broken;
}

asio::awaitable<std::optional<JobJournal::Lease>> JobJournal::acquire(WatchReceiver<bool>& stop,
                                                                      std::chrono::milliseconds retry) {
  using namespace asio::experimental::awaitable_operators;
  if (stop.get() || stop.closed()) co_return std::nullopt;
  auto got = co_await (m_permit.wait() || stop.changed());
  if (got.index() == 1) co_return std::nullopt;
  Lease lease(shared_from_this());
  while (!try_lock_file()) {
    auto slept = co_await (sleep_for(retry) || stop.changed());
    if (slept.index() == 1) co_return std::nullopt;
  }
  co_return std::optional<Lease>(std::move(lease));
}

std::optional<JobOutcome> JobJournal::find(const std::string& id) const {
  std::lock_guard lk(m_mutex);
  return m_memory->find(id);
}

std::vector<HandOverRecord> JobJournal::in_flight() const {
  std::lock_guard lk(m_mutex);
  return m_memory->in_flight();
}

std::optional<CreatedJob> JobJournal::in_flight(const std::string& id) const {
  std::lock_guard lk(m_mutex);
  return m_memory->in_flight(id);
}

bool JobJournal::usable_locked() const { return m_file_mode && m_locked; }

std::expected<void, std::string> JobJournal::begin_hand_over(const std::string& id, const CreatedJob& job) {
  std::function<void(const std::string&, Stage)> observer;
  {
    std::lock_guard lk(m_mutex);
    m_memory->begin(HandOverRecord{id, job});
    // The store client refuses longer ids; one that got here all the same is
    // kept in the memory only rather than cut into another job's id.
    if (usable_locked() && id.size() <= journal_id_limit && !write_locked(hand_over_record(id, job), true)) {
      m_memory->end_hand_over(id);
      return std::unexpected("the job journal cannot be written (" + m_broken_why + ")");
    }
    observer = m_durable_observer;
  }
  if (observer) observer(id, Stage::HandOverDurable);
  return {};
}

void JobJournal::withdraw(const std::string& id) {
  std::lock_guard lk(m_mutex);
  m_memory->end_hand_over(id);
  // Not synced: a lost mark only makes the next start ask the scheduler
  // about the job once more.
  if (usable_locked() && id.size() <= journal_id_limit) (void)write_locked(id_record('W', id), false);
}

void JobJournal::record(const std::string& id, const JobOutcome& outcome) {
  std::function<void(const std::string&, Stage)> observer;
  {
    std::lock_guard lk(m_mutex);
    m_memory->remember(id, outcome, false);
    if (!usable_locked() || id.size() > journal_id_limit) return;
    if (!write_locked(outcome_record(id, outcome), false)) return;
    m_unsynced.push_back(id);
    observer = m_durable_observer;
  }
  if (observer) observer(id, Stage::Written);
}

void JobJournal::sync() {
  UniqueFd fd;
  std::vector<std::string> ids;
  std::function<void(const std::string&, Stage)> observer;
  {
    std::lock_guard lk(m_mutex);
    if (m_fd < 0 || m_unsynced.empty()) return;
    // A duplicate of the descriptor, so a rewrite that replaces the
    // journal's own one meanwhile cannot make this sync hit another file.
    fd.reset(::fcntl(m_fd, F_DUPFD_CLOEXEC, 0));
    ids.swap(m_unsynced);
    observer = m_durable_observer;
  }
  if (!fd) return;
  const bool synced = ::fdatasync(fd.get()) == 0;
  if (!synced) {
    const std::string why = errno_text();
    std::lock_guard lk(m_mutex);
    // What the failed sync covered is still in the memory: the next write
    // rewrites the whole file from it.
    broken_locked(why);
    return;
  }
  if (observer) {
    for (const auto& id : ids) observer(id, Stage::Synced);
  }
}

void JobJournal::mark_acknowledged(const std::string& id) {
  std::lock_guard lk(m_mutex);
  if (!m_memory->knows(id) || m_memory->acknowledged(id)) return;
  m_memory->acknowledge(id);
  // Not synced: a lost mark only repeats an acknowledgement after a power cut.
  if (usable_locked() && id.size() <= journal_id_limit) (void)write_locked(id_record('A', id), false);
}

std::vector<JournalEntry> JobJournal::unacknowledged() const {
  std::lock_guard lk(m_mutex);
  return m_memory->unacknowledged();
}

bool JobJournal::repair() {
  std::lock_guard lk(m_mutex);
  if (!m_broken) return true;
  if (!usable_locked()) return false;
  return rewrite_locked();
}

bool JobJournal::needs_compaction() const {
  std::lock_guard lk(m_mutex);
  return usable_locked() && !m_broken && m_records > compact_factor * (2 * finished_jobs_limit + 1) &&
         m_records > compact_factor * m_memory->needed_records();
}

void JobJournal::compact_if_needed() {
  std::lock_guard lk(m_mutex);
  if (usable_locked() && !m_broken && m_records > compact_factor * (2 * finished_jobs_limit + 1) &&
      m_records > compact_factor * m_memory->needed_records()) {
    (void)rewrite_locked();
  }
}

void JobJournal::set_durable_observer(std::function<void(const std::string&, Stage)> observer) {
  std::lock_guard lk(m_mutex);
  m_durable_observer = std::move(observer);
}

bool JobJournal::write_locked(std::string_view bytes, bool sync) {
  // A file that failed before is rewritten whole from the memory, which
  // already holds this record.
  if (m_broken || m_fd < 0) return rewrite_locked();
  const off_t before = ::lseek(m_fd, 0, SEEK_CUR);
  // One write per record, so a kill leaves at most this record torn.
  const bool ok = write_all(m_fd, bytes) && (!sync || ::fdatasync(m_fd) == 0);
  if (!ok) {
    const std::string why = errno_text();
    // A partial record would only be skipped by the reader; cut it anyway
    // so the file stays tidy. A cut that fails changes nothing: the file is
    // rewritten whole from the memory on the next write.
    if (before >= 0 && ::ftruncate(m_fd, before) == 0) (void)::lseek(m_fd, before, SEEK_SET);
    broken_locked(why);
    return false;
  }
  ++m_records;
  return true;
}

void JobJournal::broken_locked(const std::string& why) {
  if (!m_broken) {
    logger(log_jobs)->warn("job journal {} cannot be written ({}); retrying", m_path.filename().string(), why);
  }
  m_broken = true;
  m_broken_why = why;
}

void JobJournal::fall_back_locked(const std::string& why) {
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
  m_file_mode = false;
  m_unsynced.clear();
  m_fallback_why = log_safe(why);
  if (m_said_unavailable) return;
  m_said_unavailable = true;
  logger(log_jobs)->warn(
      "job journal {} is unavailable ({}); finished jobs of shop {} are remembered only until the agent stops",
      m_path.filename().string(), log_safe(why), log_safe(m_store.shop));
}

void JobJournal::removed_locked() {
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
  m_broken = false;
  m_unsynced.clear();
  // The next lease loads a fresh file: a store paired again starts anew.
  if (m_lock_fd >= 0) {
    ::close(m_lock_fd);
    m_lock_fd = -1;
  }
  m_locked = false;
  m_file_mode = false;
  auto lock = open_private(lock_path(m_path), O_RDWR | O_CREAT);
  if (lock) {
    m_lock_fd = lock->release();
    m_file_mode = true;
  }
}

// Writes the whole memory to a temp file, syncs it and renames it over the
// journal. True when the journal is healthy afterwards.
bool JobJournal::rewrite_locked() {
  if (m_fd >= 0) {
    struct stat st {};
    if (::fstat(m_fd, &st) == 0 && st.st_nlink == 0) {
      // The store was unpaired: its file is gone and must stay gone.
      ::close(m_fd);
      m_fd = -1;
      m_file_mode = false;
      return false;
    }
  }
  JournalContents contents;
  contents.entries = m_memory->entries();
  contents.in_flight = m_memory->in_flight();
  contents.unknown = m_unknown;
  const std::string bytes = encode_journal(m_store, contents);
  const fs::path tmp = m_path.string() + ".tmp";
  auto fd = open_private(tmp, O_RDWR | O_CREAT | O_TRUNC);
  if (!fd) {
    broken_locked(fd.error());
    return false;
  }
  const bool ok =
      write_all(fd->get(), bytes) && ::fdatasync(fd->get()) == 0 && ::rename(tmp.c_str(), m_path.c_str()) == 0;
  if (!ok) {
    const std::string why = errno_text();
    ::unlink(tmp.c_str());
    broken_locked(why);
    return false;
  }
  sync_dir(m_path.parent_path());
  if (m_fd >= 0) ::close(m_fd);
  m_fd = fd->release();
  ::lseek(m_fd, 0, SEEK_END);
  m_unsynced.clear();  // the new file was synced whole
  m_records = m_memory->needed_records() + m_unknown.size();
  if (m_broken) logger(log_jobs)->info("job journal {} is written again", m_path.filename().string());
  m_broken = false;
  m_broken_why.clear();
  return true;
}

void remove_journal(const fs::path& dir, const StoreIdentity& store) {
  const fs::path path = dir / journal_file_name(store);
  std::shared_ptr<JobJournal> open;
  {
    auto& reg = registry();
    std::lock_guard lk(reg.mutex);
    if (auto it = reg.open.find(path); it != reg.open.end()) open = it->second.lock();
  }
  std::error_code ec;
  bool removed = false;
  for (const fs::path& p : {path, dir / legacy_journal_file_name(store)}) {
    // Only a file that says it is this store's journal goes.
    if (identity_in(p) != store) continue;
    removed = fs::remove(p, ec) || removed;
  }
  if (removed) sync_dir(dir);
  if (open) {
    std::lock_guard lk(open->m_mutex);
    open->m_memory = std::make_unique<JobJournal::Memory>();
    open->m_unknown.clear();
    open->removed_locked();
  }
}

void prune_journals(const fs::path& dir, const std::vector<StoreIdentity>& keep) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    const bool journal = name.ends_with(".journal") || name.ends_with(".journal.tmp");
    if (!journal) continue;  // the directory may hold other files
    const auto identity = identity_in(e.path());
    if (!identity) continue;  // not recognisably a journal: leave it alone
    if (std::find(keep.begin(), keep.end(), *identity) != keep.end()) continue;
    std::error_code rm;
    fs::remove(e.path(), rm);
    if (name.ends_with(".journal")) {
      fs::path lock = e.path();
      lock.replace_extension(".lock");
      fs::remove(lock, rm);
    }
  }
}

}  // namespace agent_core
