/*
 * Checks how a Config is read from a file, written back and changed in memory. The loading tests
 * write a text into a fresh directory and compare the whole loaded Config, where anything damaged
 * has to give the defaults. The saving tests compare exact bytes, file modes and the directory's
 * entries, so a leftover temporary file or a half-written config shows up. The upsert and remove
 * tests touch no file. A few tests change the umask, the working directory, a signal handler or a
 * resource limit; these belong to the whole process, so they are put back right after the save and
 * before its result is checked.
 */
#include "core/config.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

using namespace agent_core;
namespace fs = std::filesystem;

// Failure messages show records as their file text rather than raw bytes.
namespace agent_core {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// the type it prints. A config that cannot be written as JSON, for instance one with invalid
// UTF-8, prints its error in angle brackets.
void PrintTo(const Config& c, std::ostream* os) {
  auto text = c.to_json();
  *os << (text ? *text : "<" + text.error() + ">");
}
// Wraps the pairing in a Config so that the same writer prints it; the output therefore also shows
// the default poll_wait.
void PrintTo(const Pairing& p, std::ostream* os) { PrintTo(Config{.pairings = {p}}, os); }
}  // namespace agent_core

namespace {

// Writes by length and in binary mode, since several cases contain NUL bytes. The ASSERT ends only
// this helper, not the test that called it.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// A file that cannot be opened gives an empty string and no failure of its own; the comparison in
// the calling test then fails.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The mask removes the file type and keeps the permission bits together with setuid, setgid and
// sticky, so an unexpected special bit fails the comparison too.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sorted because directory_iterator promises no order. Hidden files are listed as well, so a
// temporary file with a leading dot would be noticed; subdirectories are named but not entered.
std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// Uses a new directory for each call, so no case sees another's file.
Config load_text(std::string_view text) {
  test_support::TempDir dir;
  write_file(dir / "config.json", text);
  return Config::load(dir / "config.json");
}

// What a load gives for a missing file. Comparing against the whole object catches a reader that
// keeps part of a damaged file.
const Config default_config{};

// The parameters follow the order of Pairing's fields, which the initialiser below relies on: four
// of the five are strings, so a swapped pair would still compile. Without a token argument the
// pairing has none, which is not the same as an empty one.
Pairing pairing(std::string api_base, std::string device_id, std::string shop, std::string device_name = "mac",
                std::optional<std::string> token = std::nullopt) {
  return {std::move(api_base), std::move(device_id), std::move(shop), std::move(device_name), std::move(token)};
}

std::string print(const Config& c) {
  auto text = c.to_json();
  return text ? *text : "<" + text.error() + ">";
}

// ---------------------------------------------------------------------------
// Loading

TEST(ConfigLoad, MissingFileGivesDefaults) {
  // The parent directory is missing as well, so this covers a first start with nothing on disk.
  test_support::TempDir dir;
  const Config c = Config::load(dir / "nope" / "config.json");
  EXPECT_TRUE(c.pairings.empty());
  EXPECT_EQ(c.poll_wait, 20u);
  EXPECT_FALSE(c.last_api_base.has_value());
}

// Every file below would load as something other than the default if its
// damage were ignored (most set poll_wait 7 or carry a pairing), so a reader
// that skips the check fails the case.
struct DamagedCase {
  const char* why;
  // A std::string and not a char pointer, because some texts carry a NUL byte that would otherwise
  // end them.
  std::string text;
};

// Without this GoogleTest would print the raw bytes of the struct as the parameter's value. The
// short reason names the case.
void PrintTo(const DamagedCase& k, std::ostream* os) { *os << k.why; }

class DamagedFileCountsAsMissing : public testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedFileCountsAsMissing, LoadsTheDefaultConfig) {
  const Config c = load_text(GetParam().text);
  EXPECT_EQ(c, default_config) << GetParam().why << "\nloaded: " << print(c);
}

// Holds just the keys a case needs to differ from the default. A missing device_name or token is
// no damage, so a case built on it fails to load only because of what is added around it.
const std::string good_pairing = R"({"api_base":"https://a","device_id":"d1","shop":"s1.myshopify.com"})";

