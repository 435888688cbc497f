// The release signature reader and check (the Base64 text of a .minisig file).
//
// The first input byte picks the form of the rest: even, the rest is the
// Base64 text as a feed carries it; odd, the rest is the decoded file, encoded
// here, so the fuzzer can work on the file's lines directly.
//
// Properties: only the genuine prehashed signature of a fixed release
// verifies, under a fixed throwaway key (made for these fuzz inputs; its
// secret was discarded), and a legacy one never does; nothing verifies against
// other data; a verified file's trusted comment is its third line.

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/updater/minisign.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

constexpr std::string_view release_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRDM5OERFMTJGOUEwRTI2OApSV1JvNHFENUV0NlkwMGhwQVVj"
    "NERlQmlyakw5L3dwOWNaRVpwOXlRYzh4RHNpMnJtUDJrYWV0SAo=";
constexpr std::string_view release_data = "crateblossom fuzz release";

// The signature line (second line of the file) of the genuine prehashed
// signature. A legacy one of the same data exists in the corpus and must be
// refused.
constexpr std::string_view genuine[] = {
    "RURo4qD5Et6Y07KiM9lOFvUmkAdO2ZzHDuPA6M8dKAQVpZ+48Rucy2sUecIwiNCk1aLclYKI+412SoSoM0xknqyh4nnf4rjrKwA=",
};

std::string base64(std::string_view bytes) {
  std::vector<char> out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL));
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  return std::string(out.data());
}

// Line `index` of a signature file given as Base64 text, decoded the plain way.
std::string file_line(std::string_view text, std::size_t index) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::vector<unsigned char> file(text.size());
  std::size_t len = 0;
  if (sodium_base642bin(file.data(), file.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return {};
  std::string_view rest(reinterpret_cast<const char*>(file.data()), len);
  for (std::size_t i = 0; i < index; ++i) {
    const auto nl = rest.find('\n');
    if (nl == std::string_view::npos) return {};
    rest.remove_prefix(nl + 1);
  }
  std::string_view line = rest.substr(0, rest.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

// The signature bytes of a verified file: its second line, decoded. Line
// breaks at the end of a Base64 line are tolerated as the reader tolerates
// them (a line may end in several carriage returns).
std::string signature_bytes(std::string_view text) {
  std::string line = file_line(text, 1);
  while (!line.empty() && line.back() == '\r') line.pop_back();
  std::vector<unsigned char> sig(line.size() + 1);
  std::size_t len = 0;
  if (sodium_base642bin(sig.data(), sig.size(), line.data(), line.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return {};
  return std::string(reinterpret_cast<const char*>(sig.data()), len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace agent_app::updater;
  static const MinisignPublicKey key = [] {
    auto k = parse_public_key(release_key);
    FUZZ_CHECK(k.has_value());
    return *k;
  }();
  if (size == 0) return 0;
  const std::string_view rest = fuzz::as_text(data + 1, size - 1);
  const std::string text = (data[0] & 1) != 0 ? base64(rest) : std::string(rest);

  auto verified = verify_signature(key, text, release_data);
  FUZZ_CHECK(!verify_signature(key, text, "crateblossom fuzz release!").has_value());
  if (!verified) {
    FUZZ_CHECK(!verified.error().empty());
    return 0;
  }
  const std::string sig = signature_bytes(text);
  bool is_genuine = false;
  for (const auto line : genuine) {
    std::vector<unsigned char> bytes(line.size());
    std::size_t len = 0;
    sodium_base642bin(bytes.data(), bytes.size(), line.data(), line.size(), nullptr, &len, nullptr,
                      sodium_base64_VARIANT_ORIGINAL);
    is_genuine = is_genuine || sig == std::string_view(reinterpret_cast<const char*>(bytes.data()), len);
  }
  FUZZ_CHECK(is_genuine);
  FUZZ_CHECK("trusted comment: " + *verified == file_line(text, 2));
  return 0;
}
