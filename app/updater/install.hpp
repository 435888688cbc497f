#pragma once

// Installing a verified release on Linux. The application lives in one
// directory (the one holding the running executable); a release archive is a
// `.tar.gz` of that directory's contents.
//
// The archive is unpacked into a staging directory beside the install
// directory, then the two are swapped with renames. Until the swap nothing in
// the install directory changes, so any failure leaves the running version
// whole.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace agent_app::updater {

// Unpacks `archive` and swaps it in as `install_dir`. The archive must hold
// `executable_name` as an executable regular file at its top. Entries with an
// absolute path or a ".." component, links that could point outside the
// directory, and special files are refused.
std::expected<void, std::string> install_archive(std::string_view archive, const std::filesystem::path& install_dir,
                                                 const std::string& executable_name);

// The directory holding the running executable.
std::expected<std::filesystem::path, std::string> running_install_dir();

}  // namespace agent_app::updater