// The default poll_wait is 20, so a case that would read as 20 also carries a pairing; otherwise a
// refused file and an accepted one would look alike. 18446744073709551616 is 2^64, one more than
// 64 bits hold. 128 arrays inside the object make 129 levels, while the table further down accepts
// 100 arrays, so the cap lies between. The 100000 arrays would exhaust the stack of a parser that
// recurses without a limit. NUL bytes are added as a char because a string literal converted to
// std::string ends at the first one.
INSTANTIATE_TEST_SUITE_P(
    Table, DamagedFileCountsAsMissing,
    testing::Values(
        DamagedCase{"empty file", ""}, DamagedCase{"only white space", " \n\t "},
        DamagedCase{"not an object: array", "[" + good_pairing + "]"},
        DamagedCase{"not an object: string", R"("poll_wait")"}, DamagedCase{"not an object: null", "null"},
        DamagedCase{"cut off half way", R"({"pairings":[)" + good_pairing},
        DamagedCase{"trailing text", R"({"poll_wait":7} x)"}, DamagedCase{"a second object", R"({"poll_wait":7}{})"},
        DamagedCase{"trailing comma", R"({"poll_wait":7},)"},
        DamagedCase{"NUL byte after the value", std::string(R"({"poll_wait":7})") + '\0'},
        DamagedCase{"text after a NUL byte", std::string(R"({"poll_wait":7})") + '\0' + "garbage"},
        DamagedCase{"NUL byte between tokens", std::string(R"({"poll_wait":7)") + '\0' + "}"},
        DamagedCase{"comment", "// settings\n{\"poll_wait\":7}"},
        DamagedCase{"duplicate top-level key", R"({"poll_wait":7,"poll_wait":7})"},
        DamagedCase{"duplicate key inside a pairing",
                    R"({"pairings":[{"shop":"a","device_id":"d","shop":"a"}],"poll_wait":7})"},
        DamagedCase{"duplicate key inside an unknown value", R"({"extra":{"k":1,"k":1},"poll_wait":7})"},
        DamagedCase{"pairings null", R"({"pairings":null,"poll_wait":7})"},
        DamagedCase{"pairings a string", R"({"pairings":"none","poll_wait":7})"},
        DamagedCase{"pairings an object", R"({"pairings":{},"poll_wait":7})"},
        DamagedCase{"pairing not an object", R"({"pairings":[)" + good_pairing + R"(,"d2"],"poll_wait":7})"},
        DamagedCase{"pairing string key null", R"({"pairings":[{"shop":null,"device_id":"d"}]})"},
        DamagedCase{"pairing string key a number", R"({"pairings":[{"device_id":42}]})"},
        DamagedCase{"pairing token a number", R"({"pairings":[{"device_id":"d","token":42}]})"},
        DamagedCase{"poll_wait -1", R"({"pairings":[)" + good_pairing + R"(],"poll_wait":-1})"},
        DamagedCase{"poll_wait 2.5", R"({"pairings":[)" + good_pairing + R"(],"poll_wait":2.5})"},
        DamagedCase{"poll_wait 20.0 (written as a fraction)",
                    R"({"pairings":[)" + good_pairing + R"(],"poll_wait":20.0})"},
        DamagedCase{"poll_wait with exponent", R"({"pairings":[)" + good_pairing + R"(],"poll_wait":1e2})"},
        DamagedCase{"poll_wait past 64 bits",
                    R"({"pairings":[)" + good_pairing + R"(],"poll_wait":18446744073709551616})"},
        DamagedCase{"poll_wait a string", R"({"pairings":[)" + good_pairing + R"(],"poll_wait":"20"})"},
        DamagedCase{"poll_wait null", R"({"pairings":[)" + good_pairing + R"(],"poll_wait":null})"},
        DamagedCase{"poll_wait a boolean", R"({"pairings":[)" + good_pairing + R"(],"poll_wait":true})"},
        DamagedCase{"last_api_base a number", R"({"poll_wait":7,"last_api_base":1})"},
        DamagedCase{"single-store device_id null", R"({"device_id":null,"api_base":"https://a"})"},
        DamagedCase{"single-store api_base a number", R"({"device_id":"d","api_base":1})"},
        DamagedCase{"single-store token an object", R"({"device_id":"d","token":{}})"},
        DamagedCase{"invalid UTF-8 in a value", "{\"pairings\":[{\"device_id\":\"d\",\"shop\":\"caf\xE9\"}]}"},
        DamagedCase{"invalid UTF-8 in an unknown key", "{\"x\xFF\":1,\"poll_wait\":7}"},
        DamagedCase{"overlong UTF-8 encoding", "{\"poll_wait\":7,\"x\":\"\xC0\xAF\"}"},
        DamagedCase{"UTF-8 surrogate bytes", "{\"poll_wait\":7,\"x\":\"\xED\xA0\x80\"}"},
        DamagedCase{"lone surrogate escape", R"({"poll_wait":7,"x":"\ud800"})"},
        DamagedCase{"control character inside a string", "{\"poll_wait\":7,\"x\":\"a\nb\"}"},
        DamagedCase{"deep nesting",
                    R"({"poll_wait":7,"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}"},
        DamagedCase{"nesting just past the cap",
                    R"({"poll_wait":7,"x":)" + std::string(128, '[') + std::string(128, ']') + "}"}));

TEST(ConfigLoad, FileLargerThanTheCapCountsAsMissing) {
  test_support::TempDir dir;
  // Valid JSON that sets poll_wait, padded one byte past the cap.
  const std::string head = R"({"poll_wait":7,"pad":")";
  const std::string tail = "\"}";
  // The head is 22 bytes and the tail 2, so the padding is the cap less 24 and the file comes out
  // at exactly the cap.
  std::string text = head + std::string(Config::max_file_bytes - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(text.size(), Config::max_file_bytes);
  write_file(dir / "config.json", text);
  EXPECT_EQ(Config::load(dir / "config.json").poll_wait, 7u) << "a file of exactly the cap is read";

  // The extra byte goes inside the pad string, so the JSON stays valid and its size is the only
  // reason left to refuse it. The limit is inclusive: exactly the cap loads, one byte more does
  // not.
  text.insert(head.size(), "x");
  write_file(dir / "config.json", text);
  EXPECT_EQ(Config::load(dir / "config.json"), default_config);
}

TEST(ConfigLoad, DirectoryOrFifoAtThePathCountsAsMissing) {
  test_support::TempDir dir;
  // On POSIX systems a directory can be opened for reading and fails only at the read, so a
  // successful open does not yet mean that there is a file.
  fs::create_directory(dir / "config.json");
  EXPECT_EQ(Config::load(dir / "config.json"), default_config);

  // A FIFO with no writer would block a plain open forever.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  // If the load did wait for a writer, the test would hang here and not report a failure.
  EXPECT_EQ(Config::load(dir / "fifo.json"), default_config);
}

// Loading must neither repair, rename nor back up a damaged file. The bytes are compared for the
// first, the directory's entries for the other two.
TEST(ConfigLoad, DamagedFileIsLeftUntouched) {
  test_support::TempDir dir;
  const std::string damaged = R"({"poll_wait":-1})";
  write_file(dir / "config.json", damaged);
  (void)Config::load(dir / "config.json");
  EXPECT_EQ(read_file(dir / "config.json"), damaged);
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"config.json"});
}

