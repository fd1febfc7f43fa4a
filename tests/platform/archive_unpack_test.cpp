/*
 * Tests the archive unpacker in two layers: archive_entry_refusal judges one entry's path and link
 * target against the destination folder, and unpack_tar_gz unpacks a gzip'd tar archive made by
 * the test helper into a folder. The Unpack fixture writes each archive as a.tar.gz in a temporary
 * home and unpacks into a fresh out folder, so every check starts from an empty destination. The
 * tests require that one escaping entry leaves the destination untouched, that good archives keep
 * user execute bits but lose setuid and world-write, and that a full disk is reported with the
 * failing entry's name.
 */
#include "platform/archive_unpack.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/text_format.hpp"
#include "support/small_filesystem.hpp"
#include "support/temp_home.hpp"
#include "support/update_signing.hpp"

namespace qm {
namespace {

using testing::TarEntry;

// A symlink target counts from the link's own folder: "Quillmere.app/a/b/link" with "../../x"
// climbs to "Quillmere.app/x" and is kept, while "Quillmere.app/link" with the same target climbs
// above the root and is refused. A hard link target counts from the archive root, so
// "Quillmere.app/x" passes and "../x" does not.
TEST(ArchiveEntryRefusal, EntriesAndLinksMustStayInsideTheFolder) {
  struct Case {
    const char* path;
    const char* target;
    bool symlink;
    bool refused;
  };
  const Case cases[] = {
      {"Quillmere.app/Contents/MacOS/quillmere", "", false, false},
      {"./Quillmere.app/", "", false, false},
      {"/etc/cron.d/x", "", false, true},
      {"Quillmere.app/../../x", "", false, true},
      {"..", "", false, true},
      {".", "", false, true},
      {"", "", false, true},
      {"Quillmere.app/Contents/lib", "../Resources/lib", true, false},
      {"Quillmere.app/a/b/link", "../../x", true, false},
      {"Quillmere.app/link", "../../x", true, true},
      {"Quillmere.app/a/link", "../b/../../../x", true, true},
      {"Quillmere.app/link", "/usr/bin/python3", true, true},
      {"top", "..", true, true},
      {"Quillmere.app/hard", "Quillmere.app/x", false, false},
      {"Quillmere.app/hard", "../x", false, true},
      {"Quillmere.app/hard", "/etc/passwd", false, true},
  };
  for (const auto& c : cases) {
    // A returned message means the entry is refused; value_or("") prints that reason when the
    // expectation fails.
    auto refusal = archive_entry_refusal(c.path, c.target, c.symlink);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.path << " -> " << c.target << ": " << refusal.value_or("");
  }
}

class Unpack : public ::testing::Test {
 protected:
  // Every call writes the same a.tar.gz, replacing any archive from an earlier call in the test.
  std::filesystem::path archive(const std::vector<TarEntry>& entries) {
    auto file = home.path() / "a.tar.gz";
    testing::write_tar_gz(file, entries);
    return file;
  }
  std::filesystem::path dest() {
    auto d = home.path() / "out";
    std::filesystem::create_directories(d);
    return d;
  }
  testing::TempHome home;
};

TEST_F(Unpack, GoodArchiveKeepsExecutableBitsAndInsideLinks) {
  auto d = dest();
  // The executable is given mode 04777 so the checks below can show that setuid and other-write
  // are dropped while user execute is kept.
  Status s = unpack_tar_gz(archive({
                               {TarEntry::Dir, "Quillmere.app/", "", 0755},
                               {TarEntry::Dir, "Quillmere.app/Contents/MacOS", "", 0755},
                               {TarEntry::File, "Quillmere.app/Contents/MacOS/quillmere", "#!/bin/sh\n", 04777},
                               {TarEntry::File, "Quillmere.app/Contents/notes.txt", "hello", 0644},
                               {TarEntry::Symlink, "Quillmere.app/Contents/link", "notes.txt"},
                               // Links through links that stay inside are fine.
                               {TarEntry::Symlink, "Quillmere.app/Contents/up", ".."},
                               {TarEntry::Symlink, "Quillmere.app/Contents/alias", "up/Contents/link"},
                           }),
                           d);
  ASSERT_TRUE(s.ok()) << s.error();
  struct stat st {};
  ASSERT_EQ(stat((d / "Quillmere.app/Contents/MacOS/quillmere").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_FALSE(st.st_mode & (S_ISUID | S_IWOTH)) << std::oct << st.st_mode;
  // "up" points from Contents to Quillmere.app, so "alias" resolves through it to Contents/link
  // and then to notes.txt.
  EXPECT_EQ(testing::read_text(d / "Quillmere.app/Contents/link"), "hello");
  EXPECT_EQ(testing::read_text(d / "Quillmere.app/Contents/alias"), "hello");
}

TEST_F(Unpack, OneBadEntryRefusesTheWholeArchiveBeforeAnythingIsWritten) {
  // Most bad entries come after a good one, so the empty destination checked below shows every
  // entry is judged before the first is written.
  const std::vector<std::vector<TarEntry>> archives = {
      {{TarEntry::File, "Quillmere.app/ok", "x"}, {TarEntry::File, "../escaped", "x"}},
      {{TarEntry::File, "Quillmere.app/ok", "x"}, {TarEntry::File, "/tmp/quillmere-absolute-entry", "x"}},
      {{TarEntry::File, "Quillmere.app/ok", "x"}, {TarEntry::Symlink, "Quillmere.app/out", "../../etc"}},
      {{TarEntry::Symlink, "Quillmere.app", "/"}, {TarEntry::File, "Quillmere.app/ok", "x"}},
      {{TarEntry::File, "Quillmere.app/ok", "x"}, {TarEntry::Hardlink, "Quillmere.app/h", "../../etc/passwd"}},
      // Each link looks inside on its own; through the links before it, the chain climbs out.
      {{TarEntry::Dir, "sub/", ""},
       {TarEntry::Symlink, "sub/l", ".."},
       {TarEntry::Symlink, "sub/l2", "l/.."},
       {TarEntry::Symlink, "sub/l3", "l2/.."},
       {TarEntry::Symlink, "sub/l4", "l3/.."},
       {TarEntry::File, "sub/l4/escaped", "x"}},
      {{TarEntry::File, "Quillmere.app/ok", "x"},
       {TarEntry::Symlink, "Quillmere.app/l", ".."},
       {TarEntry::Symlink, "Quillmere.app/l2", "l/.."}},
      // A link that leans on one made after it.
      {{TarEntry::Dir, "sub/", ""}, {TarEntry::Symlink, "sub/a", "b/../.."}, {TarEntry::Symlink, "sub/b", "."}},
      // A link made inside a folder reached through a link.
      {{TarEntry::Symlink, "up", "."}, {TarEntry::Symlink, "up/out", ".."}},
  };
  for (size_t i = 0; i < archives.size(); ++i) {
    // Each archive gets its own destination, so one archive's result cannot hide another's.
    auto d = home.path() / ("out" + std::to_string(i));
    std::filesystem::create_directories(d);
    Status s = unpack_tar_gz(archive(archives[i]), d);
    ASSERT_FALSE(s.ok()) << "archive " << i;
    EXPECT_NE(s.error().find("refused"), std::string::npos) << s.error();
    EXPECT_TRUE(std::filesystem::is_empty(d)) << "archive " << i;
  }
  // Escaping entries would have landed in the home folder or in /tmp, outside every destination.
  EXPECT_FALSE(std::filesystem::exists(home.path() / "escaped"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/quillmere-absolute-entry"));
}

TEST_F(Unpack, NotAnArchiveIsAnError) {
  auto file = home.path() / "junk.tar.gz";
  testing::write_text(file, "this is not gzip");
  auto d = dest();
  EXPECT_FALSE(unpack_tar_gz(file, d).ok());
  EXPECT_TRUE(std::filesystem::is_empty(d));
}

// An unpack that runs out of space says so, not only that a write failed.
TEST_F(Unpack, AFullDiskIsSaidAsTheCause) {
  // The filesystem holds 1 MiB and the entry is 2 MiB, so the write must run out of space.
  testing::SmallFilesystem fs{1 << 20};
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a small filesystem (" << fs.why_not() << ")";
  const auto file = archive({{TarEntry::Dir, "Quillmere.app/", "", 0755},
                             {TarEntry::File, "Quillmere.app/big", std::string(2 << 20, 'x'), 0644}});
  const auto d = fs.path() / "out";
  std::filesystem::create_directories(d);
  Status s = unpack_tar_gz(file, d);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find(os_error_text(ENOSPC)), std::string::npos) << s.error();
  // The message has to start with the failing entry's name in quotes, and must also carry the
  // system's no-space text.
  EXPECT_EQ(s.error().rfind("unpacking \"Quillmere.app/big\" failed: ", 0), 0u) << s.error();
}

}  // namespace
}  // namespace qm
