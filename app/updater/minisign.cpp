/*
 * Reads a release key from Base64 text, checks a signature file and its data against that key,
 * then checks the words the signature vouches for. The key from parse_public_key goes into
 * verify_signature, and the comment that returns is the input for check_release_comment. That last
 * step does no cryptography, so it means something only for a comment that verify_signature has
 * returned. Failures come back as message text, and the only lasting state is the cached result of
 * initialising libsodium.
 */
#include "app/updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "app/updater/semver.hpp"

namespace agent_app::updater {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

bool sodium_ready() {
  // sodium_init returns 0 the first time and 1 when the library is already initialised, so only a
  // negative result is failure. The static keeps the first answer, a failure included, for the
  // life of the process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Decodes standard Base64; line breaks around the text are tolerated because
// a copied key or signature often ends with one.
std::optional<std::string> base64_decode(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // Four characters carry three bytes; the extra 3 cover a partial last group and keep the buffer
  // non-empty for empty text. A 56-character key line gets 45 bytes of room and uses 42.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder stops at the first foreign character and still reports
  // success, so the comparison with the end of the text is what rejects trailing junk. No
  // characters are set to be ignored, so a line break inside the text fails too.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

// The returned views point into the caller's text, which must outlive them. A final newline adds
// no line, but blank lines in between count: "a\n\nb" gives three.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

std::expected<MinisignPublicKey, std::string> parse_public_key(std::string_view base64_text) {
  const auto invalid = [](std::string_view why) {
    return std::unexpected("the release public key is not valid: " + std::string(why));
  };
  if (base64_text.empty()) return invalid("none was configured in this build");
  auto decoded = base64_decode(base64_text);
  if (!decoded) return invalid("not Base64");

  std::optional<std::string> key_bytes;
  // 42 bytes are 2 of algorithm tag, 8 of key id and 32 of key. A whole key file decodes to text
  // starting with its comment line instead, which is how the two forms are told apart.
  if (decoded->size() == 42 && decoded->starts_with("Ed")) {
    key_bytes = std::move(decoded);  // the bare key line
  } else {
    const auto lines = lines_of(*decoded);
    if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix)) {
      return invalid("expected a minisign public key file (comment line and key line)");
    }
    // Second layer of Base64: the outer one wrapped the whole file, this one is the key line's
    // own.
    key_bytes = base64_decode(lines[1]);
    if (!key_bytes) return invalid("the key line is not Base64");
  }
  // The length must be settled before the copies below, which read up to byte 42.
  if (key_bytes->size() != 42) return invalid("the key has the wrong length");
  if (!key_bytes->starts_with("Ed")) return invalid("the key is not an Ed25519 minisign key");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), key_bytes->data() + 2, 8);
  std::memcpy(key.key.data(), key_bytes->data() + 10, 32);
  return key;
}

std::expected<std::string, std::string> verify_signature(const MinisignPublicKey& key,
                                                         std::string_view signature_base64, std::string_view data) {
  if (!sodium_ready()) return std::unexpected(std::string("the signature library could not be initialised"));
  const auto malformed = [](std::string_view why) {
    return std::unexpected("the release signature is malformed: " + std::string(why));
  };
  auto file = base64_decode(signature_base64);
  if (!file) return malformed("not Base64");
  auto lines = lines_of(*file);
  // The file ends with a newline, which leaves no empty last line here.
  if (lines.size() != 4) return malformed("expected four lines");
  if (!lines[0].starts_with(untrusted_prefix)) return malformed("no untrusted comment line");
  if (!lines[2].starts_with(trusted_prefix)) return malformed("no trusted comment line");

  auto sig = base64_decode(lines[1]);
  // 74 bytes are 2 of algorithm tag, 8 of key id and 64 of signature.
  if (!sig || sig->size() != 74) return malformed("the signature line is not a signature");
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return malformed("the global signature line is not a signature");

  const std::string_view algorithm(sig->data(), 2);
  // The tags differ only in the case of the second letter, so the comparison must stay
  // case-sensitive.
  if (algorithm == "Ed") {
    return std::unexpected(
        std::string("the release signature uses the legacy algorithm; only prehashed signatures are accepted"));
  }
  if (algorithm != "ED") return std::unexpected(std::string("unsupported signature algorithm"));
  // The id only says which key was meant and gives a clearer message on a mismatch; the proof is
  // the signature check below.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) {
    return std::unexpected(std::string("signature key id does not match the release key"));
  }
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  // The digest length is an input to BLAKE2b itself, so a shorter hash is not a prefix of this
  // one. Size and the absent key must match what the signer used, or every signature fails.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                     nullptr, 0);
  if (crypto_sign_verify_detached(sig_bytes, hash.data(), hash.size(), key.key.data()) != 0) {
    return std::unexpected(std::string("signature verification failed"));
  }

  // The trusted comment is covered by the global signature, made over the
  // signature bytes followed by the comment text.
  const std::string_view comment = lines[2].substr(trusted_prefix.size());
  // Only the 64 raw signature bytes go in, without the tag and key id in front of them. The string
  // serves as a byte buffer and may hold zeros.
  std::string signed_comment(sig->data() + 10, crypto_sign_BYTES);
  signed_comment += comment;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(std::string("trusted comment signature verification failed"));
  }
  // Copied because the view points into the decoded file, which is gone after the return.
  return std::string(comment);
}

std::expected<void, std::string> check_release_comment(std::string_view trusted_comment,
                                                       std::string_view offered_version,
                                                       std::string_view running_version,
                                                       const std::vector<std::string>& platform_keys) {
  const auto refuse = [&](std::string_view why) {
    return std::unexpected("the release signature is for \"" + std::string(trusted_comment) + "\", " +
                           std::string(why));
  };
  // Exactly three words separated by single spaces.
  std::vector<std::string_view> words;
  std::string_view rest = trusted_comment;
  for (;;) {
    const auto sp = rest.find(' ');
    words.push_back(rest.substr(0, sp));
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp + 1);
  }
  // The count alone is not enough: with the version left out but both spaces kept, the split still
  // gives three words, the middle one empty.
  if (words.size() != 3 || words[0] != "crateblossom-print" || words[1].empty() || words[2].empty()) {
    return refuse("not \"crateblossom-print <version> <platform>\"");
  }
  // Compared as text, so build metadata must match as well, although compare ignores it.
  if (words[1] != offered_version) {
    return refuse("not for the offered version " + std::string(offered_version));
  }
  if (std::find(platform_keys.begin(), platform_keys.end(), words[2]) == platform_keys.end()) {
    std::string wanted;
    for (const auto& k : platform_keys) wanted += (wanted.empty() ? "" : " or ") + k;
    return refuse("not for this platform (" + (wanted.empty() ? std::string("none known") : wanted) + ")");
  }
  // A version that does not parse, on either side, counts as not newer. Equal precedence is
  // refused too: 1.10.0 passes over 1.9.0, but 1.4.0+2 does not pass over 1.4.0+1.
  auto signed_version = parse_semver(words[1]);
  auto running = parse_semver(running_version);
  if (!signed_version || !running || compare(*signed_version, *running) != std::strong_ordering::greater) {
    return refuse("not newer than the running version " + std::string(running_version));
  }
  return {};
}

}  // namespace agent_app::updater
