#include "core/jobs/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include "core/log.hpp"
#include "core/text.hpp"

namespace agent_core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view magic = "CBJRNL1\n";
// No record comes near this; a larger length field is damage.
constexpr std::uint32_t max_payload = 1u << 20;
// The file is rewritten once it holds this many times the records it needs.
constexpr std::size_t compact_factor = 4;

constexpr std::uint8_t flag_failed = 1;
constexpr std::uint8_t flag_error = 2;
constexpr std::uint8_t flag_code = 4;

constexpr std::array<std::uint32_t, 256> crc_table = [] {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}();

std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = crc_table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t get_u32(std::string_view in, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  return v;
}

void put_str(std::string& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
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
  put_str(p, s.api_base);
  put_str(p, s.shop);
  put_str(p, s.device_id);
  return frame(p);
}

std::string outcome_record(const std::string& id, const JobOutcome& o) {
  std::string p = "O";
  put_str(p, id);
  std::uint8_t flags = 0;
  if (o.failed) flags |= flag_failed;
  if (o.error) flags |= flag_error;
  if (o.error_code) flags |= flag_code;
  p.push_back(static_cast<char>(flags));
  if (o.error) put_str(p, *o.error);
  if (o.error_code) put_str(p, *o.error_code);
  return frame(p);
}

std::string acked_record(const std::string& id) {
  std::string p = "A";
  put_str(p, id);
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
  bool done() const { return m_at == m_p.size(); }

 private:
  std::string_view m_p;
  std::size_t m_at = 0;
};

// The memory a journal rebuilds from its records: insertion order, the
// limit, and acknowledged marks, exactly as a running worker keeps it.
struct Memory {
  std::map<std::string, JournalEntry> by_id;
  std::deque<std::string> order;

  void remember(const std::string& id, const JobOutcome& o, bool acked) {
    if (auto it = by_id.find(id); it != by_id.end()) {
      std::erase(order, id);
      by_id.erase(it);
    }
    if (order.size() >= finished_jobs_limit) {
      by_id.erase(order.front());
      order.pop_front();
    }
    order.push_back(id);
    by_id[id] = JournalEntry{id, o, acked};
  }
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

// Creates the missing directories of `dir`, each 0700.
bool make_private_dirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  if (!dir.has_parent_path() || dir.parent_path() == dir) return false;
  if (!make_private_dirs(dir.parent_path())) return false;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return true;
}

void sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Every open journal of the process, so each store has exactly one.
struct Registry {
  std::mutex mutex;
  std::map<fs::path, std::weak_ptr<JobJournal>> open;
};
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::string journal_file_name(const StoreIdentity& store) {
  // FNV-1a over the length-prefixed fields, so ("ab","c") and ("a","bc")
  // differ. The identity is also kept inside the file and checked on open.
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](std::string_view s) {
    std::string framed;
    put_str(framed, s);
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
  if (!bytes.starts_with(magic)) return out;
  Memory memory;
  std::size_t at = magic.size();
  while (bytes.size() - at >= 8) {
    const std::uint32_t len = get_u32(bytes, at);
    const std::uint32_t sum = get_u32(bytes, at + 4);
    if (len == 0 || len > max_payload || bytes.size() - at - 8 < len) break;
    const std::string_view payload = bytes.substr(at + 8, len);
    if (crc32(payload) != sum) break;
    PayloadReader r(payload.substr(1));
    const char type = payload[0];
    if (!out.store) {
      StoreIdentity s;
      if (type != 'H' || !r.str(s.api_base) || !r.str(s.shop) || !r.str(s.device_id) || !r.done()) break;
      out.store = std::move(s);
    } else if (type == 'O') {
      std::string id;
      std::uint8_t flags = 0;
      JobOutcome o;
      if (!r.str(id) || !r.byte(flags) || (flags & ~(flag_failed | flag_error | flag_code)) != 0) break;
      o.failed = (flags & flag_failed) != 0;
      if ((flags & flag_error) != 0 && !r.str(o.error.emplace())) break;
      if ((flags & flag_code) != 0 && !r.str(o.error_code.emplace())) break;
      if (!r.done()) break;
      memory.remember(id, o, false);
    } else if (type == 'A') {
      std::string id;
      if (!r.str(id) || !r.done()) break;
      if (auto it = memory.by_id.find(id); it != memory.by_id.end()) it->second.acknowledged = true;
    } else {
      break;
    }
    at += 8 + len;
    ++out.records;
    out.valid_bytes = at;
  }
  if (!out.store) {
    out.valid_bytes = 0;
    out.records = 0;
    return out;
  }
  for (const auto& id : memory.order) out.entries.push_back(memory.by_id.at(id));
  return out;
}

