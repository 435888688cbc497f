#pragma once

// A small file system of its own (a tmpfs) at a directory, to fill up and
// free again: a full disk, for real, under the agent's state. Needs the right
// to mount (root); mounted() says whether it worked, so a test can skip.

#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace test_support {

class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& where, const std::string& size) : m_where(where) {
    std::filesystem::create_directories(where);
    const std::string options = "size=" + size + ",mode=0700";
    m_mounted = ::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (m_mounted) ::umount2(m_where.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return m_mounted; }

  // Fills what is left with one file.
  void fill() {
    std::ofstream out(m_where / "filler", std::ios::binary);
    const std::string block(65536, 'f');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  void free_space() {
    std::error_code ec;
    std::filesystem::remove(m_where / "filler", ec);
  }

 private:
  std::filesystem::path m_where;
  bool m_mounted = false;
};

}  // namespace test_support
