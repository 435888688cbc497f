/*
 * Makes release files for update tests and serves them from a StoreSim. A program folder or a list
 * of tar entries is laid out as a release, packed into a gzipped tar in memory, signed with the
 * minisign command line tool and named in a feed JSON that ReleaseFeed answers with. The signature
 * is made from a file on disk, so archive bytes have to be written out before they can be signed.
 * File, tool and archive failures mostly surface as std::runtime_error, so a broken setup stops a
 * test early.
 */
#include "tests/support/release_feed.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/process.hpp"

namespace fs = std::filesystem;

namespace test_support {

namespace {

// Runs a command to its end and throws unless it exits successfully; a run that yields no status
// counts as failed too. Both output streams are piped so that their text can go into the
// exception. `argv` must not be empty, since its first element names the tool in the messages.
void run_tool(const std::vector<std::string>& argv) {
  agent_core::SpawnOptions options;
  options.argv = argv;
  options.stdout_mode = agent_core::StreamMode::Pipe;
  options.stderr_mode = agent_core::StreamMode::Pipe;
  auto run = agent_core::run_process(options);
  if (!run) throw std::runtime_error("cannot run " + argv.front() + ": " + run.error());
  if (!run->status || !run->status->success()) {
    throw std::runtime_error(argv.front() + " failed: " + run->io.err + run->io.out);
  }
}

// A character's position is its 6-bit value, so the order matters. The array also holds a
// terminating NUL, which is why the decoder searches exactly 64 characters.
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// Each full group of three bytes becomes one 24-bit number, cut into four 6-bit indexes: "Man" is
// 0x4D616E, giving 19, 22, 5, 46 and so "TWFu".
std::string base64_encode(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts matter where char is signed: a byte such as 0xff would otherwise be negative, and
    // its sign bits would overwrite the neighbouring bytes in the OR.
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  // One byte left over fills two characters and two pads ("M" gives "TQ=="), two bytes fill three
  // and one pad ("Ma" gives "TWE="). Input whose length is a multiple of three, or empty, takes
  // neither branch.
  if (i + 1 == bytes.size()) {
    const unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Collects 6 bits per character and emits a byte whenever 8 are there. Padding and newlines are
// skipped wherever they stand and the length is not checked; other characters outside the
// alphabet, spaces included, throw.
std::string base64_decode(std::string_view text) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=' || c == '\n') continue;
    const char* p = std::find(alphabet, alphabet + 64, c);
    if (p == alphabet + 64) throw std::runtime_error("not Base64");
    acc = (acc << 6) | static_cast<unsigned>(p - alphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // For "TQ==" the accumulator is 19 * 64 + 16 = 1232 with 12 bits; 4 stay behind, and 1232 >>
      // 4 is 77, "M". Bits left at the end are dropped. Older bits shifting out of `acc` do no
      // harm, as the mask keeps only the newest whole byte.
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the file's content and creates missing parent folders. The mode is set after the stream
// is closed, so the umask has no say in it and a read-only mode does not hinder the writing.
void write_file(const fs::path& path, std::string_view bytes, unsigned mode) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  fs::permissions(path, static_cast<fs::perms>(mode));
}

std::string MinisignKeyPair::public_base64() const { return base64_encode(read_file(public_file)); }

// `-W` makes a key without a password, so neither this call nor later signing stops at a prompt;
// `-f` lets an existing pair of the same name be overwritten.
MinisignKeyPair make_minisign_keys(const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  MinisignKeyPair keys{dir / (name + ".pub"), dir / (name + ".key")};
  run_tool({"minisign", "-G", "-W", "-f", "-p", keys.public_file.string(), "-s", keys.secret_file.string()});
  return keys;
}

std::string minisign_sign(const MinisignKeyPair& keys, const fs::path& file, const std::string& trusted_comment,
                          SignStyle style) {
  const fs::path sig = file.string() + ".minisig";
  std::vector<std::string> argv{"minisign", "-S",           "-s", keys.secret_file.string(),
                                "-m",       file.string(),  "-x", sig.string(),
                                "-t",       trusted_comment};
  if (style == SignStyle::legacy) argv.push_back("-l");
  run_tool(argv);
  return base64_encode(read_file(sig));
}

// Packs the entries in the given order and does not check their paths. `out` is declared before
// the archive handle so that it is destroyed later: when an exception unwinds, freeing the handle
// may still write through the callback.
std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  std::string out;
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_pax_restricted(a.get());
  // Keeps libarchive from padding the last block, which would leave zero bytes after the end of
  // the gzip stream.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  // It captures nothing, as libarchive takes a plain function pointer; the output string arrives
  // through the client data pointer instead. The returned count tells libarchive that all bytes
  // were taken.
  const auto append = [](archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open(a.get(), &out, nullptr, append, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a.get()));
  }
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.path.c_str());
    archive_entry_set_perm(entry.get(), e.mode);
    // A fixed time keeps the entry headers independent of when the test runs.
    archive_entry_set_mtime(entry.get(), 1700000000, 0);
    switch (e.kind) {
      case TarEntry::Kind::file:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // Tar stores the size ahead of the data, so it has to be known before the header is
        // written.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
        break;
      case TarEntry::Kind::directory:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case TarEntry::Kind::symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.data.c_str());
        break;
      case TarEntry::Kind::hardlink:
        // A hard link has no type of its own here: it is a regular entry with a link target, taken
        // from `data`, and no body follows.
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), e.data.c_str());
        break;
    }
    // Mere warnings from libarchive throw as well, since only ARCHIVE_OK passes.
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK)
      throw std::runtime_error(archive_error_string(a.get()));
    if (e.kind == TarEntry::Kind::file && !e.data.empty()) {
      archive_write_data(a.get(), e.data.data(), e.data.size());
    }
  }
  // Closing writes the end of the archive and the gzip trailer into `out` before it is returned,
  // and reports a failure that the deleter would swallow.
  if (archive_write_close(a.get()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a.get()));
  return out;
}