std::string encode_journal(const StoreIdentity& store, const std::vector<JournalEntry>& entries) {
  std::string out(magic);
  out += store_record(store);
  for (const auto& e : entries) {
    out += outcome_record(e.id, e.outcome);
    if (e.acknowledged) out += acked_record(e.id);
  }
  return out;
}

JobJournal::~JobJournal() {
  if (m_fd >= 0) ::close(m_fd);
}

std::shared_ptr<JobJournal> JobJournal::open(const fs::path& dir, const StoreIdentity& store) {
  const fs::path path = dir / journal_file_name(store);
  auto& reg = registry();
  std::lock_guard reg_lock(reg.mutex);
  if (auto it = reg.open.find(path); it != reg.open.end()) {
    if (auto existing = it->second.lock(); existing && existing->m_store == store) return existing;
  }

  auto journal = std::make_shared<JobJournal>();
  journal->m_store = store;
  journal->m_path = path;
  std::lock_guard lk(journal->m_mutex);
  // A journal that cannot use its file is registered all the same, so the
  // store's later workers share its memory and the log says it only once.
  reg.open[path] = journal;
  const auto unavailable = [&](const std::string& why) {
    journal->fall_back_locked(why);
    return journal;
  };

  if (!make_private_dirs(dir)) return unavailable("cannot create " + dir.string() + ": " + errno_text());
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return unavailable(errno_text());
  journal->m_fd = fd;

  std::string bytes;
  {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return unavailable("not a regular file");
    if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return unavailable(errno_text());
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
  }

  JournalContents contents = parse_journal(bytes);
  if (contents.store && *contents.store != store) {
    // Another store whose identity hashes alike: leave its file alone.
    ::close(fd);
    journal->m_fd = -1;
    return unavailable("the file belongs to another store");
  }
  for (const auto& e : contents.entries) journal->remember_locked(e.id, e.outcome, e.acknowledged);
  journal->m_records = contents.records;

  if (!contents.store) {
    // Empty (a crash right after creating it) or not a journal at all:
    // start it afresh.
    if (::ftruncate(fd, 0) != 0) return unavailable(errno_text());
    const std::string header = std::string(magic) + store_record(store);
    if (::pwrite(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()) || ::fdatasync(fd) != 0) {
      return unavailable(errno_text());
    }
    journal->m_records = 1;
    sync_dir(dir);
  } else if (contents.valid_bytes < bytes.size()) {
    // A torn or damaged tail: drop it so new records follow the good ones.
    logger(log_jobs)->warn("job journal {}: dropped {} damaged bytes at its end", path.filename().string(),
                           bytes.size() - contents.valid_bytes);
    if (::ftruncate(fd, static_cast<off_t>(contents.valid_bytes)) != 0 || ::fdatasync(fd) != 0) {
      return unavailable(errno_text());
    }
  }
  if (::lseek(fd, 0, SEEK_END) < 0) return unavailable(errno_text());
  return journal;
}

bool JobJournal::persistent() const {
  std::lock_guard lk(m_mutex);
  return m_fd >= 0;
}

std::optional<JobOutcome> JobJournal::find(const std::string& id) const {
  std::lock_guard lk(m_mutex);
  auto it = m_finished.find(id);
  if (it == m_finished.end()) return std::nullopt;
  return it->second.outcome;
}

void JobJournal::record(const std::string& id, const JobOutcome& outcome) {
  std::function<void(const std::string&, Stage)> observer;
  {
    std::lock_guard lk(m_mutex);
    remember_locked(id, outcome, false);
    if (m_fd < 0 || !append_locked(outcome_record(id, outcome), false)) return;
    m_unsynced.push_back(id);
    observer = m_durable_observer;
  }
  if (observer) observer(id, Stage::Written);
}

void JobJournal::sync() {
  int fd = -1;
  std::vector<std::string> ids;
  std::function<void(const std::string&, Stage)> observer;
  {
    std::lock_guard lk(m_mutex);
    if (m_fd < 0 || m_unsynced.empty()) return;
    // A duplicate of the descriptor, so a fall-back that closes the journal's
    // own one meanwhile cannot make this sync hit another file.
    fd = ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
    ids.swap(m_unsynced);
    observer = m_durable_observer;
  }
  if (fd < 0) return;
  const bool synced = ::fdatasync(fd) == 0;
  const std::string why = synced ? std::string() : errno_text();
  ::close(fd);
  if (!synced) {
    std::lock_guard lk(m_mutex);
    fall_back_locked(why);
    return;
  }
  if (observer) {
    for (const auto& id : ids) observer(id, Stage::Synced);
  }
}

void JobJournal::mark_acknowledged(const std::string& id) {
  std::lock_guard lk(m_mutex);
  auto it = m_finished.find(id);
  if (it == m_finished.end() || it->second.acknowledged) return;
  it->second.acknowledged = true;
  // Not synced: a lost mark only repeats an acknowledgement after a power cut.
  if (m_fd >= 0) append_locked(acked_record(id), false);
}

