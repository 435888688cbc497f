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
#include <vector>

namespace agent_app::updater {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Reads the Base64 text of a public key file. The bare key line that
// `minisign -P` takes ("RWQ...") is accepted too.
std::expected<MinisignPublicKey, std::string> parse_public_key(std::string_view base64_text);

// Checks `data` against the Base64 text of a `.minisig` file: the key id must
// be the release key's, the signature must be a prehashed one ("ED", over the
// BLAKE2b-512 hash of the data) and hold, and so must the global signature
// over the signature and the trusted comment. Returns the trusted comment.
//
// Legacy "Ed" signatures (over the data itself) are refused: releases are
// always signed prehashed, so a legacy one can only come from somewhere else.
std::expected<std::string, std::string> verify_signature(const MinisignPublicKey& key,
                                                         std::string_view signature_base64, std::string_view data);

// Checks what the trusted comment of a verified release signature vouches
// for. Release signatures carry "crateblossom-print <version> <platform>";
// the version must be exactly the one the feed offered and newer than the
// running one, and the platform one of this build's feed keys. This keeps a
// genuine older release, or one built for another machine, from being
// offered as the update.
std::expected<void, std::string> check_release_comment(std::string_view trusted_comment,
                                                       std::string_view offered_version,
                                                       std::string_view running_version,
                                                       const std::vector<std::string>& platform_keys);

}  // namespace agent_app::updater
