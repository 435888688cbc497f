#pragma once

// The release side of the store for updater tests: the feed at
// "/downloads/print-agent/latest.json" with scriptable answers, release
// archives served by path, and the tools to make real releases at test time:
// minisign key pairs and signatures from the real `minisign` program, and
// `.tar.gz` archives (of a directory, or of hand-made entries for hostile
// cases), in the published release layout with its MANIFEST:
//
//   crateblossom-print-<version>/install
//   crateblossom-print-<version>/bin/crateblossom-print -> ../lib/crateblossom-print/crateblossom-print
//   crateblossom-print-<version>/lib/crateblossom-print/   the program folder, with MANIFEST
//
//   test_support::StoreSim sim(test_support::SimOptions::https());
//   test_support::ReleaseFeed feed(sim);
//   auto keys = test_support::make_minisign_keys(dir);
//   auto sig = test_support::minisign_sign(keys, archive_path, test_support::release_comment("1.2.0"));
//   feed.serve_archive("/releases/agent-1.2.0.tar.gz", bytes);
//   feed.serve_feed(test_support::feed_json("1.2.0", feed.url_of("/releases/agent-1.2.0.tar.gz"), sig));

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/store_sim.hpp"

namespace test_support {

inline constexpr std::string_view feed_path = "/downloads/print-agent/latest.json";

struct MinisignKeyPair {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;

  // Base64 of the whole public key file: what the agent is configured with.
  std::string public_base64() const;
};

// Creates a key pair without a password in `dir` (files <name>.pub and
// <name>.key). Throws when minisign fails.
MinisignKeyPair make_minisign_keys(const std::filesystem::path& dir, const std::string& name = "release");

enum class SignStyle { prehashed, legacy };

// Signs `file` with the real minisign tool and returns the Base64 of the
// `.minisig` file it wrote. Throws when minisign fails.
std::string minisign_sign(const MinisignKeyPair& keys, const std::filesystem::path& file,
                          const std::string& trusted_comment, SignStyle style = SignStyle::prehashed);

std::string base64_encode(std::string_view bytes);
std::string base64_decode(std::string_view text);  // throws on invalid input

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

// One entry of a hand-made archive.
struct TarEntry {
  enum class Kind { file, directory, symlink, hardlink };
  std::string path;
  Kind kind = Kind::file;
  std::string data;  // file content, or the link target
  unsigned mode = 0644;
};

std::string make_tar_gz(const std::vector<TarEntry>& entries);

// The feed key of the machine running the test ("linux-x86_64").
std::string this_platform_key();
// A `.tar.gz` of the directory's contents, names relative to it ("./bin/x").
std::string tar_gz_of_directory(const std::filesystem::path& dir);

// The text of a program folder's MANIFEST listing `entries` (paths relative to
// the folder, directories with a trailing "/"); the parents of every entry and
// the MANIFEST itself are added.
std::string manifest_text(const std::vector<std::string>& entries, const std::string& version);
// Writes `program_dir`/MANIFEST listing everything the folder holds.
void write_manifest(const std::filesystem::path& program_dir, const std::string& version);

// "crateblossom-print-<version>/lib/crateblossom-print/": where the program
// folder lies inside a release archive.
std::string program_folder_in_release(const std::string& version);
// The entries of a release archive whose program folder holds `program`
// (paths relative to the program folder). A MANIFEST listing them is added
// unless `add_manifest` is false.
std::vector<TarEntry> release_entries(const std::string& version, const std::vector<TarEntry>& program,
                                      bool add_manifest = true);
// A release archive whose program folder is a copy of `program_dir` (which
// brings its own MANIFEST).
std::string release_archive(const std::filesystem::path& program_dir, const std::string& version);

// The trusted comment release signatures carry: "crateblossom-print <version> <platform>".
std::string release_comment(const std::string& version, const std::string& platform = this_platform_key());

// Every regular file, directory and link below `dir` with its type, mode
// bits and content (or target), for comparing two trees byte for byte.
std::vector<std::string> tree_listing(const std::filesystem::path& dir);

// A feed offering `version` with one platform entry (this machine's unless
// `platform_key` names another).
std::string feed_json(const std::string& version, const std::string& url, const std::string& signature,
                      const std::string& platform_key = this_platform_key());

class ReleaseFeed {
 public:
  explicit ReleaseFeed(StoreSim& sim);

  // The next feed requests get this answer (the last call wins).
  void serve_feed(std::string body, std::chrono::milliseconds delay = {});
  void serve_feed_status(int status, std::string body = {});
  // Serves `bytes` at `path`.
  void serve_archive(const std::string& path, std::string bytes, std::chrono::milliseconds delay = {});

  std::string url_of(std::string_view path) const { return m_sim.url(path); }
  std::size_t feed_requests() const { return m_sim.requests_to("GET", feed_path).size(); }
  std::size_t archive_requests(const std::string& path) const { return m_sim.requests_to("GET", path).size(); }

 private:
  StoreSim& m_sim;
};

}  // namespace test_support
