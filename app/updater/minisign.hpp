#pragma once

// Verifying release signatures in the minisign format with libsodium.
//
// The release key is configured as the Base64 text of a minisign public key
// file (its untrusted comment line and its key line). A release signature is
// the Base64 text of the whole `.minisig` file: untrusted comment, signature
// line, trusted comment, and the global signature that binds the trusted
// comment to the signature.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace agent_app::updater {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Reads the Base64 text of a public key file. The bare key line that
// `minisign -P` takes ("RWQ...") is accepted too.
std::expected<MinisignPublicKey, std::string> parse_public_key(std::string_view base64_text);

// Checks `data` against the Base64 text of a `.minisig` file: the key id must
// be the release key's, the signature must hold (prehashed "ED" signatures over
// the BLAKE2b-512 hash of the data, or legacy "Ed" ones over the data itself),
// and so must the global signature over the signature and the trusted comment.
std::expected<void, std::string> verify_signature(const MinisignPublicKey& key, std::string_view signature_base64,
                                                  std::string_view data);

}  // namespace agent_app::updater
