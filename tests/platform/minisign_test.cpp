/*
 * Tests the minisign reader and verifier with keys and signatures that the update_signing helpers
 * make inside a TempHome. The fixture builds two key pairs, "release" and "other", and a
 * 200003-byte archive. Signature texts are parsed with parse_minisign_signature and checked
 * against a parsed public key by verify_minisign_file, and each failure is told apart by a phrase
 * in its error text. Public keys are accepted as the key file's text, as that text in base64, or
 * as the bare key line with spaces and a newline around it.
 */
#include "platform/minisign.hpp"

#include <sodium.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "support/temp_home.hpp"
#include "support/update_signing.hpp"

namespace qm {
namespace {

using testing::minisign_keypair;
using testing::minisign_sign;

class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    key = minisign_keypair(home.path(), "release");
    other = minisign_keypair(home.path(), "other");
    data = home.path() / "bundle.tar.gz";
    testing::write_text(data, std::string(200000, 'q') + "end");
  }
  testing::TempHome home;
  testing::MinisignKeyPair key, other;
  std::filesystem::path data;
};

TEST_F(Minisign, PublicKeyFormsAllGiveTheSameKey) {
  auto from_line = parse_minisign_public_key(key.key_line);
  ASSERT_TRUE(from_line.ok()) << from_line.error();
  // sodium_base64_ENCODED_LEN counts the terminating NUL, so the string is cut at the first NUL
  // once it has been encoded.
  std::string b64(sodium_base64_ENCODED_LEN(key.public_text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(key.public_text.data()),
                    key.public_text.size(), sodium_base64_VARIANT_ORIGINAL);
  b64.resize(b64.find('\0'));
  for (const std::string& form : {key.public_text, b64, "  " + key.key_line + "\n"}) {
    auto k = parse_minisign_public_key(form);
    ASSERT_TRUE(k.ok()) << form << ": " << k.error();
    EXPECT_EQ(k->key, from_line->key);
    EXPECT_EQ(k->key_id, from_line->key_id);
  }
  // minisign prints the key id in the public key file's comment.
  // (without the leading zeros that the tool leaves out).
  std::string id_text = minisign_key_id_text(from_line->key_id);
  // When every character is '0', find_first_not_of gives npos, and the min stops at size - 1 so
  // one digit stays.
  id_text.erase(0, std::min(id_text.find_first_not_of('0'), id_text.size() - 1));
  EXPECT_NE(key.public_text.find(id_text), std::string::npos) << key.public_text;
  // Empty text, a bare prefix, text that is not base64, and a key file with a four-character body
  // are all refused.
  for (const char* bad : {"", "RWQ", "not base64 at all!", "untrusted comment: x\nAAAA\n"}) {
    EXPECT_FALSE(parse_minisign_public_key(bad).ok()) << bad;
  }
}

TEST_F(Minisign, VerifiesPrehashedAndLegacySignaturesAndRefusesForgeries) {
  const std::string prehashed = minisign_sign(key, data, "timestamp:1 version:0.3.0");
  const std::string legacy = minisign_sign(key, data, "version:0.3.0", /*legacy=*/true);
  const std::string by_other = minisign_sign(other, data, "version:0.3.0");
  std::string forged_comment = prehashed;
  // Changes only the trusted comment; 13 is the length of "version:0.3.0".
  forged_comment.replace(forged_comment.find("version:0.3.0"), 13, "version:9.9.9");
  std::string bad_global = prehashed;
  // Another base64 letter in the global signature: flipping a bit could leave a character outside
  // the alphabet, and the text would then fail to parse instead of failing the check.
  char& global_char = bad_global[bad_global.rfind('\n', bad_global.size() - 2) + 5];
  global_char = global_char == 'A' ? 'B' : 'A';
  const std::filesystem::path changed = home.path() / "changed.tar.gz";
  testing::write_text(changed, std::string(200000, 'q') + "enD");
  // The whole signature text, comment lines included, is encoded as one base64 block, which the
  // parser must also accept.
  std::string b64(sodium_base64_ENCODED_LEN(prehashed.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(prehashed.data()),
                    prehashed.size(), sodium_base64_VARIANT_ORIGINAL);
  b64.resize(b64.find('\0'));

  struct Case {
    const char* name;
    std::string signature;
    std::filesystem::path file;
    const char* error;  // nullptr: verifies
  };
  // A changed global signature gives the same error as a changed comment, because the global
  // signature is what covers the trusted comment.
  const Case cases[] = {
      {"prehashed", prehashed, data, nullptr},
      {"legacy", legacy, data, nullptr},
      {"signature file as base64", b64, data, nullptr},
      {"prehashed, other content", prehashed, changed, "does not match the downloaded archive"},
      {"legacy, other content", legacy, changed, "does not match the downloaded archive"},
      {"other key", by_other, data, "not with the update key"},
      {"trusted comment changed", forged_comment, data, "trusted comment is not signed"},
      {"global signature changed", bad_global, data, "trusted comment is not signed"},
  };
  auto k = parse_minisign_public_key(key.key_line);
  ASSERT_TRUE(k.ok());
  for (const auto& c : cases) {
    auto sig = parse_minisign_signature(c.signature);
    ASSERT_TRUE(sig.ok()) << c.name << ": " << sig.error();
    Status s = verify_minisign_file(*k, *sig, c.file);
    if (!c.error) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.error();
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_NE(s.error().find(c.error), std::string::npos) << c.name << ": " << s.error();
    }
  }
  // prehashed follows the algorithm the text declares, and trusted_comment holds the comment
  // without its "trusted comment: " prefix.
  EXPECT_TRUE(parse_minisign_signature(prehashed)->prehashed);
  EXPECT_FALSE(parse_minisign_signature(legacy)->prehashed);
  EXPECT_EQ(parse_minisign_signature(prehashed)->trusted_comment, "timestamp:1 version:0.3.0");
}

// Refused cases are empty text, a header with no signature line, every line present but with
// four-character signatures, and text that is not base64.
TEST(MinisignSignature, MalformedTextsAreRefused) {
  for (const char* bad : {"", "untrusted comment: a\n", "untrusted comment: a\nAAAA\ntrusted comment: b\nAAAA\n",
                          "garbage that is not base64"}) {
    EXPECT_FALSE(parse_minisign_signature(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace qm
