#include "core/config.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "build_info.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"

namespace agent_core {

namespace {

std::string os_text(int err) { return std::system_category().message(err); }

// Closes a descriptor when the scope ends, whatever path leaves it.
class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }
  // Closes now and reports the error, because a failed close can be the first
  // sign that written data did not reach the disk.
  int close_checked() {
    const int fd = std::exchange(m_fd, -1);
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int m_fd;
};

// Reads the whole file, or nothing when it cannot be read or is larger than
// Config::max_file_bytes.
std::optional<std::string> read_capped(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO planted at the path from hanging startup; a
  // regular file ignores the flag.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > Config::max_file_bytes) return std::nullopt;

  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    // The size seen by fstat can be stale if the file grows while we read.
    if (text.size() + static_cast<std::size_t>(n) > Config::max_file_bytes) return std::nullopt;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// Reads one pairing object with the same rules as the top level.
Pairing read_pairing(const json::Json& value, json::Fields& outer) {
  json::Fields f(value);
  Pairing p{
      .api_base = f.string_or("api_base", ""),
      .device_id = f.string_or("device_id", ""),
      .shop = f.string_or("shop", ""),
      .device_name = f.string_or("device_name", ""),
      .token = f.opt_string("token"),
  };
  if (!f.ok()) outer.fail("pairing: " + f.error());
  return p;
}

void write_json_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          // Everything else, including multi-byte UTF-8, is valid inside a
          // JSON string as it stands.
          out += ch;
        }
    }
  }
  out += '"';
}

// Writes `key` and `value` as one member line at the given indent.
void write_member(std::string& out, int indent, std::string_view key, std::string_view value) {
  out.append(static_cast<std::size_t>(indent), ' ');
  write_json_string(out, key);
  out += ": ";
  write_json_string(out, value);
}

bool all_valid_utf8(const Config& c) {
  auto ok = [](std::string_view s) { return is_valid_utf8(s); };
  if (c.last_api_base && !ok(*c.last_api_base)) return false;
  return std::ranges::all_of(c.pairings, [&](const Pairing& p) {
    return ok(p.api_base) && ok(p.device_id) && ok(p.shop) && ok(p.device_name) && (!p.token || ok(*p.token));
  });
}

std::expected<void, std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<RawConfig, std::string> RawConfig::parse(std::string_view text) {
  if (!is_valid_utf8(text)) return std::unexpected("the file is not valid UTF-8");
  // No raw NUL byte is valid anywhere in JSON text, and the parser would take
  // one as the end of the input and ignore whatever follows it.
  if (text.find('\0') != std::string_view::npos) return std::unexpected("the file holds a NUL byte");
  auto doc = json::parse_strict(text);
  if (!doc) return std::unexpected(doc.error());

  json::Fields f(*doc);
  RawConfig raw;
  if (const json::Json* list = f.array_or_missing("pairings")) {
    raw.pairings.reserve(list->size());
    for (const json::Json& item : *list) {
      raw.pairings.push_back(read_pairing(item, f));
      if (!f.ok()) break;
    }
  }
  raw.poll_wait = f.u64_or("poll_wait", 20);
  raw.last_api_base = f.opt_string("last_api_base");
  raw.api_base = f.string_or("api_base", "");
  raw.device_id = f.string_or("device_id", "");
  raw.shop = f.string_or("shop", "");
  raw.device_name = f.string_or("device_name", "");
  raw.token = f.opt_string("token");
  if (!f.ok()) return std::unexpected(f.error());
  return raw;
}

Config Config::from_raw(RawConfig raw) {
  Config c{
      .pairings = std::move(raw.pairings), .poll_wait = raw.poll_wait, .last_api_base = std::move(raw.last_api_base)};
  // An older agent kept a single store at the top level. Its device id is what
  // makes it a store; an empty API base is carried over as it stands.
  if (c.pairings.empty() && !raw.device_id.empty()) {
    c.pairings.push_back(Pairing{.api_base = raw.api_base,
                                 .device_id = std::move(raw.device_id),
                                 .shop = std::move(raw.shop),
                                 .device_name = std::move(raw.device_name),
                                 .token = std::move(raw.token)});
  }
  if (!c.last_api_base && !raw.api_base.empty()) c.last_api_base = std::move(raw.api_base);
  return c;
}

Config Config::load(const std::filesystem::path& path) {
  // A damaged file must not keep the agent from starting: it counts as no
  // file, and the next save replaces it.
  auto text = read_capped(path);
  if (!text) return Config{};
  auto raw = RawConfig::parse(*text);
  if (!raw) return Config{};
  return from_raw(std::move(*raw));
}

