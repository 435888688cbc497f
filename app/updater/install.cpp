#include "app/updater/install.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "app/platform/program.hpp"
#include "app/updater/archive_lib.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace fs = std::filesystem;

namespace agent_app::updater {

namespace {

// A relative path inside the tree, with "." components dropped; nullopt when
// it is absolute or climbs out with "..".
std::optional<fs::path> inside_path(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  fs::path out;
  for (const auto& part : fs::path(std::string(name))) {
    const auto s = part.string();
    if (s.empty() || s == ".") continue;
    if (s == "..") return std::nullopt;
    out /= part;
  }
  return out;
}

// True when a symbolic link at `link` (a path inside the archive) with this
// target resolves inside the part of the tree it belongs to: the program
// folder for links in it, since only that folder is installed, else the
// release folder `top`. The target may climb with leading ".." (as the
// launcher link in bin/ does) no higher than that part's root, and never
// again after descending. Links are never extracted through other links, so
// the folders a link lies in are real ones, and every link obeying this rule
// keeps each other one inside too.
bool link_stays_inside(const fs::path& link, std::string_view target, const std::string& top) {
  if (target.empty() || target.starts_with('/')) return false;
  std::vector<fs::path> dirs(link.begin(), link.end());
  if (dirs.empty()) return false;
  dirs.pop_back();  // the link's own name
  const std::vector<fs::path> program_root{top, "lib", "crateblossom-print"};
  const bool in_program =
      dirs.size() >= program_root.size() && std::equal(program_root.begin(), program_root.end(), dirs.begin());
  const std::size_t root_depth = in_program ? program_root.size() : 1;
  if (dirs.size() < root_depth) return false;
  std::size_t climb = dirs.size() - root_depth;
  bool descended = false;
  for (const auto& part : fs::path(std::string(target))) {
    if (part == "..") {
      if (descended || climb == 0) return false;
      --climb;
    } else if (!part.empty() && part != ".") {
      descended = true;
    }
  }
  return true;
}

struct ReadCloser {
  const ArchiveLib* lib;
  void operator()(archive* a) const { lib->archive_read_free(a); }
};
struct WriteCloser {
  const ArchiveLib* lib;
  void operator()(archive* a) const { lib->archive_write_free(a); }
};

// Unpacks the release archive into `staging`. Every entry must lie inside the
// release's one folder `top`.
std::expected<void, std::string> extract(std::string_view bytes, const fs::path& staging, const std::string& top) {
  auto lib = archive_lib();
  if (!lib) return std::unexpected("the update archive cannot be unpacked: " + lib.error());
  const ArchiveLib& a = **lib;
  std::unique_ptr<archive, ReadCloser> in(a.archive_read_new(), ReadCloser{&a});
  std::unique_ptr<archive, WriteCloser> out(a.archive_write_disk_new(), WriteCloser{&a});
  if (!in || !out) return std::unexpected(std::string("out of memory"));
  a.archive_read_support_filter_gzip(in.get());
  a.archive_read_support_format_tar(in.get());
  // Permissions are kept (the executable bit matters) but never ownership,
  // and nothing may be written through a link or above the staging root.
  a.archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (a.archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return std::unexpected("the update archive is damaged: " + std::string(a.archive_error_string(in.get())));
  }

  archive_entry* entry = nullptr;
  int r = ARCHIVE_OK;
  while ((r = a.archive_read_next_header(in.get(), &entry)) == ARCHIVE_OK) {
    const char* raw_name = a.archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    const auto refuse = [&](const std::string& why) {
      std::string text = "the update archive entry \"";
      text += name;
      text += "\" ";
      text += why;
      return std::unexpected(std::move(text));
    };
    if (name.starts_with('/')) return refuse("has an absolute path");
    auto rel = inside_path(name);
    if (!rel) return refuse("leaves the install directory");

    const auto type = a.archive_entry_filetype(entry);
    const char* hardlink = a.archive_entry_hardlink(entry);
    if (hardlink != nullptr) {
      auto target = inside_path(hardlink);
      if (std::string_view(hardlink).starts_with('/') || !target || target->empty()) {
        return refuse("is a hard link pointing outside the install directory");
      }
      a.archive_entry_set_hardlink(entry, (staging / *target).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = a.archive_entry_symlink(entry);
      if (target == nullptr || !link_stays_inside(*rel, target, top)) {
        return refuse("is a symbolic link pointing outside the install directory");
      }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return refuse("is not a file, directory or link");
    }
    if (rel->empty()) {
      // The archive's own root ("./"): the staging directory already stands for it.
      if (type != AE_IFDIR || hardlink != nullptr) return refuse("has no name");
      continue;
    }
    if (*rel->begin() != top) return refuse("lies outside the release folder " + top + "/");

    // The entry was checked to be relative; it is now placed under the
    // staging root by an absolute path, which libarchive would refuse to take
    // from the archive itself.
    a.archive_entry_set_pathname(entry, (staging / *rel).c_str());
    // Nothing of the program may be writable by anyone but its owner.
    a.archive_entry_set_perm(entry, a.archive_entry_perm(entry) & 0755);
    if (a.archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
      return refuse("cannot be unpacked: " + std::string(a.archive_error_string(out.get())));
    }
    if (a.archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int d = ARCHIVE_OK;
      while ((d = a.archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
        if (a.archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN) {
          return refuse("cannot be written: " + std::string(a.archive_error_string(out.get())));
        }
      }
      if (d != ARCHIVE_EOF) {
        return std::unexpected("the update archive is damaged: " + std::string(a.archive_error_string(in.get())));
      }
    }
    if (a.archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return refuse("cannot be written: " + std::string(a.archive_error_string(out.get())));
    }
  }
  if (r != ARCHIVE_EOF) {
    return std::unexpected("the update archive is damaged: " + std::string(a.archive_error_string(in.get())));
  }
  if (a.archive_write_close(out.get()) < ARCHIVE_WARN) {
    return std::unexpected("the update archive cannot be unpacked: " + std::string(a.archive_error_string(out.get())));
  }
  return {};
}

// Removes a directory tree when it goes out of scope, unless released.
class TreeGuard {
 public:
  explicit TreeGuard(fs::path p) : m_path(std::move(p)) {}
  ~TreeGuard() {
    if (m_path.empty()) return;
    std::error_code ec;
    fs::remove_all(m_path, ec);
  }
  TreeGuard(const TreeGuard&) = delete;
  TreeGuard& operator=(const TreeGuard&) = delete;
  void release() { m_path.clear(); }

 private:
  fs::path m_path;
};

std::expected<fs::path, std::string> make_temp_dir_beside(const fs::path& dir, std::string_view tag) {
  std::string tmpl =
      (dir.parent_path() / ("." + dir.filename().string() + "." + std::string(tag) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return std::unexpected("cannot create a directory beside " + dir.string() + ": " +
                           agent_core::system_error_text(errno));
  }
  return fs::path(tmpl);
}

// A MANIFEST line names an entry inside the folder: relative, no empty, "."
// or ".." component, and a trailing "/" only to mark a directory.
bool valid_manifest_entry(std::string_view line) {
  if (line.empty() || line.starts_with('/')) return false;
  std::string_view rest = line.ends_with('/') ? line.substr(0, line.size() - 1) : line;
  for (;;) {
    const auto slash = rest.find('/');
    const auto part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// Every entry below `dir` in MANIFEST form; links are listed, never followed.
std::expected<std::set<std::string>, std::string> folder_entries(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = it->path().lexically_relative(dir).string();
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) rel += '/';
    out.insert(std::move(rel));
  }
  if (ec) return std::unexpected("cannot list " + dir.string() + ": " + ec.message());
  return out;
}

// A few names of a list for a message: "a, b, c and 4 more".
std::string some_names(const std::vector<std::string>& names) {
  constexpr std::size_t shown = 3;
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < shown; ++i) out += (i == 0 ? "" : ", ") + names[i];
  if (names.size() > shown) out += " and " + std::to_string(names.size() - shown) + " more";
  return out;
}

// Reads the MANIFEST of `program_dir`; `label` names the folder in messages.
std::expected<std::set<std::string>, std::string> read_manifest_of(const fs::path& program_dir,
                                                                   const std::string& label) {
  const fs::path path = program_dir / manifest_name;
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(st)) {
    return std::unexpected(label + " has no " + std::string(manifest_name) + " listing the agent's files");
  }
  // A real one lists a handful of entries; anything near this size is not one.
  constexpr std::uintmax_t max_size = 1 << 20;
  if (fs::file_size(path, ec) > max_size || ec) {
    return std::unexpected("the " + std::string(manifest_name) + " in " + label + " is too large");
  }
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    return std::unexpected("cannot read the " + std::string(manifest_name) + " in " + label);
  }

  std::set<std::string> entries;
  std::size_t number = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    ++number;
    if (line.empty() || line.starts_with('#')) continue;
    if (!valid_manifest_entry(line)) {
      return std::unexpected("the " + std::string(manifest_name) + " in " + label + " is not valid (line " +
                             std::to_string(number) + ")");
    }
    entries.emplace(line);
  }
  return entries;
}

// How a folder differs from its MANIFEST.
struct ManifestMismatch {
  std::vector<std::string> extra;    // present, not listed
  std::vector<std::string> missing;  // listed, not present
};

// The folder's listed entries when it matches its MANIFEST exactly; a text
// when the MANIFEST cannot be read, or the differences.
std::expected<std::set<std::string>, std::variant<std::string, ManifestMismatch>> match_manifest(
    const fs::path& dir, const std::string& label) {
  using Failure = std::variant<std::string, ManifestMismatch>;
  auto listed = read_manifest_of(dir, label);
  if (!listed) return std::unexpected(Failure(listed.error()));
  auto present = folder_entries(dir);
  if (!present) return std::unexpected(Failure(present.error()));
  ManifestMismatch m;
  std::set_difference(present->begin(), present->end(), listed->begin(), listed->end(), std::back_inserter(m.extra));
  std::set_difference(listed->begin(), listed->end(), present->begin(), present->end(), std::back_inserter(m.missing));
  if (!m.extra.empty() || !m.missing.empty()) return std::unexpected(Failure(std::move(m)));
  return *listed;
}

// Deletes what `listed` names inside `dir` (files and links first, then the
// directories, deepest first), then `dir` itself. True when `dir` is gone;
// anything not listed stays where it is.
bool remove_listed(const fs::path& dir, const std::set<std::string>& listed) {
  for (const auto& entry : listed) {
    if (!entry.ends_with('/')) ::unlink((dir / entry).c_str());
  }
  for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
    if (it->ends_with('/')) ::rmdir((dir / it->substr(0, it->size() - 1)).c_str());
  }
  return ::rmdir(dir.c_str()) == 0;
}

