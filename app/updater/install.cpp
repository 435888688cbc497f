#include "app/updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "app/platform.hpp"

namespace fs = std::filesystem;

namespace agent_app::updater {

namespace {

std::string errno_text() { return std::strerror(errno); }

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

// True when a symbolic link with this target, anywhere in the tree, resolves
// inside the tree (given that every other link obeys the same rule).
bool link_target_stays_inside(std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  for (const auto& part : fs::path(std::string(target))) {
    if (part == "..") return false;
  }
  return true;
}

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::expected<void, std::string> extract(std::string_view bytes, const fs::path& staging) {
  std::unique_ptr<archive, ReadCloser> in(archive_read_new());
  std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
  if (!in || !out) return std::unexpected(std::string("out of memory"));
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Permissions are kept (the executable bit matters) but never ownership,
  // and nothing may be written through a link or above the staging root.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return std::unexpected("the update archive is damaged: " + std::string(archive_error_string(in.get())));
  }

  archive_entry* entry = nullptr;
  int r = ARCHIVE_OK;
  while ((r = archive_read_next_header(in.get(), &entry)) == ARCHIVE_OK) {
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    const auto refuse = [&](const std::string& why) {
      return std::unexpected("the update archive entry \"" + name + "\" " + why);
    };
    if (name.starts_with('/')) return refuse("has an absolute path");
    auto rel = inside_path(name);
    if (!rel) return refuse("leaves the install directory");

    const auto type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if (hardlink != nullptr) {
      auto target = inside_path(hardlink);
      if (std::string_view(hardlink).starts_with('/') || !target || target->empty()) {
        return refuse("is a hard link pointing outside the install directory");
      }
      archive_entry_set_hardlink(entry, (staging / *target).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !link_target_stays_inside(target)) {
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

    // The entry was checked to be relative; it is now placed under the
    // staging root by an absolute path, which libarchive would refuse to take
    // from the archive itself.
    archive_entry_set_pathname(entry, (staging / *rel).c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
      return refuse("cannot be unpacked: " + std::string(archive_error_string(out.get())));
    }
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int d = ARCHIVE_OK;
      while ((d = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN) {
          return refuse("cannot be written: " + std::string(archive_error_string(out.get())));
        }
      }
      if (d != ARCHIVE_EOF) {
        return std::unexpected("the update archive is damaged: " + std::string(archive_error_string(in.get())));
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return refuse("cannot be written: " + std::string(archive_error_string(out.get())));
    }
  }
  if (r != ARCHIVE_EOF) {
    return std::unexpected("the update archive is damaged: " + std::string(archive_error_string(in.get())));
  }
  if (archive_write_close(out.get()) < ARCHIVE_WARN) {
    return std::unexpected("the update archive cannot be unpacked: " + std::string(archive_error_string(out.get())));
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

 private:
  fs::path m_path;
};

std::expected<fs::path, std::string> make_temp_dir_beside(const fs::path& dir, std::string_view tag) {
  std::string tmpl = (dir.parent_path() / ("." + dir.filename().string() + "." + std::string(tag) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return std::unexpected("cannot create a directory beside " + dir.string() + ": " + errno_text());
  }
  return fs::path(tmpl);
}

// Puts `staging` in place of `dir`: one atomic exchange where the file system
// offers it, otherwise two renames with the old directory moved back if the
// second fails. Afterwards the old version is gone.
std::expected<void, std::string> swap_in(const fs::path& staging, const fs::path& dir) {
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) == 0) {
    std::error_code ec;
    fs::remove_all(staging, ec);  // now the old version; a leftover costs only disk space
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected("cannot replace " + dir.string() + ": " + errno_text());

  auto backup = make_temp_dir_beside(dir, "old");
  if (!backup) return std::unexpected(backup.error());
  // Renaming a directory over an empty one replaces it.
  if (::rename(dir.c_str(), backup->c_str()) != 0) {
    const auto why = errno_text();
    ::rmdir(backup->c_str());
    return std::unexpected("cannot move " + dir.string() + " aside: " + why);
  }
  if (::rename(staging.c_str(), dir.c_str()) != 0) {
    const auto why = errno_text();
    if (::rename(backup->c_str(), dir.c_str()) != 0) {
      return std::unexpected("cannot put the new version in place (" + why + ") nor the old one back: " +
                             errno_text() + "; the old version is in " + backup->string());
    }
    return std::unexpected("cannot put the new version in place: " + why);
  }
  std::error_code ec;
  fs::remove_all(*backup, ec);
  return {};
}

}  // namespace

std::expected<void, std::string> install_archive(std::string_view archive, const fs::path& install_dir,
                                                 const std::string& executable_name) {
  std::error_code ec;
  // Resolved, so that no link on the way can redirect the extraction and the
  // staging directory lands on the same file system as the real directory.
  const fs::path dir = fs::canonical(install_dir, ec);
  if (ec) return std::unexpected("the install directory " + install_dir.string() + " cannot be used: " + ec.message());
  struct stat dir_stat {};
  if (::stat(dir.c_str(), &dir_stat) != 0 || !S_ISDIR(dir_stat.st_mode)) {
    return std::unexpected("the install directory " + dir.string() + " is not a directory");
  }

  auto staging = make_temp_dir_beside(dir, "staging");
  if (!staging) return std::unexpected(staging.error());
  TreeGuard cleanup(*staging);

  if (auto unpacked = extract(archive, *staging); !unpacked) return unpacked;

  const fs::path exe = *staging / executable_name;
  const auto st = fs::symlink_status(exe, ec);
  if (ec || !fs::is_regular_file(st)) {
    return std::unexpected("the update archive does not contain the executable " + executable_name);
  }
  if ((st.permissions() & fs::perms::owner_exec) == fs::perms::none) {
    return std::unexpected("the update archive's " + executable_name + " is not executable");
  }
  if (::chmod(staging->c_str(), dir_stat.st_mode & 07777) != 0) {
    return std::unexpected("cannot set the permissions of " + staging->string() + ": " + errno_text());
  }
  return swap_in(*staging, dir);
}

std::expected<fs::path, std::string> running_install_dir() {
  auto exe = current_executable();
  if (!exe) return std::unexpected("cannot find the running executable: " + exe.error());
  return exe->parent_path();
}

}  // namespace agent_app::updater
