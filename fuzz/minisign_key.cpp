// The release public key reader (the Base64 text of a minisign key file, or
// the bare key line).
//
// Property: a key that reads is read the same from its bare key line and from
// a key file holding that line.

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/updater/minisign.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

std::string base64(std::string_view bytes) {
  std::vector<char> out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL));
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  return std::string(out.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using agent_app::updater::parse_public_key;
  auto key = parse_public_key(fuzz::as_text(data, size));
  if (!key) {
    FUZZ_CHECK(key.error().starts_with("the release public key is not valid: "));
    return 0;
  }
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(key->key_id.data()), key->key_id.size());
  raw.append(reinterpret_cast<const char*>(key->key.data()), key->key.size());
  const std::string key_line = base64(raw);

  auto bare = parse_public_key(key_line);
  FUZZ_CHECK(bare.has_value() && bare->key_id == key->key_id && bare->key == key->key);
  auto file = parse_public_key(base64("untrusted comment: minisign public key\n" + key_line + "\n"));
  FUZZ_CHECK(file.has_value() && file->key_id == key->key_id && file->key == key->key);
  return 0;
}
