#pragma once
// Minisign signatures checked with libsodium: Ed25519 over the file ("Ed", legacy) or over its
// BLAKE2b-512 hash ("ED", prehashed), the key id of the signature matched against the public
// key's, and the global signature over the signature and the trusted comment.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace qm {

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED" (BLAKE2b-512 of the data) rather than "Ed"
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<unsigned char, 64> global_signature{};
};

// The public key from the key line ("RW..."), from the text of a public key file, or from the
// base64 encoding of that file's text.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// The signature from the text of a signature file (four lines), or from its base64 encoding.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// The key id as minisign prints it: 16 upper-case hex digits, most significant byte first.
std::string minisign_key_id_text(const std::array<unsigned char, 8>& id);

// Checks the signature of the bytes, or of the file's content, against the key: the key ids
// must match, the signature must verify for the data and the global signature for the
// signature followed by the trusted comment.
Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig, std::string_view data);
Status verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& sig,
                            const std::filesystem::path& file);

}  // namespace qm