// The expected value is a complete Config; fields that a case does not name keep their defaults,
// so a value that the loader sets without being asked fails the case.
struct LoadCase {
  const char* why;
  std::string text;
  Config expected;
};

void PrintTo(const LoadCase& k, std::ostream* os) { *os << k.why; }

class ConfigLoadReads : public testing::TestWithParam<LoadCase> {};

TEST_P(ConfigLoadReads, TheExpectedConfig) {
  const Config c = load_text(GetParam().text);
  EXPECT_EQ(c, GetParam().expected) << GetParam().why << "\nloaded:   " << print(c)
                                    << "\nexpected: " << print(GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigLoadReads,
    testing::Values(
        LoadCase{"empty object", "{}", {}},
        LoadCase{"missing pairing keys are empty and token absent",
                 R"({"pairings":[{"shop":"s"}]})",
                 {.pairings = {pairing("", "", "s", "")}}},
        LoadCase{
            "full current layout",
            R"({"pairings":[{"api_base":"https://a","device_id":"d1","shop":"s1","device_name":"n1","token":"cbd_1"},)"
            R"({"api_base":"https://b","device_id":"d2","shop":"s2","device_name":"n2"}],)"
            R"("poll_wait":45,"last_api_base":"https://b"})",
            {.pairings = {pairing("https://a", "d1", "s1", "n1", "cbd_1"), pairing("https://b", "d2", "s2", "n2")},
             .poll_wait = 45,
             .last_api_base = "https://b"}},
        LoadCase{"null token and null last_api_base mean absent",
                 R"({"pairings":[{"device_id":"d","token":null}],"last_api_base":null})",
                 {.pairings = {pairing("", "d", "", "")}}},
        LoadCase{"unknown keys of every type are skipped",
                 R"({"x":{"y":[1,{"z":null}]},"pairings":[{"device_id":"d","extra":[true]}],"poll_wait":3,"w":-2.5})",
                 {.pairings = {pairing("", "d", "", "")}, .poll_wait = 3}},
        LoadCase{"keys are case-sensitive", R"({"Poll_Wait":5,"PAIRINGS":null})", {}},
        LoadCase{"poll_wait 0", R"({"poll_wait":0})", {.poll_wait = 0}},
        LoadCase{"poll_wait at the 64-bit maximum",
                 R"({"poll_wait":18446744073709551615})",
                 {.poll_wait = 18446744073709551615u}},
        LoadCase{"white space around the value", " \r\n\t{\"poll_wait\":7}\n\n  ", {.poll_wait = 7}},
        LoadCase{"escapes and non-ASCII text are decoded",
                 R"({"pairings":[{"device_id":"d","shop":"a\"b\\c\u00e9\ud83d\ude00","device_name":"Zoë’s Mac"}]})",
                 {.pairings = {pairing("", "d", "a\"b\\c\xC3\xA9\xF0\x9F\x98\x80", "Zo\xC3\xAB\xE2\x80\x99s Mac")}}},
        // A UTF-8 byte-order mark is not JSON, but an editor may add one; the
        // reader skips it rather than lose every store over an invisible mark.
        LoadCase{"UTF-8 byte-order mark", "\xEF\xBB\xBF{\"poll_wait\":7}", {.poll_wait = 7}},
        LoadCase{"nesting within the cap",
                 R"({"poll_wait":7,"x":)" + std::string(100, '[') + std::string(100, ']') + "}",
                 {.poll_wait = 7}},

        // The older single-store layout.
        LoadCase{
            "single store moves into the list with its token",
            R"({"api_base":"https://a","device_id":"d","shop":"s","device_name":"n","token":"cbd_old","poll_wait":9})",
            {.pairings = {pairing("https://a", "d", "s", "n", "cbd_old")},
             .poll_wait = 9,
             .last_api_base = "https://a"}},
        LoadCase{"single store with an empty device_id gives no pairing but sets last_api_base",
                 R"({"api_base":"https://a","device_id":"","shop":"s","token":"t"})",
                 {.last_api_base = "https://a"}},
        LoadCase{"single store without device_id gives no pairing",
                 R"({"api_base":"https://a","shop":"s"})",
                 {.last_api_base = "https://a"}},
        LoadCase{"single store with an empty api_base still moves, last_api_base stays absent",
                 R"({"device_id":"d","shop":"s"})",
                 {.pairings = {pairing("", "d", "s", "")}}},
        LoadCase{"single store with a null token moves without one",
                 R"({"api_base":"https://a","device_id":"d","token":null})",
                 {.pairings = {pairing("https://a", "d", "", "")}, .last_api_base = "https://a"}},
        LoadCase{"an explicit empty list still takes the single store",
                 R"({"pairings":[],"api_base":"https://a","device_id":"d"})",
                 {.pairings = {pairing("https://a", "d", "", "")}, .last_api_base = "https://a"}},
        LoadCase{"a non-empty list wins over the single store, whose api_base still fills last_api_base",
                 R"({"pairings":[{"api_base":"https://b","device_id":"d2"}],"api_base":"https://a","device_id":"d1"})",
                 {.pairings = {pairing("https://b", "d2", "", "")}, .last_api_base = "https://a"}},
        LoadCase{"a present last_api_base is kept over the single store's api_base",
                 R"({"api_base":"https://a","device_id":"d","last_api_base":"https://c"})",
                 {.pairings = {pairing("https://a", "d", "", "")}, .last_api_base = "https://c"}}));