namespace {

// The entries of a directory tree, names relative to it with `prefix` before them.
std::vector<TarEntry> entries_of_directory(const fs::path& dir, const std::string& prefix) {
  std::vector<TarEntry> entries;
  std::vector<fs::path> paths;
  for (const auto& e : fs::recursive_directory_iterator(dir)) paths.push_back(e.path());
  // Directory iteration has no set order. Sorting makes it repeatable and puts a folder before its
  // contents.
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    TarEntry t;
    t.path = prefix + p.lexically_relative(dir).string();
    // Looks at the link itself, not its target, so dangling links and links to folders are
    // recorded as links.
    const auto st = fs::symlink_status(p);
    t.mode = static_cast<unsigned>(st.permissions()) & 07777;
    if (fs::is_symlink(st)) {
      t.kind = TarEntry::Kind::symlink;
      t.data = fs::read_symlink(p).string();
    } else if (fs::is_directory(st)) {
      t.kind = TarEntry::Kind::directory;
    } else {
      t.data = read_file(p);
    }
    entries.push_back(std::move(t));
  }
  return entries;
}

// An entry's path as a MANIFEST lists it: no "./" in front, directories with
// a trailing "/".
std::string manifest_path(const TarEntry& e) {
  // A directory "./lib" becomes "lib/".
  std::string p = e.path;
  while (p.starts_with("./")) p.erase(0, 2);
  if (e.kind == TarEntry::Kind::directory && !p.ends_with('/')) p += '/';
  return p;
}

}  // namespace

std::string tar_gz_of_directory(const fs::path& dir) { return make_tar_gz(entries_of_directory(dir, "./")); }

// Lists each entry once in sorted order, with MANIFEST itself always among them, below a header
// line with version and platform.
std::string manifest_text(const std::vector<std::string>& entries, const std::string& version) {
  std::set<std::string> listed{"MANIFEST"};
  for (const auto& e : entries) {
    listed.insert(e);
    // Adds the parent folders of an entry: "a/b/c" brings in "a/" and "a/b/". A slash at the very
    // end is not a parent, so "a/b/" adds only "a/".
    for (auto slash = e.find('/'); slash != std::string::npos && slash + 1 < e.size(); slash = e.find('/', slash + 1)) {
      listed.insert(e.substr(0, slash + 1));
    }
  }
  std::string text = "# crateblossom-print " + version + " " + this_platform_key() + "\n";
  for (const auto& e : listed) text += e + "\n";
  return text;
}

