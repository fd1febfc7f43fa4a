#pragma once
// Update fixtures for tests: minisign key pairs and signatures made with the minisign tool, and
// gzip-compressed tar archives written with libarchive.
#include <filesystem>
#include <string>
#include <vector>

namespace qm::testing {

struct MinisignKeyPair {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  std::string public_text;  // the whole public key file
  std::string key_line;     // its second line
};

// Generates a key pair without a password in dir (files named after `name`).
MinisignKeyPair minisign_keypair(const std::filesystem::path& dir, const std::string& name);

// Signs the file and answers the signature file's text. legacy signs the content itself ("Ed")
// rather than its hash ("ED").
std::string minisign_sign(const MinisignKeyPair& key, const std::filesystem::path& file,
                          const std::string& trusted_comment, bool legacy = false);

struct TarEntry {
  enum Kind { File, Dir, Symlink, Hardlink } kind = File;
  std::string path;
  std::string content;  // file content, or the link target
  int mode = 0644;
};

// Writes a gzip-compressed tar archive with the entries in order.
void write_tar_gz(const std::filesystem::path& file, const std::vector<TarEntry>& entries);

}  // namespace qm::testing