// ---------------------------------------------------------------------------
// Saving

TEST(ConfigSave, EmptyConfigExactBytes) {
  // An absent last_api_base is left out and not written as null, and the file ends without a line
  // break.
  test_support::TempDir dir;
  ASSERT_TRUE(Config{}.save(dir / "config.json"));
  EXPECT_EQ(read_file(dir / "config.json"), "{\n  \"pairings\": [],\n  \"poll_wait\": 20\n}");
}

TEST(ConfigSave, FullConfigExactBytes) {
  test_support::TempDir dir;
  // The two pairings differ in having a token, so the expected text shows the key both written and
  // left out. The largest 64-bit poll_wait has to appear digit for digit; passing through a double
  // would round it.
  const Config c{.pairings = {pairing("https://a.example", "dev-1", "one.myshopify.com", "Front desk", "cbd_legacy"),
                              pairing("https://b.example", "dev-2", "two.myshopify.com", "Front desk")},
                 .poll_wait = 18446744073709551615u,
                 .last_api_base = "https://b.example"};
  ASSERT_TRUE(c.save(dir / "config.json"));
  EXPECT_EQ(read_file(dir / "config.json"),
            "{\n"
            "  \"pairings\": [\n"
            "    {\n"
            "      \"api_base\": \"https://a.example\",\n"
            "      \"device_id\": \"dev-1\",\n"
            "      \"shop\": \"one.myshopify.com\",\n"
            "      \"device_name\": \"Front desk\",\n"
            "      \"token\": \"cbd_legacy\"\n"
            "    },\n"
            "    {\n"
            "      \"api_base\": \"https://b.example\",\n"
            "      \"device_id\": \"dev-2\",\n"
            "      \"shop\": \"two.myshopify.com\",\n"
            "      \"device_name\": \"Front desk\"\n"
            "    }\n"
            "  ],\n"
            "  \"poll_wait\": 18446744073709551615,\n"
            "  \"last_api_base\": \"https://b.example\"\n"
            "}");
}