// Records the folder as it is now, so it has to run again after files are added or removed.
// Running it twice changes nothing in the list, because MANIFEST is listed either way.
void write_manifest(const fs::path& program_dir, const std::string& version) {
  std::vector<std::string> entries;
  for (const auto& e : entries_of_directory(program_dir, "")) entries.push_back(manifest_path(e));
  write_file(program_dir / "MANIFEST", manifest_text(entries, version));
}

std::string program_folder_in_release(const std::string& version) {
  return "crateblossom-print-" + version + "/lib/crateblossom-print/";
}

// Puts `program` below the release's program folder, after a stub installer and a relative link
// from bin. The generated MANIFEST covers only the program entries, with paths relative to their
// folder.
std::vector<TarEntry> release_entries(const std::string& version, const std::vector<TarEntry>& program,
                                      bool add_manifest) {
  using K = TarEntry::Kind;
  const std::string top = "crateblossom-print-" + version + "/";
  const std::string folder = program_folder_in_release(version);
  std::vector<TarEntry> out{
      {top, K::directory, "", 0755},
      {top + "install", K::file, "#!/bin/sh\necho install " + version + "\n", 0755},
      {top + "bin/", K::directory, "", 0755},
      {top + "bin/crateblossom-print", K::symlink, "../lib/crateblossom-print/crateblossom-print", 0777},
      {top + "lib/", K::directory, "", 0755},
      {folder, K::directory, "", 0755},
  };
  std::vector<std::string> listed;
  for (const auto& e : program) {
    TarEntry t = e;
    t.path = folder + manifest_path(e);
    listed.push_back(manifest_path(e));
    out.push_back(std::move(t));
  }
  if (add_manifest) out.push_back({folder + "MANIFEST", K::file, manifest_text(listed, version), 0644});
  return out;
}

// Adds no MANIFEST of its own: one is packed only if the folder already holds it, for instance
// from write_manifest.
std::string release_archive(const fs::path& program_dir, const std::string& version) {
  return make_tar_gz(release_entries(version, entries_of_directory(program_dir, ""), false));
}

std::string release_comment(const std::string& version, const std::string& platform) {
  return "crateblossom-print " + version + " " + platform;
}

// One sorted line per entry with mode and link target or full content, so two trees can be
// compared as lists. Modes print in decimal: 0755 shows as 493. Owners and times are left out.
std::vector<std::string> tree_listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const auto st = fs::symlink_status(e.path());
    std::string line = e.path().lexically_relative(dir).string() +
                       " mode=" + std::to_string(static_cast<unsigned>(st.permissions()) & 07777);
    if (fs::is_symlink(st)) {
      line += " link=" + fs::read_symlink(e.path()).string();
    } else if (fs::is_directory(st)) {
      line += " dir";
    } else {
      line += " file=" + read_file(e.path());
    }
    out.push_back(std::move(line));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string this_platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

// The ordered JSON type keeps the keys in the order they are set. `signature` goes in unchanged,
// in the form minisign_sign returns.
std::string feed_json(const std::string& version, const std::string& url, const std::string& signature,
                      const std::string& platform_key) {
  nlohmann::ordered_json feed;
  feed["version"] = version;
  feed["notes"] = "Release " + version;
  feed["pub_date"] = "2025-01-01T00:00:00Z";
  feed["platforms"][platform_key] = {{"signature", signature}, {"url", url}};
  return feed.dump();
}

// Until a test serves a feed, the feed path answers 204 with no release on offer.
ReleaseFeed::ReleaseFeed(StoreSim& sim) : m_sim(sim) { serve_feed_status(204); }

// The body is sent as given, without parsing, so a test can serve malformed JSON too.
void ReleaseFeed::serve_feed(std::string body, std::chrono::milliseconds delay) {
  m_sim.reply("GET", std::string(feed_path), SimReply::json(200, std::move(body)).after(delay));
}

void ReleaseFeed::serve_feed_status(int status, std::string body) {
  m_sim.reply("GET", std::string(feed_path), SimReply::text(status, std::move(body)));
}

// `path` has to match the path in the feed's url for a download to reach these bytes.
void ReleaseFeed::serve_archive(const std::string& path, std::string bytes, std::chrono::milliseconds delay) {
  m_sim.reply("GET", path, SimReply::text(200, std::move(bytes), "application/gzip").after(delay));
}

}  // namespace test_support
