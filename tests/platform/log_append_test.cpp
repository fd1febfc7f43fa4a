// Appends to logs that other writers share: each line on a line boundary, whole or not at all,
// also on a full disk.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/text_format.hpp"
#include "support/small_filesystem.hpp"
#include "support/temp_home.hpp"

namespace qm {
namespace {

using testing::read_text;
using testing::write_text;

class LogAppendTest : public testing::HomeTest {
 protected:
  std::filesystem::path log() { return home.path() / "log.jsonl"; }
};

TEST_F(LogAppendTest, EachLineStartsOnALineBoundary) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"an empty log", "", "{\"b\":2}\n"},
      {"a log of whole lines", "{\"a\":1}\n", "{\"a\":1}\n{\"b\":2}\n"},
      // A writer stopped short: its torn line stays one line of its own.
      {"a torn last line", "{\"a\":1}\n{\"event\":\"cycle_end\",\"ts\":\"2026-12-13T06",
       "{\"a\":1}\n{\"event\":\"cycle_end\",\"ts\":\"2026-12-13T06\n{\"b\":2}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(log(), c.before);
    ASSERT_TRUE(append_log_line(log(), "{\"b\":2}", LogAppend{.create = false, .sync = true}));
    EXPECT_EQ(read_text(log()), c.after);
  }
}

TEST_F(LogAppendTest, MissingLogsAndOddFiles) {
  auto missing = append_log_line(log(), "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), os_error_text(ENOENT));
  EXPECT_FALSE(std::filesystem::exists(log()));
  ASSERT_TRUE(append_log_line(log(), "x", LogAppend{.create = true}));
  EXPECT_EQ(read_text(log()), "x\n");

  // A FIFO in the log's place neither holds the caller nor takes the line.
  const auto fifo = home.path() / "fifo.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(append_log_line(fifo, "x").error(), "not a regular file");
}

// A line that does not fit leaves the log as it was: the part that fitted (a short write, as the
// last page of the file had room for it) is cut away again.
TEST_F(LogAppendTest, ALineThatDoesNotFitLeavesTheLogAsItWas) {
  testing::SmallFilesystem fs(256 * 1024);
  if (!fs.mounted()) GTEST_SKIP() << "no small filesystem to fill (" << fs.why_not() << "): full-disk appends untested";
  const auto path = fs.path() / "llm-calls.jsonl";
  const std::string before = "{\"event\":\"cycle_start\"}\n{\"event\":\"begin\"}\n";
  write_text(path, before);
  ASSERT_TRUE(fs.fill());

  // Longer than the room left in the file's last page: part of it is written before the disk
  // refuses the rest.
  const std::string line = "{\"event\":\"cycle_cancelled\",\"pad\":\"" + std::string(3 * 4096, 'x') + "\"}";
  auto appended = append_log_line(path, line, LogAppend{.create = false, .sync = true});
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error(), os_error_text(ENOSPC));
  EXPECT_EQ(read_text(path), before);

  fs.free_space();
  ASSERT_TRUE(append_log_line(path, line));
  EXPECT_EQ(read_text(path), before + line + "\n");
}

}  // namespace
}  // namespace qm