TEST(ConfigSave, StringsAreEscapedExactlyAndReadBackUnchanged) {
  test_support::TempDir dir;
  // Quote, backslash, every short escape, other control bytes, DEL, and
  // multi-byte UTF-8 including the line separators JSON allows raw.
  const std::string name = std::string("a\"b\\c/\b\f\n\r\t\x01\x1f\x7f") + "\xC3\xA9\xF0\x9F\x98\x80\xE2\x80\xA8";
  const Config c{.pairings = {pairing("", "d", "", name)}};
  ASSERT_TRUE(c.save(dir / "config.json"));
  const std::string text = read_file(dir / "config.json");
  EXPECT_NE(text.find("\"device_name\": \"a\\\"b\\\\c/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f"
                      "\xC3\xA9\xF0\x9F\x98\x80\xE2\x80\xA8\"\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(Config::load(dir / "config.json"), c);
}

TEST(ConfigSave, RoundTripDropsUnknownAndSingleStoreKeys) {
  test_support::TempDir dir;
  // Mixes both layouts. The list is not empty, so the single store "old" is dropped, but its
  // api_base survives as last_api_base. The pairing has no device_name, which is written back as
  // an empty string.
  write_file(dir / "config.json",
             R"({"theme":"dark","pairings":[{"shop":"s","device_id":"d","note":1,"api_base":"https://a"}],)"
             R"("device_id":"old","api_base":"https://old","poll_wait":30})");
  const Config loaded = Config::load(dir / "config.json");
  ASSERT_TRUE(loaded.save(dir / "config.json"));
  EXPECT_EQ(read_file(dir / "config.json"),
            "{\n"
            "  \"pairings\": [\n"
            "    {\n"
            "      \"api_base\": \"https://a\",\n"
            "      \"device_id\": \"d\",\n"
            "      \"shop\": \"s\",\n"
            "      \"device_name\": \"\"\n"
            "    }\n"
            "  ],\n"
            "  \"poll_wait\": 30,\n"
            "  \"last_api_base\": \"https://old\"\n"
            "}");
  // The first load already did the conversion, so loading the saved file gives the same Config and
  // nothing is moved a second time.
  EXPECT_EQ(Config::load(dir / "config.json"), loaded);
}

TEST(ConfigSave, CreatesPrivateDirectoriesAndFileWhateverTheUmask) {
  test_support::TempDir dir;
  // With a umask of 0 nothing is masked off, so ordinary creation modes would leave the files open
  // to others. The expected 0700 and 0600 can then only come from modes the save asks for itself.
  const mode_t old_umask = ::umask(0);
  // The result is kept and checked only after the umask is back, since a failing ASSERT returns
  // from the test at once and would leave the changed umask to the tests that follow.
  const auto saved = Config{}.save(dir / "a" / "b" / "config.json");
  ::umask(old_umask);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(dir / "a" / "b" / "config.json"), 0600u);
  EXPECT_EQ(mode_of(dir.path()), 0700u) << "an existing directory keeps its mode";
}

TEST(ConfigSave, ReplacingAnExistingFileMakesItPrivate) {
  test_support::TempDir dir;
  // The old file is made readable by everyone below, so keeping the mode of the file being
  // replaced would fail the 0600 check.
  write_file(dir / "config.json", "{}");
  ::chmod((dir / "config.json").c_str(), 0644);
  ASSERT_TRUE(Config{.poll_wait = 5}.save(dir / "config.json"));
  EXPECT_EQ(mode_of(dir / "config.json"), 0600u);
  EXPECT_EQ(Config::load(dir / "config.json").poll_wait, 5u);
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"config.json"}) << "no temp file is left";
}

