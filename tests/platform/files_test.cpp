// Whole-file replacement through a temporary sibling.
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text_format.hpp"
#include "support/odd_files.hpp"
#include "support/small_filesystem.hpp"
#include "support/temp_home.hpp"

namespace qm {
namespace {

using testing::read_text;
using testing::write_text;

class AtomicWriteTest : public testing::HomeTest {
 protected:
  std::filesystem::path dir() const { return home.path() / "d"; }
  void SetUp() override { std::filesystem::create_directories(dir()); }
};

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(AtomicWriteTest, ReplacesTheContentAndLeavesNoTemporaryFile) {
  const auto file = dir() / "a.json";
  write_text(file, "old");
  ASSERT_TRUE(write_file_atomic(file, "new\n"));
  EXPECT_EQ(read_text(file), "new\n");
  EXPECT_FALSE(std::filesystem::exists(dir() / "a.json.tmp"));
}

TEST_F(AtomicWriteTest, AStaleTemporaryFileDoesNotLendItsPermissions) {
  const auto file = dir() / ".env";
  write_text(dir() / ".env.tmp", "stale");
  std::filesystem::permissions(dir() / ".env.tmp", std::filesystem::perms::all);
  ASSERT_TRUE(write_file_atomic(file, "KEY=v\n", 0600));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(read_text(file), "KEY=v\n");
}

TEST_F(AtomicWriteTest, AFailedStepIsNamedWithItsFileAndTheTargetKept) {
  using Path = std::filesystem::path;
  struct Case {
    const char* name;
    std::function<void(const Path& file)> arrange;
    AtomicWriteLabels labels;
    std::function<std::string(const Path& file)> error;
    bool target_kept;  // the target existed before and still holds its content
  } cases[] = {
      {"temporary name taken by a folder",
       [](const auto& file) {
         write_text(file, "old");
         std::filesystem::create_directory(file.string() + ".tmp");
       },
       {"write tmp", "rename x"},
       [](const Path& file) { return "write tmp: " + quoted(file) + ": " + os_error_text(EEXIST); },
       true},
      {"target is a folder",
       [](const auto& file) { std::filesystem::create_directories(file / "inside"); },
       {"write tmp", "rename x"},
       [](const Path& file) { return "rename x: " + quoted(file) + ": " + os_error_text(EISDIR); },
       false},
      {"no labels: the system's text alone, the caller names the file",
       [](const auto& file) { std::filesystem::create_directories(file / "inside"); },
       {},
       [](const Path&) { return os_error_text(EISDIR); },
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir() / ("f" + std::to_string(n++));
    c.arrange(file);
    Status s = write_file_atomic(file, "new", 0666, c.labels);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.error(file));
    if (c.target_kept) EXPECT_EQ(read_text(file), "old");
    else EXPECT_TRUE(std::filesystem::is_directory(file));
    // What this call made of the temporary file is gone; a folder in its place was not ours.
    EXPECT_EQ(std::filesystem::exists(file.string() + ".tmp"), c.target_kept);
  }
}

// A write on a full disk says which file it could not replace, and leaves the old one.
TEST_F(AtomicWriteTest, AFullDiskNamesTheFileItCouldNotReplace) {
  testing::SmallFilesystem disk(256 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "no small filesystem: " << disk.why_not();
  const auto file = disk.path() / "config.json";
  write_text(file, "{}\n");
  ASSERT_TRUE(disk.fill());
  Status s = write_file_atomic(file, std::string(8192, ' '), 0666, {"write tmp", "rename config"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "write tmp: " + quoted(file) + ": " + os_error_text(ENOSPC));
  EXPECT_EQ(read_text(file), "{}\n");
  EXPECT_FALSE(std::filesystem::exists(disk.path() / "config.json.tmp"));
}

// Folders made durably: every missing one made (and its holder synced), an existing one left as
// it is, and a failure told rather than ignored.
TEST_F(AtomicWriteTest, FoldersAreMadeDurablyAndFailuresTold) {
  const auto deep = dir() / "a" / "b" / "c";
  ASSERT_TRUE(create_dir_durable(deep, 0700));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_EQ(mode_of(dir() / "a") & 0700, 0700u);
  EXPECT_EQ(mode_of(deep) & 077, 0u) << "made with the bits given";
  std::filesystem::permissions(deep, std::filesystem::perms::all);
  ASSERT_TRUE(create_dir_durable(deep, 0700));
  EXPECT_EQ(mode_of(deep), 0777u) << "an existing folder is left as it is";
  ASSERT_TRUE(create_dir_durable(dir() / "a" / "b" / "c" / "."));

  write_text(dir() / "file", "x");
  struct Case {
    std::filesystem::path path;
    const char* error;
  } cases[] = {{dir() / "file", "File exists (os error 17)"},
               {dir() / "file" / "sub", "Not a directory (os error 20)"}};
  for (const auto& c : cases) {
    auto made = create_dir_durable(c.path);
    ASSERT_FALSE(made) << c.path;
    EXPECT_EQ(made.error(), c.error);
  }
  auto synced = sync_dir(dir() / "missing");
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(sync_dir(dir()));
}

// Every sync reports its failure: a file that cannot be opened, a descriptor that cannot be
// synced; what has no way to be synced (a pipe) counts as done.
TEST_F(AtomicWriteTest, SyncsReportEveryFailure) {
  write_text(dir() / "file", "x");
  std::filesystem::create_symlink(dir() / "file", dir() / "link");
  EXPECT_TRUE(sync_file(dir() / "file"));
  EXPECT_TRUE(sync_file(dir() / "link"));
  struct Case {
    const char* name;
    Status synced;
    const char* error;
  } cases[] = {
      {"a missing file", sync_file(dir() / "missing"), "No such file or directory (os error 2)"},
      {"a link not to be followed", sync_file(dir() / "link", false),
       "Too many levels of symbolic links (os error 40)"},
      {"a closed descriptor", sync_fd(-1), "Bad file descriptor (os error 9)"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.synced) << c.name;
    EXPECT_EQ(c.synced.error(), c.error) << c.name;
  }
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_TRUE(sync_fd(pipe_fds[1]));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

// A removal takes its object out of sight in one rename before anything of it is removed; a name
// already taken in the trash (an earlier removal cut short) does not stop it.
TEST_F(AtomicWriteTest, ARemovalMovesItsObjectAsideWholeFirst) {
  const auto trash = dir() / ".trash";
  write_text(dir() / "run" / "a" / "b.txt", "b");
  write_text(trash / "run" / "left.txt", "left by an earlier removal");
  ASSERT_TRUE(remove_by_moving_aside(dir() / "run", trash, "run"));
  EXPECT_FALSE(std::filesystem::exists(dir() / "run"));
  EXPECT_FALSE(std::filesystem::exists(trash / "run.1"));
  EXPECT_TRUE(remove_by_moving_aside(dir() / "never-there", trash, "x"));

  // A folder that cannot be moved stays whole, and the error names it.
  write_text(dir() / "kept" / "c.txt", "c");
  write_text(dir() / "not-a-folder", "x");
  auto failed = remove_by_moving_aside(dir() / "kept", dir() / "not-a-folder", "kept");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "move \"" + (dir() / "kept").string() + "\" aside: Not a directory (os error 20)");
  EXPECT_EQ(read_text(dir() / "kept" / "c.txt"), "c");

  ASSERT_TRUE(remove_trash_entries(trash));
  EXPECT_FALSE(std::filesystem::exists(trash));
  EXPECT_TRUE(remove_trash_entries(trash));
}

// A read-modify-write tells "no file" (start afresh) from "a file that cannot be read" (stop).
TEST_F(AtomicWriteTest, AReadBeforeAWriteTellsAMissingFileFromAnUnreadableOne) {
  const auto file = dir() / "config.json";
  auto missing = read_file_if_exists(file, 16);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  write_text(file, "{}");
  auto present = read_file_if_exists(file, 16);
  ASSERT_TRUE(present && *present);
  EXPECT_EQ(**present, "{}");
  auto json = read_json_file_if_exists(file, 16);
  ASSERT_TRUE(json && *json);
  EXPECT_EQ(**json, Json::object());
  for (const char* text : {"not json", "\xFF"}) {
    write_text(file, text);
    auto odd = read_json_file_if_exists(file, 16);
    ASSERT_TRUE(odd) << text;
    EXPECT_FALSE(*odd) << "text that is not JSON is no stored value: " << text;
  }
  // For a writer: there but no JSON is neither absent nor a value, and says why.
  struct StoredCase {
    const char* text;  // nullptr: no file
    bool present;
    const char* why;  // the start of why it is no JSON; nullptr: it is JSON
  };
  const StoredCase stored_cases[] = {
      {nullptr, false, nullptr},
      {"[1]", true, nullptr},
      {"", true, "[json.exception.parse_error"},
      {"{\"a\": 1,}", true, "[json.exception.parse_error"},
      {"{\"a\": \"\xFF\"}", true, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : stored_cases) {
    SCOPED_TRACE(c.text ? c.text : "(none)");
    std::filesystem::remove_all(file);
    if (c.text) write_text(file, c.text);
    auto stored = read_stored_json(file, 16);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->present(), c.present);
    EXPECT_EQ(stored->value.has_value(), c.present && !c.why);
    if (c.why) EXPECT_EQ(stored->not_json.value_or("").rfind(c.why, 0), 0u) << stored->not_json.value_or("");
    else EXPECT_FALSE(stored->not_json);
  }
  // Set aside, the bytes keep their name with a stamp; a second one the same second gets a number.
  write_text(file, "{,");
  auto first = set_aside_unreadable(file);
  write_text(file, "{;");
  auto second = set_aside_unreadable(file);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->filename().string().rfind("config.json.unreadable-", 0), 0u) << *first;
  EXPECT_NE(*first, *second);
  EXPECT_EQ(read_text(*first), "{,");
  EXPECT_EQ(read_text(*second), "{;");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(set_aside_unreadable(file)) << "nothing there to set aside";
  std::filesystem::remove(*first);
  std::filesystem::remove(*second);
  for (const auto& c : testing::kOddFiles) {
    SCOPED_TRACE(c.name);
    testing::make_odd_file(file, c.kind);
    auto read = testing::within_deadline(c.name, [&] { return read_file_if_exists(file, kSmallFileMaxBytes); });
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.kind == testing::OddFile::SparseHuge ? "larger than 16 MiB" : "not a regular file");
    auto as_json = read_json_file_if_exists(file, kSmallFileMaxBytes);
    ASSERT_FALSE(as_json);
    EXPECT_EQ(as_json.error(), "read \"" + file.string() + "\": " + read.error());
  }
  EXPECT_TRUE(fits_read_bound(16, 16));
  EXPECT_EQ(fits_read_bound(17, 16).error(), "larger than 16 bytes");
  EXPECT_EQ(fits_read_bound(kSmallFileMaxBytes + 1, kSmallFileMaxBytes).error(), "larger than 16 MiB");
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

TEST(ExistenceChecks, FollowLinksAndRefuseANul) {
  testing::TempHome home;
  const auto dir = home.path() / "d";
  std::filesystem::create_directories(dir);
  testing::write_text(dir / "f", "x");
  std::filesystem::create_symlink(dir / "f", dir / "to_f");
  std::filesystem::create_symlink(dir, dir / "to_d");
  std::filesystem::create_symlink(dir / "missing", dir / "dangling");
  struct Case {
    std::string path;
    bool exists, is_dir, is_regular;
  } cases[] = {
      {(dir / "f").string(), true, false, true},
      {(dir / "to_f").string(), true, false, true},
      {(dir / "to_d").string(), true, true, false},
      {(dir / "dangling").string(), false, false, false},
      {(dir / "missing").string(), false, false, false},
      // Cut at the NUL the path would name the folder itself.
      {dir.string() + std::string("\0/f", 3), false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_exists(c.path), c.exists);
    EXPECT_EQ(is_dir_following_links(c.path), c.is_dir);
    EXPECT_EQ(is_regular_following_links(c.path), c.is_regular);
  }
}

class BoundedReadTest : public testing::HomeTest {};

TEST_F(BoundedReadTest, OddFilesAreRefusedAtOnceAndLeaveNoDescriptor) {
  const size_t before = testing::open_descriptor_count();
  for (const auto& c : testing::kOddFiles) {
    SCOPED_TRACE(c.name);
    const auto file = home.path() / "run" / "llm-calls.jsonl";
    testing::make_odd_file(file, c.kind);
    auto read = testing::within_deadline(c.name, [&] { return read_file_or_error(file, kCallLogMaxBytes); });
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.kind == testing::OddFile::SparseHuge ? "larger than 2048 MiB" : "not a regular file");
    EXPECT_FALSE(testing::within_deadline(c.name, [&] { return read_json_file(file, kSmallFileMaxBytes); }));
    auto json = read_json_file_or_error(file, kSmallFileMaxBytes);
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error().rfind("read \"" + file.string() + "\": ", 0), 0u) << json.error();
  }
  EXPECT_EQ(testing::open_descriptor_count(), before);
}

TEST_F(BoundedReadTest, ARegularFileIsReadUpToItsBound) {
  const auto file = home.path() / "run.json";
  struct Case {
    size_t size;
    uint64_t bound;
    bool ok;
  } cases[] = {{0, 0, true}, {5, 5, true}, {6, 5, false}, {200000, 200000, true}, {200001, 200000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes, bound " << c.bound);
    const std::string text(c.size, 'x');
    testing::write_text(file, text);
    auto read = read_file_or_error(file, c.bound);
    ASSERT_EQ(read.ok(), c.ok);
    if (c.ok) EXPECT_EQ(*read, text);
    else EXPECT_EQ(read.error(), "larger than " + std::to_string(c.bound) + " bytes");
  }
  // Through a link to a regular file, as a linked run folder is.
  std::filesystem::create_symlink(file, home.path() / "link.json");
  EXPECT_TRUE(read_file_or_error(home.path() / "link.json", kSmallFileMaxBytes));
  EXPECT_FALSE(read_file_or_error(home.path() / "missing.json", kSmallFileMaxBytes));
}

TEST_F(BoundedReadTest, AFileThatGrowsPastItsBoundAfterOpeningIsRefused) {
  const auto file = home.path() / "llm-calls.jsonl";
  testing::write_text(file, "0123456789");
  auto opened = open_regular_file(file, 16);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size, 10u);
  std::string out = "kept";
  ASSERT_TRUE(read_regular_file_from(*opened, 4, 16, out));
  EXPECT_EQ(out, "kept456789");

  testing::write_text(file, std::string(40, 'y'));  // the same file, now past the bound
  out = "kept";
  auto grown = read_regular_file_from(*opened, 0, 16, out);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error(), "larger than 16 bytes");
  EXPECT_EQ(out, "kept");
}