std::expected<std::string, std::string> Config::to_json() const {
  // A string that is not UTF-8 would make the whole file unreadable at the
  // next start and so lose every store; refuse to write it instead.
  if (!all_valid_utf8(*this)) return std::unexpected("the configuration holds text that is not valid UTF-8");

  std::string out = "{\n  \"pairings\": ";
  if (pairings.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < pairings.size(); ++i) {
      const Pairing& p = pairings[i];
      out += "    {\n";
      write_member(out, 6, "api_base", p.api_base);
      out += ",\n";
      write_member(out, 6, "device_id", p.device_id);
      out += ",\n";
      write_member(out, 6, "shop", p.shop);
      out += ",\n";
      write_member(out, 6, "device_name", p.device_name);
      if (p.token) {
        out += ",\n";
        write_member(out, 6, "token", *p.token);
      }
      out += i + 1 < pairings.size() ? "\n    },\n" : "\n    }\n";
    }
    out += "  ]";
  }
  out += ",\n  \"poll_wait\": " + std::to_string(poll_wait);
  if (last_api_base) {
    out += ",\n";
    write_member(out, 2, "last_api_base", *last_api_base);
  }
  out += "\n}";
  return out;
}

std::expected<void, std::string> Config::save(const std::filesystem::path& path) const {
  auto text = to_json();
  if (!text) return std::unexpected(text.error());

  const std::filesystem::path dir = path.parent_path();
  if (auto made = make_private_dirs(dir); !made) return made;

  // The new text goes to a temp file beside the target and is renamed over it
  // only once it is complete and on disk, so a crash or a full disk at any
  // moment leaves either the old file or the new one, never a cut one.
  std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_text(errno));
  const std::string tmp = tmpl;
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::unlink(tmp.c_str());
    return std::unexpected(os_text(err));
  };

  if (::fchmod(fd.get(), 0600) != 0) return fail(errno);
  if (auto w = write_all(fd.get(), *text); !w) {
    ::unlink(tmp.c_str());
    return w;
  }
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (const int err = fd.close_checked(); err != 0) return fail(err);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);

  // Make the rename itself durable. The file is already complete whichever
  // name survives a power cut, so a directory that cannot be synced (some
  // file systems refuse) is not worth failing the save over.
  Fd dfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) ::fsync(dfd.get());
  return {};
}

std::optional<Pairing> Config::upsert(Pairing p) {
  last_api_base = p.api_base;
  // A store is identified by its shop and API base; a new pairing of the same
  // store replaces the old one in place, whatever device id it carried.
  auto it =
      std::ranges::find_if(pairings, [&](const Pairing& q) { return q.shop == p.shop && q.api_base == p.api_base; });
  if (it == pairings.end()) {
    pairings.push_back(std::move(p));
    return std::nullopt;
  }
  return std::exchange(*it, std::move(p));
}

std::expected<void, std::string> make_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0) {
      // The umask may have taken owner bits away; the directory must stay
      // usable and private.
      ::chmod(partial.c_str(), 0700);
      continue;
    }
    // An existing directory is fine even where mkdir reports something other
    // than EEXIST (a read-only file system, a parent we may not write to).
    const int err = errno;
    struct stat st {};
    if (::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected(os_text(err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

bool Config::drop_file_token(const Pairing& identity, std::string_view token) {
  for (Pairing& p : pairings) {
    if (p.api_base == identity.api_base && p.shop == identity.shop && p.device_id == identity.device_id && p.token &&
        *p.token == token) {
      p.token.reset();
      return true;
    }
  }
  return false;
}

std::filesystem::path state_dir() {
  const std::string app(build::app_id);
  if (const char* x = std::getenv("XDG_STATE_HOME"); x != nullptr && *x == '/') return std::filesystem::path(x) / app;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
    return std::filesystem::path(home) / ".local" / "state" / app;
  // No usable environment: the home directory of the account itself (with
  // getpwuid_r, as getpwuid's record is shared by every thread).
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* pw = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &pw) == 0 && pw != nullptr &&
      pw->pw_dir != nullptr && *pw->pw_dir == '/')
    return std::filesystem::path(pw->pw_dir) / ".local" / "state" / app;
  return {};
}

std::optional<Pairing> Config::remove(std::string_view device_id) {
  auto it = std::ranges::find_if(pairings, [&](const Pairing& q) { return q.device_id == device_id; });
  if (it == pairings.end()) return std::nullopt;
  Pairing removed = std::move(*it);
  pairings.erase(it);
  return removed;
}

}  // namespace agent_core
