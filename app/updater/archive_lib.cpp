/*
 * Opens libarchive with dlopen and fills a table of function pointers by name. Callers get either
 * a complete table or an error text, never a partly filled one.
 */
#include "app/updater/archive_lib.hpp"

#include <dlfcn.h>

namespace agent_app::updater {

namespace {

std::expected<ArchiveLib, std::string> load() {
  // CB_LIBARCHIVE_SONAME is the library the build found (libarchive.so.13).
  void* handle = ::dlopen(CB_LIBARCHIVE_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(std::string(CB_LIBARCHIVE_SONAME " cannot be loaded: ") + (why ? why : "unknown error"));
  }
  ArchiveLib lib;
  std::string missing;
// Only the first name that fails to resolve is kept for the message.
#define CB_ARCHIVE_RESOLVE(name)                                          \
  lib.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)); \
  if (lib.name == nullptr && missing.empty()) missing = #name;
  CB_ARCHIVE_FUNCTIONS(CB_ARCHIVE_RESOLVE)
#undef CB_ARCHIVE_RESOLVE
  if (!missing.empty()) {
    // Kept loaded: a library once loaded is never unloaded here.
    return std::unexpected(std::string(CB_LIBARCHIVE_SONAME " has no function ") + missing);
  }
  return lib;
}

}  // namespace

std::expected<const ArchiveLib*, std::string> archive_lib() {
  // The static is initialised once, even with concurrent callers, and keeps a failure too, so a
  // failed load is not retried within this process.
  static const std::expected<ArchiveLib, std::string> loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace agent_app::updater