TEST_F(BoundedReadTest, AReadOfAtMostSomeBytesStopsThere) {
  const auto file = home.path() / "llm-calls.jsonl";
  const std::string text = "0123456789abcdef";
  testing::write_text(file, text);
  auto opened = open_regular_file(file, 64);
  ASSERT_TRUE(opened);
  struct Case {
    uint64_t offset, most;
    std::string read;
  } cases[] = {{0, 4, "0123"}, {4, 8, "456789ab"}, {12, 100, "cdef"}, {16, 4, ""}, {0, 0, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "from " << c.offset << ", at most " << c.most);
    std::string out = "kept";
    ASSERT_TRUE(read_regular_file_from(*opened, c.offset, 64, out, c.most));
    EXPECT_EQ(out, "kept" + c.read);
    // In place of what the buffer held, longer or shorter than the read, none of it left over.
    for (const std::string& held : {std::string(), std::string("xy"), std::string(40, 'z')}) {
      out = held;
      ASSERT_TRUE(read_regular_file_from(*opened, c.offset, 64, out, c.most, true));
      EXPECT_EQ(out, c.read) << "over " << held.size() << " bytes";
    }
  }
  // Refused, the buffer is left empty rather than holding what it held.
  testing::write_text(file, std::string(80, 'y'));
  std::string out(40, 'z');
  EXPECT_FALSE(read_regular_file_from(*opened, 0, 64, out, UINT64_MAX, true));
  EXPECT_EQ(out, "");
}

TEST(UniqueFdTest, ClosesOnceWhateverPathItTakes) {
  const size_t before = testing::open_descriptor_count();
  {
    UniqueFd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    UniqueFd c(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    c = std::move(b);  // c's own descriptor is closed here
    EXPECT_TRUE(c);
    EXPECT_EQ(testing::open_descriptor_count(), before + 1);
  }
  EXPECT_EQ(testing::open_descriptor_count(), before);
}

}  // namespace
}  // namespace qm