// Puts `fresh` in place of `dir`: one atomic exchange where the file system
// offers it, otherwise two renames with the old folder moved back if the
// second fails. Returns where the old folder now is (inside `staging`).
std::expected<fs::path, std::string> swap_in(const fs::path& fresh, const fs::path& dir, const fs::path& staging) {
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) == 0) return fresh;
  if (errno != EINVAL && errno != ENOSYS)
    return std::unexpected("cannot replace " + dir.string() + ": " + agent_core::system_error_text(errno));

  fs::path previous = staging / "previous";
  if (::rename(dir.c_str(), previous.c_str()) != 0) {
    return std::unexpected("cannot move " + dir.string() + " aside: " + agent_core::system_error_text(errno));
  }
  if (::rename(fresh.c_str(), dir.c_str()) != 0) {
    const auto why = agent_core::system_error_text(errno);
    if (::rename(previous.c_str(), dir.c_str()) != 0) {
      return std::unexpected("cannot put the new version in place (" + why + ") nor the old one back: " +
                             agent_core::system_error_text(errno) + "; the old version is in " + previous.string());
    }
    return std::unexpected("cannot put the new version in place: " + why);
  }
  return previous;
}

}  // namespace

std::expected<std::set<std::string>, std::string> read_manifest(const fs::path& program_dir) {
  return read_manifest_of(program_dir, "the program folder " + program_dir.string());
}

