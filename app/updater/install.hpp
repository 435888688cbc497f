#pragma once

// Installing a verified release on Linux.
//
// The agent lives in a program folder of its own (`lib/crateblossom-print/`
// under its prefix), which holds the executable, the window module and a
// `MANIFEST` that lists every entry of the folder. A release archive holds one
// folder `crateblossom-print-<version>/` with the same install tree inside, so
// its `lib/crateblossom-print/` is the new program folder, with a MANIFEST of
// its own.
//
// The updater replaces a program folder only when it holds exactly what its
// MANIFEST lists: a folder that also holds a merchant's other files (the agent
// unpacked into ~/Downloads, say) is never swapped out, because swapping it
// would delete those files.
//
// The archive is unpacked into a staging directory beside the program folder,
// then the new and the old folder are swapped with renames. Until the swap
// nothing in the program folder changes, so any failure leaves the running
// version whole. Afterwards only the entries the old MANIFEST lists are
// deleted.

#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace agent_app::updater {

inline constexpr std::string_view manifest_name = "MANIFEST";

// The entries a program folder's MANIFEST lists: relative paths, directories
// with a trailing "/", the MANIFEST itself among them.
std::expected<std::set<std::string>, std::string> read_manifest(const std::filesystem::path& program_dir);

// Succeeds when `program_dir` holds exactly the entries of its MANIFEST,
// nothing more and nothing missing; otherwise says what is wrong and how the
// merchant gets updates again.
std::expected<void, std::string> check_program_folder(const std::filesystem::path& program_dir);

// Unpacks `archive` (release `version`) and swaps its program folder in for
// `program_dir`. Both folders must match their MANIFESTs, and the new one must
// hold `executable_name` as an executable regular file. Entries with an
// absolute path or a ".." component, links that could point outside the
// archive's tree, special files and entries outside the release's folder are
// refused. Files and directories are created with at most mode 0755.
std::expected<void, std::string> install_release(std::string_view archive, const std::filesystem::path& program_dir,
                                                 const std::string& version, const std::string& executable_name);

// The folder holding the running executable.
std::expected<std::filesystem::path, std::string> running_program_dir();

// True for folders the system's package manager owns: everything under /usr
// except /usr/local, which is the administrator's own.
bool is_system_location(const std::filesystem::path& dir);

// True when the agent must not replace its program folder itself: a build made
// for a package manager, a program folder in a system location, or one whose
// parent the user cannot write (the swap renames entries there).
bool left_to_package_manager(const std::filesystem::path& program_dir, bool package_managed_build);

}  // namespace agent_app::updater