TEST(ConfigSave, RelativePathSavesIntoTheWorkingDirectory) {
  test_support::TempDir dir;
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir.path());
  // A bare file name has an empty parent path, which must count as the working directory and not
  // as a directory to create.
  const auto saved = Config{.poll_wait = 4}.save("config.json");
  // Goes back before the first ASSERT, so that a failure cannot leave later tests inside a
  // temporary directory.
  fs::current_path(old_cwd);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(Config::load(dir / "config.json").poll_wait, 4u);
}

// The blocker is also the one entry expected in the directory afterwards. The error is the
// operating system's own text, compared in full.
struct SaveFailure {
  const char* why;
  std::string blocker;  // a regular file created at this relative path first
  std::string target;   // where to save, relative to the temp dir
  std::string error;
};

void PrintTo(const SaveFailure& k, std::ostream* os) { *os << k.why; }

class ConfigSaveFails : public testing::TestWithParam<SaveFailure> {};

TEST_P(ConfigSaveFails, WithTheOsTextAndNothingChanged) {
  test_support::TempDir dir;
  write_file(dir / GetParam().blocker, "keep me");
  const Config c{.pairings = {pairing("https://a", "d", "s")}, .poll_wait = 9, .last_api_base = "https://a"};
  const Config before = c;

  // The target lies below a regular file, so no directory can be made there. The checks that
  // follow make sure that the attempt neither replaced the blocker nor left anything beside it.
  const auto saved = c.save(dir / GetParam().target);
  ASSERT_FALSE(saved) << GetParam().why;
  EXPECT_EQ(saved.error(), GetParam().error) << GetParam().why;
  EXPECT_EQ(c, before);
  EXPECT_EQ(read_file(dir / GetParam().blocker), "keep me");
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{GetParam().blocker}) << "nothing else was created";
}

