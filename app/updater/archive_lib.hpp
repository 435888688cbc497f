#pragma once

// libarchive, loaded the first time an update is unpacked. The agent runs
// for weeks between updates; linking it would map libarchive and what it
// pulls in (libxml2, ICU, the compressors) into every agent from its start.

#include <archive.h>
#include <archive_entry.h>

#include <expected>
#include <string>

namespace agent_app::updater {

// Every libarchive function the updater calls, once.
// clang-format off
#define CB_ARCHIVE_FUNCTIONS(X) \
  X(archive_read_new) \
  X(archive_read_free) \
  X(archive_read_support_filter_gzip) \
  X(archive_read_support_format_tar) \
  X(archive_read_open_memory) \
  X(archive_read_next_header) \
  X(archive_read_data_block) \
  X(archive_write_disk_new) \
  X(archive_write_disk_set_options) \
  X(archive_write_header) \
  X(archive_write_data_block) \
  X(archive_write_finish_entry) \
  X(archive_write_close) \
  X(archive_write_free) \
  X(archive_error_string) \
  X(archive_entry_pathname) \
  X(archive_entry_set_pathname) \
  X(archive_entry_filetype) \
  X(archive_entry_hardlink) \
  X(archive_entry_set_hardlink) \
  X(archive_entry_symlink) \
  X(archive_entry_perm) \
  X(archive_entry_set_perm) \
  X(archive_entry_size)
// clang-format on

// The functions, named as in <archive.h>.
struct ArchiveLib {
// The argument names the member, which parentheses cannot enclose.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define CB_ARCHIVE_MEMBER(name) decltype(&::name) name = nullptr;
  CB_ARCHIVE_FUNCTIONS(CB_ARCHIVE_MEMBER)
#undef CB_ARCHIVE_MEMBER
};

// The library, loaded on the first call and kept for the life of the
// process; the reason when it cannot be loaded.
std::expected<const ArchiveLib*, std::string> archive_lib();

}  // namespace agent_app::updater