std::vector<JournalEntry> JobJournal::unacknowledged() const {
  std::lock_guard lk(m_mutex);
  std::vector<JournalEntry> out;
  for (const auto& id : m_order) {
    const auto& r = m_finished.at(id);
    if (!r.acknowledged) out.push_back(JournalEntry{id, r.outcome, false});
  }
  return out;
}

bool JobJournal::needs_compaction() const {
  std::lock_guard lk(m_mutex);
  return m_fd >= 0 && m_records > compact_factor * (2 * finished_jobs_limit + 1);
}

void JobJournal::compact_if_needed() {
  std::lock_guard lk(m_mutex);
  if (m_fd >= 0 && m_records > compact_factor * (2 * finished_jobs_limit + 1)) compact_locked();
}

void JobJournal::set_durable_observer(std::function<void(const std::string&, Stage)> observer) {
  std::lock_guard lk(m_mutex);
  m_durable_observer = std::move(observer);
}

void JobJournal::remember_locked(const std::string& id, const JobOutcome& outcome, bool acknowledged) {
  if (m_finished.contains(id)) {
    std::erase(m_order, id);
    m_finished.erase(id);
  }
  if (m_order.size() >= finished_jobs_limit) {
    m_finished.erase(m_order.front());
    m_order.pop_front();
  }
  m_order.push_back(id);
  m_finished[id] = Remembered{outcome, acknowledged};
}

bool JobJournal::append_locked(const std::string& bytes, bool sync) {
  // One write per record, so a kill leaves at most this record torn.
  const off_t before = ::lseek(m_fd, 0, SEEK_CUR);
  if (!write_all(m_fd, bytes) || (sync && ::fdatasync(m_fd) != 0)) {
    const std::string why = errno_text();
    // A partial record would hide every later one from the reader: cut it.
    if (before >= 0 && ::ftruncate(m_fd, before) != 0) {
      // Nothing more to do: the fall-back below takes over either way.
    }
    fall_back_locked(why);
    return false;
  }
  ++m_records;
  return true;
}

void JobJournal::fall_back_locked(const std::string& why) {
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
  m_unsynced.clear();
  if (m_said_unavailable) return;
  m_said_unavailable = true;
  logger(log_jobs)->warn(
      "job journal {} is unavailable ({}); finished jobs of shop {} are remembered only until the agent stops",
      m_path.filename().string(), why, m_store.shop);
}

std::vector<JournalEntry> JobJournal::entries_locked() const {
  std::vector<JournalEntry> out;
  for (const auto& id : m_order) {
    const auto& r = m_finished.at(id);
    out.push_back(JournalEntry{id, r.outcome, r.acknowledged});
  }
  return out;
}

void JobJournal::compact_locked() {
  struct stat st {};
  if (::fstat(m_fd, &st) != 0 || st.st_nlink == 0) {
    // The store was unpaired: its file is gone and must stay gone.
    ::close(m_fd);
    m_fd = -1;
    return;
  }
  const std::string bytes = encode_journal(m_store, entries_locked());
  const fs::path tmp = m_path.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;  // the old file stays valid; try again later
  if (!write_all(fd, bytes) || ::fdatasync(fd) != 0 || ::rename(tmp.c_str(), m_path.c_str()) != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return;
  }
  sync_dir(m_path.parent_path());
  ::close(m_fd);
  m_fd = fd;
  ::lseek(m_fd, 0, SEEK_END);
  m_unsynced.clear();  // the new file was synced whole
  m_records = 1 + m_order.size();
  for (const auto& [id, r] : m_finished) {
    if (r.acknowledged) ++m_records;
  }
}

void remove_journal(const fs::path& dir, const StoreIdentity& store) {
  const fs::path path = dir / journal_file_name(store);
  std::shared_ptr<JobJournal> open;
  {
    auto& reg = registry();
    std::lock_guard lk(reg.mutex);
    if (auto it = reg.open.find(path); it != reg.open.end()) {
      open = it->second.lock();
      reg.open.erase(it);
    }
  }
  std::error_code ec;
  if (fs::remove(path, ec)) sync_dir(dir);
  (void)open;  // its descriptor now points at an unlinked file; compaction notices
}

void prune_journals(const fs::path& dir, const std::vector<StoreIdentity>& keep) {
  std::vector<std::string> wanted;
  wanted.reserve(keep.size());
  for (const auto& s : keep) wanted.push_back(journal_file_name(s));
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    const bool journal = name.ends_with(".journal") || name.ends_with(".journal.tmp");
    if (!journal) continue;  // the directory may hold other files
    const std::string base = name.substr(0, name.find('.')) + ".journal";
    if (std::find(wanted.begin(), wanted.end(), base) != wanted.end()) continue;
    std::error_code rm;
    fs::remove(e.path(), rm);
  }
}

}  // namespace agent_core