// The file stands once directly above the target and once a level higher, where a directory would
// have to be created first. Both depths have to report the same error.
INSTANTIATE_TEST_SUITE_P(Table, ConfigSaveFails,
                         testing::Values(SaveFailure{"parent is a file", "file", "file/config.json", "Not a directory"},
                                         SaveFailure{"an ancestor is a file", "file", "file/sub/config.json",
                                                     "Not a directory"}));

TEST(ConfigSave, TargetThatIsADirectoryFailsAndLeavesNoTempFile) {
  test_support::TempDir dir;
  fs::create_directory(dir / "config.json");
  // Putting a file in place of a directory can fail as late as the final rename, when the
  // temporary file already exists. The listing below therefore checks the cleanup as well as the
  // error.
  const auto saved = Config{}.save(dir / "config.json");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Is a directory");
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"config.json"});
  EXPECT_TRUE(fs::is_directory(dir / "config.json"));
}

TEST(ConfigSave, WriteFailureKeepsTheOldFileWhole) {
  test_support::TempDir dir;
  const Config old_config{.pairings = {pairing("https://a", "d1", "s1")}, .last_api_base = "https://a"};
  ASSERT_TRUE(old_config.save(dir / "config.json"));
  const std::string old_bytes = read_file(dir / "config.json");

  // A file-size limit makes write() fail part way, as a full disk would.
  Config bigger = old_config;
  // The 4096-byte shop name makes the new file far larger than the 64-byte limit set below, so the
  // write has to fail whatever the rest of the layout looks like.
  bigger.upsert(pairing("https://b", "d2", std::string(4096, 's')));
  struct rlimit old_limit {};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, write() returns EFBIG, the "File too large" expected below.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Lowers only the soft limit. The hard limit stays as it was, because an unprivileged process
  // could not raise it again.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Both the limit and the handler are restored straight after this call: the limit applies to
  // every file the process writes, including a test log.
  const auto saved = bigger.save(dir / "config.json");
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "File too large");
  // Unchanged bytes show that the save does not open the old file for overwriting; doing so would
  // have truncated it before the failure.
  EXPECT_EQ(read_file(dir / "config.json"), old_bytes);
  EXPECT_EQ(Config::load(dir / "config.json"), old_config);
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"config.json"}) << "the temp file was removed";
}

TEST(ConfigSave, InvalidUtf8InMemoryIsRefusedRatherThanWritingAnUnreadableFile) {
  test_support::TempDir dir;
  // The value 3 marks the old file, since neither the default of 20 nor the refused config would
  // load as 3.
  ASSERT_TRUE(Config{.poll_wait = 3}.save(dir / "config.json"));
  // \xE9 at the end of the name opens a three-byte character that never comes. The loader treats
  // invalid UTF-8 as damage and falls back to the defaults, so writing this name would lose all
  // stores at the next load.
  const Config bad{.pairings = {pairing("https://a", "d", "s", "caf\xE9")}};
  const auto saved = bad.save(dir / "config.json");
  ASSERT_FALSE(saved);
  EXPECT_EQ(Config::load(dir / "config.json").poll_wait, 3u) << "the old file stays";
}

// ---------------------------------------------------------------------------
// upsert and remove

TEST(ConfigUpsert, AppendsANewStoreAndSetsLastApiBase) {
  Config c{.last_api_base = "https://old"};
  // nullopt says that nothing was replaced. last_api_base follows the newest pairing even though
  // it already had a value.
  EXPECT_EQ(c.upsert(pairing("https://a", "d1", "s1")), std::nullopt);
  EXPECT_EQ(c.pairings, std::vector<Pairing>{pairing("https://a", "d1", "s1")});
  EXPECT_EQ(c.last_api_base, "https://a");
}