std::expected<void, std::string> check_program_folder(const fs::path& program_dir) {
  auto matched = match_manifest(program_dir, "the program folder " + program_dir.string());
  if (matched) return {};
  if (const auto* text = std::get_if<std::string>(&matched.error())) {
    return std::unexpected(*text + "; nothing was changed. Install the agent into a folder of its own to get updates.");
  }
  const auto& m = std::get<ManifestMismatch>(matched.error());
  if (!m.extra.empty()) {
    return std::unexpected("the program folder " + program_dir.string() +
                           " holds files that are not part of the agent (" + some_names(m.extra) +
                           "); nothing was changed. Install the agent into a folder of its own to get updates.");
  }
  return std::unexpected("the program folder " + program_dir.string() + " lacks files of the agent that its " +
                         std::string(manifest_name) + " lists (" + some_names(m.missing) +
                         "); nothing was changed. Reinstall the agent to get updates.");
}

std::expected<void, std::string> install_release(std::string_view archive, const fs::path& program_dir,
                                                 const std::string& version, const std::string& executable_name) {
  std::error_code ec;
  // Resolved, so that no link on the way can redirect the extraction and the
  // staging directory lands on the same file system as the real folder.
  const fs::path dir = fs::canonical(program_dir, ec);
  if (ec) return std::unexpected("the program folder " + program_dir.string() + " cannot be used: " + ec.message());
  struct stat dir_stat {};
  if (::stat(dir.c_str(), &dir_stat) != 0 || !S_ISDIR(dir_stat.st_mode)) {
    return std::unexpected("the program folder " + dir.string() + " is not a directory");
  }
  if (auto checked = check_program_folder(dir); !checked) return checked;
  // Checked just above; read again for the removal after the swap.
  auto old_entries = read_manifest(dir);
  if (!old_entries) return std::unexpected(old_entries.error());

  auto staging = make_temp_dir_beside(dir, "update");
  if (!staging) return std::unexpected(staging.error());
  TreeGuard cleanup(*staging);

  const std::string top = "crateblossom-print-" + version;
  if (auto unpacked = extract(archive, *staging, top); !unpacked) return unpacked;

  const fs::path fresh = *staging / top / "lib" / "crateblossom-print";
  const std::string fresh_name = top + "/lib/crateblossom-print/";
  for (const fs::path& p : {*staging / top, *staging / top / "lib", fresh}) {
    if (!fs::is_directory(fs::symlink_status(p, ec))) {
      return std::unexpected("the update archive has no program folder " + fresh_name);
    }
  }
  const std::string fresh_label = "the update archive's " + fresh_name;
  if (auto matched = match_manifest(fresh, fresh_label); !matched) {
    if (const auto* text = std::get_if<std::string>(&matched.error())) return std::unexpected(*text);
    const auto& m = std::get<ManifestMismatch>(matched.error());
    return std::unexpected(fresh_label + " does not match its " + std::string(manifest_name) + " (" +
                           (m.extra.empty() ? "missing " + some_names(m.missing) : "unlisted " + some_names(m.extra)) +
                           ")");
  }

  const fs::path exe = fresh / executable_name;
  const auto st = fs::symlink_status(exe, ec);
  if (ec || !fs::is_regular_file(st)) {
    return std::unexpected("the update archive does not contain the executable " + executable_name);
  }
  if ((st.permissions() & fs::perms::owner_exec) == fs::perms::none) {
    return std::unexpected("the update archive's " + executable_name + " is not executable");
  }
  if (::chmod(fresh.c_str(), dir_stat.st_mode & 07777) != 0) {
    return std::unexpected("cannot set the permissions of " + fresh.string() + ": " +
                           agent_core::system_error_text(errno));
  }

  auto old_dir = swap_in(fresh, dir, *staging);
  if (!old_dir) return std::unexpected(old_dir.error());
  // Only what the old MANIFEST lists is deleted. Should anything have
  // appeared in the old folder since the check, the staging directory that
  // now holds it stays, and costs only disk space.
  if (!remove_listed(*old_dir, *old_entries)) {
    cleanup.release();
    agent_core::logger(agent_core::log_updater)
        ->warn("the previous version's folder held files its MANIFEST does not list; they are kept in {}",
               old_dir->string());
  }
  return {};
}

std::expected<fs::path, std::string> running_program_dir() {
  auto exe = current_executable();
  if (!exe) return std::unexpected("cannot find the running executable: " + exe.error());
  return exe->parent_path();
}

bool is_system_location(const fs::path& dir) {
  auto it = dir.begin();
  if (it == dir.end() || *it != "/") return false;
  if (++it == dir.end() || *it != "usr") return false;
  return ++it == dir.end() || *it != "local";
}

bool left_to_package_manager(const fs::path& program_dir, bool package_managed_build) {
  if (package_managed_build) return true;
  std::error_code ec;
  fs::path dir = fs::canonical(program_dir, ec);
  if (ec) dir = program_dir.lexically_normal();
  if (is_system_location(dir)) return true;
  // The swap creates and renames entries in the parent folder. access() asks
  // as the real user; root passes it everywhere, which the rule above covers.
  return ::access(dir.parent_path().c_str(), W_OK | X_OK) != 0;
}

}  // namespace agent_app::updater
