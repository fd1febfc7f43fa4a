/*
 * Parses minisign public keys and signatures from their text forms and checks a signature against
 * bytes in memory or a file with libsodium's Ed25519 routines. Verification first compares key
 * ids, then checks the signature over the content or over its BLAKE2b-512 hash, then checks the
 * global signature that binds the trusted comment. Each public entry calls sodium_ready first, so
 * libsodium is initialised once per process.
 */
#include "platform/minisign.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <fmt/format.h>
#include <mutex>
#include <vector>

#include "platform/files.hpp"
#include "platform/text_format.hpp"

namespace qm {

namespace {

void sodium_ready() {
  static std::once_flag once;
  // If sodium_init fails, the thrown exception leaves the once_flag unset, so the next call tries
  // again.
  std::call_once(once, [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Decodes standard base64 (with padding); nothing on any invalid character.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  text = trim(text);
  // Every 4 characters decode to at most 3 bytes, and the extra 3 cover a short tail. E.g. 56
  // characters get 45 bytes of room for a 42-byte key.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  // No ignore set is passed, so whitespace inside the text is rejected. end must reach the text's
  // end, so characters left over after valid base64 fail too.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
  return lines;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

Result<MinisignPublicKey> key_from_line(std::string_view line) {
  auto bytes = base64_decode(line);
  // 42 bytes: a 2-byte algorithm tag, an 8-byte key id and a 32-byte Ed25519 key.
  if (!bytes || bytes->size() != 42) return Err{"the update public key is not a minisign public key"};
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return Err{"the update public key uses an unsupported algorithm"};
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

Status check_global(const MinisignPublicKey& key, const MinisignSignature& sig) {
  // The global signature covers the 64 signature bytes followed by the trusted comment, so neither
  // can be swapped without the key.
  std::string signed_part(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  signed_part += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                  key.key.data()) != 0) {
    return Err{"the signature's trusted comment is not signed by the update key"};
  }
  return ok_status();
}

Status check_key_id(const MinisignPublicKey& key, const MinisignSignature& sig) {
  if (key.key_id != sig.key_id) {
    return Err{fmt::format("the update was signed with key {}, not with the update key {}",
                           minisign_key_id_text(sig.key_id), minisign_key_id_text(key.key_id))};
  }
  return ok_status();
}

const char* const kBadSignature = "the update's signature does not match the downloaded archive";

}  // namespace

std::string minisign_key_id_text(const std::array<unsigned char, 8>& id) {
  std::string out;
  // Stored little-endian; minisign prints the 64-bit number.
  for (int i = 7; i >= 0; --i) out += fmt::format("{:02X}", id[static_cast<size_t>(i)]);
  return out;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  sodium_ready();
  text = trim(text);
  if (text.empty()) return Err{"no update public key is configured for this build"};
  auto lines = split_lines(text);
  // A key file: an untrusted comment line, then the base64 key line; any lines after it are not
  // read.
  if (lines.size() >= 2 && starts_with(lines[0], kUntrusted)) return key_from_line(lines[1]);
  if (lines.size() == 1) {
    // The key line itself, or the base64 of the whole key file.
    auto direct = key_from_line(lines[0]);
    if (direct) return direct;
    if (auto decoded = base64_decode(lines[0])) {
      std::string file(decoded->begin(), decoded->end());
      auto inner = split_lines(file);
      if (inner.size() >= 2 && starts_with(inner[0], kUntrusted)) return key_from_line(inner[1]);
    }
    // When neither single-line form works, the error from reading the line as a key line is
    // reported.
    return direct;
  }
  return Err{"the update public key is not a minisign public key"};
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  sodium_ready();
  text = trim(text);
  // Declared outside the branch because text, and the line views taken below, point into it once
  // the base64 form is decoded.
  std::string decoded_text;
  if (!starts_with(text, kUntrusted)) {
    auto decoded = base64_decode(text);
    if (!decoded) return Err{"the update's signature is not a minisign signature"};
    decoded_text.assign(decoded->begin(), decoded->end());
    text = decoded_text;
  }
  auto lines = split_lines(text);
  // Exactly four lines: untrusted comment, signature, trusted comment, global signature. Trailing
  // blank lines are already dropped.
  if (lines.size() != 4 || !starts_with(lines[0], kUntrusted) || !starts_with(lines[2], kTrusted)) {
    return Err{"the update's signature is not a minisign signature"};
  }
  auto sig_bytes = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // 74 bytes: a 2-byte algorithm tag, an 8-byte key id and a 64-byte signature. The global
  // signature is a bare 64 bytes.
  if (!sig_bytes || sig_bytes->size() != 74 || !global || global->size() != 64) {
    return Err{"the update's signature is not a minisign signature"};
  }
  MinisignSignature sig;
  const unsigned char a = (*sig_bytes)[0], b = (*sig_bytes)[1];
  // 'Ed' signs the content itself, and 'ED' signs its 64-byte BLAKE2b hash, as the two verify
  // functions compute it.
  if (a == 'E' && b == 'd') sig.prehashed = false;
  else if (a == 'E' && b == 'D') sig.prehashed = true;
  else return Err{"the update's signature uses an unsupported algorithm"};
  std::memcpy(sig.key_id.data(), sig_bytes->data() + 2, 8);
  std::memcpy(sig.signature.data(), sig_bytes->data() + 10, 64);
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig, std::string_view data) {
  sodium_ready();
  // The key id is compared first, so a signature made with another key reports both ids instead of
  // a bare mismatch.
  if (auto s = check_key_id(key, sig); !s) return s;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  int rc;
  if (sig.prehashed) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    // Unkeyed with crypto_generichash_BYTES_MAX output, this is the BLAKE2b-512 prehash that the
    // 'ED' form signs.
    crypto_generichash(hash, sizeof hash, bytes, data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(sig.signature.data(), hash, sizeof hash, key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig.signature.data(), bytes, data.size(), key.key.data());
  }
  if (rc != 0) return Err{kBadSignature};
  return check_global(key, sig);
}

namespace {
// A signature over the whole content needs the whole file in memory.
constexpr uint64_t kLegacySignedMaxBytes = uint64_t{1} << 30;
}  // namespace

Status verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& sig,
                            const std::filesystem::path& file) {
  sodium_ready();
  if (auto s = check_key_id(key, sig); !s) return s;
  // The direct form needs the whole file in memory, so the file is read whole up to the 1 GiB cap
  // and passed to verify_minisign, which compares the key id again.
  if (!sig.prehashed) {
    // The legacy form signs the whole content.
    auto content = read_file_or_error(file, kLegacySignedMaxBytes);
    if (!content) return Err{fmt::format("read {}: {}", qm::quoted(file), content.error())};
    return verify_minisign(key, sig, *content);
  }
  // The prehashed form streams the file in 64 KiB blocks, so no size cap applies.
  auto opened = open_regular_file(file, std::numeric_limits<uint64_t>::max());
  if (!opened) return Err{fmt::format("read {}: {}", qm::quoted(file), opened.error())};
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<unsigned char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(opened->fd.get(), buf.data(), buf.size());
    // A read interrupted by a signal is retried; any other read error ends the check with the
    // system's error text.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err{fmt::format("read {}: {}", qm::quoted(file), os_error_text(errno))};
    if (n == 0) break;
    crypto_generichash_update(&state, buf.data(), static_cast<size_t>(n));
  }
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&state, hash, sizeof hash);
  if (crypto_sign_verify_detached(sig.signature.data(), hash, sizeof hash, key.key.data()) != 0) {
    return Err{kBadSignature};
  }
  return check_global(key, sig);
}

}  // namespace qm
