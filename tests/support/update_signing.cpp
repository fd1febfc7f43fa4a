/*
 * Makes update fixtures by running the minisign tool found on PATH and by writing tar.gz archives
 * with libarchive. A failing tool run or archive open fails the current test through gtest
 * assertions, which return from the helper they are in.
 */
#include "support/update_signing.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/temp_home.hpp"

namespace qm::testing {

namespace {

void run_tool(std::vector<std::string> argv) {
  SpawnSpec spec;
  spec.argv = std::move(argv);
  // Lets the bare name "minisign" resolve through PATH.
  spec.search_path = true;
  spec.err = Stdio::Pipe;
  auto run = run_capture(spec);
  ASSERT_TRUE(run.ok()) << run.error();
  // The message names the tool and its first argument, such as "minisign -S", along with the
  // tool's captured error output.
  ASSERT_TRUE(run->status.success()) << spec.argv[0] << " " << spec.argv[1] << ": " << run->err;
}

}  // namespace

MinisignKeyPair minisign_keypair(const std::filesystem::path& dir, const std::string& name) {
  MinisignKeyPair k;
  k.public_file = dir / (name + ".pub");
  k.secret_file = dir / (name + ".key");
  // -W makes a secret key without a password, and -f overwrites older files, so a name can be used
  // again in the same folder.
  run_tool({"minisign", "-G", "-W", "-f", "-p", k.public_file.native(), "-s", k.secret_file.native()});
  k.public_text = read_text(k.public_file);
  // The first line is skipped up to its newline, and the rest is kept up to the next newline.
  size_t nl = k.public_text.find('\n');
  std::string rest = k.public_text.substr(nl + 1);
  k.key_line = rest.substr(0, rest.find('\n'));
  return k;
}

std::string minisign_sign(const MinisignKeyPair& key, const std::filesystem::path& file,
                          const std::string& trusted_comment, bool legacy) {
  // The signature is written beside the file as FILE.minisig, and its text is returned.
  std::filesystem::path sig = file.native() + ".minisig";
  std::vector<std::string> argv = {"minisign", "-S",         "-s", key.secret_file.native(), "-m", file.native(),
                                   "-x",       sig.native(), "-t", trusted_comment};
  if (legacy) argv.push_back("-l");
  run_tool(argv);
  return read_text(sig);
}

void write_tar_gz(const std::filesystem::path& file, const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  // pax_restricted writes plain ustar headers unless an entry needs pax extensions, such as a long
  // path.
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const auto& t : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, t.path.c_str());
    archive_entry_set_perm(e, static_cast<mode_t>(t.mode));
    switch (t.kind) {
      case TarEntry::File:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(t.content.size()));
        break;
      case TarEntry::Dir: archive_entry_set_filetype(e, AE_IFDIR); break;
      case TarEntry::Symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, t.content.c_str());
        break;
      case TarEntry::Hardlink:
        // A hard link carries the regular-file type and a target path but no data.
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, t.content.c_str());
        break;
    }
    archive_write_header(a, e);
    // Only files with content get data, and exactly the size set in their header.
    if (t.kind == TarEntry::File && !t.content.empty()) archive_write_data(a, t.content.data(), t.content.size());
    archive_entry_free(e);
  }
  // Closing writes the end-of-archive blocks and the gzip trailer.
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace qm::testing