TEST(ConfigUpsert, SameShopAndApiBaseReplacesInPlaceWhateverTheDeviceIds) {
  Config c{.pairings = {pairing("https://a", "d1", "s1"), pairing("https://a", "d2", "s2", "n", "tok"),
                        pairing("https://a", "d3", "s3")}};
  // The match is made by shop and API base, so d9 takes the place of d2 in the middle of the list.
  // The whole old record is returned, token included, while the stored one is exactly the new
  // pairing and does not inherit that token.
  const Pairing fresh = pairing("https://a", "d9", "s2", "new name");
  EXPECT_EQ(c.upsert(fresh), pairing("https://a", "d2", "s2", "n", "tok"));
  EXPECT_EQ(c.pairings,
            (std::vector<Pairing>{pairing("https://a", "d1", "s1"), fresh, pairing("https://a", "d3", "s3")}));
  EXPECT_EQ(c.last_api_base, "https://a");
}

TEST(ConfigUpsert, OnlyAnExactShopAndApiBaseMatchReplaces) {
  struct Case {
    const char* why;
    Pairing p;
  };
  const Pairing existing = pairing("https://a", "d1", "shop.myshopify.com");
  // All four candidates share the device id d1 with the existing record and are still appended, so
  // the device id takes no part in the match. The strings are compared as they are: neither letter
  // case nor a trailing slash is evened out.
  for (const Case& k : {Case{"other API base", pairing("https://b", "d1", "shop.myshopify.com")},
                        Case{"other shop", pairing("https://a", "d1", "other.myshopify.com")},
                        Case{"shop differs in case", pairing("https://a", "d1", "SHOP.myshopify.com")},
                        Case{"API base with a trailing slash", pairing("https://a/", "d1", "shop.myshopify.com")}}) {
    Config c{.pairings = {existing}};
    EXPECT_EQ(c.upsert(k.p), std::nullopt) << k.why;
    EXPECT_EQ(c.pairings, (std::vector<Pairing>{existing, k.p})) << k.why;
    EXPECT_EQ(c.last_api_base, k.p.api_base) << k.why;
  }
}

TEST(ConfigUpsert, ReplacesOnlyTheFirstOfTwoMatchingRecords) {
  // Two records for one store can already be in the list. Only the first is replaced and returned;
  // d2 stays where it is, so upsert does not tidy up duplicates.
  Config c{.pairings = {pairing("https://a", "d1", "s"), pairing("https://a", "d2", "s")}};
  EXPECT_EQ(c.upsert(pairing("https://a", "d3", "s")), pairing("https://a", "d1", "s"));
  EXPECT_EQ(c.pairings, (std::vector<Pairing>{pairing("https://a", "d3", "s"), pairing("https://a", "d2", "s")}));
}

TEST(ConfigUpsert, EmptyApiBaseStillBecomesLastApiBase) {
  // Differs from loading, where the empty api_base of a single store leaves last_api_base absent.
  // Here the empty string is stored and replaces the old value.
  Config c{.last_api_base = "https://old"};
  c.upsert(pairing("", "d", "s"));
  EXPECT_EQ(c.last_api_base, std::optional<std::string>(""));
}

TEST(ConfigRemove, TakesOutTheFirstMatchAndKeepsTheOrder) {
  Config c{.pairings = {pairing("https://a", "d1", "s1"), pairing("https://a", "d2", "s2"),
                        pairing("https://b", "d2", "s3"), pairing("https://a", "d4", "s4")},
           .last_api_base = "https://z"};
  EXPECT_EQ(c.remove("d2"), pairing("https://a", "d2", "s2"));
  EXPECT_EQ(c.pairings, (std::vector<Pairing>{pairing("https://a", "d1", "s1"), pairing("https://b", "d2", "s3"),
                                              pairing("https://a", "d4", "s4")}));
  EXPECT_EQ(c.last_api_base, "https://z");
}

TEST(ConfigRemove, NoMatchChangesNothing) {
  const Config before{.pairings = {pairing("https://a", "d1", "s1")}, .last_api_base = "https://a"};
  // A prefix, another letter case, a trailing space and an empty id: none may match d1, so the
  // comparison covers the whole id exactly.
  for (std::string_view id : {"d", "D1", "d1 ", ""}) {
    Config c = before;
    EXPECT_EQ(c.remove(id), std::nullopt) << id;
    EXPECT_EQ(c, before) << id;
  }
}

}  // namespace
