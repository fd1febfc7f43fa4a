// Reading a log on from its cursor while it grows: appends alone never start it over, and a
// rewrite of bytes already taken is found by what each read compares or by the check of the
// taken bytes, which reads them a piece at a time while the log keeps growing.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>

#include "platform/files.hpp"
#include "storage/log_cursor.hpp"
#include "support/temp_home.hpp"

namespace qm {
namespace {

using testing::read_text;
using testing::write_text;

constexpr uint64_t kPiece = 16;

class LogCursorTest : public testing::HomeTest {
 protected:
  void SetUp() override {
    // Small pieces and no pause: every read after a change goes on with a check.
    LogCursor::set_checks_for_tests(std::pair<uint64_t, int64_t>{kPiece, 0});
    std::filesystem::create_directories(dir());
    fd_ = open_folder_handle(dir());
  }
  void TearDown() override {
    close_folder_handle(fd_);
    LogCursor::set_checks_for_tests(std::nullopt);
  }
  std::filesystem::path dir() const { return home.path() / "run"; }
  std::filesystem::path path() const { return dir() / "llm-calls.jsonl"; }
  // Lines of many lengths, so that lines and pieces end at all sorts of places.
  static std::string line(int i) {
    return R"({"n":)" + std::to_string(i) + R"(,"pad":")" + std::string(static_cast<size_t>(i * 7 % 23), 'x') + "\"}\n";
  }
  void append(int i) { std::ofstream(path(), std::ios::app) << line(i); }
  // One read, taking its complete lines as a reader of the log does.
  LogCursor::Read read(LogCursor& cursor) {
    fresh_.clear();
    auto r = cursor.read_on(fd_, "llm-calls.jsonl", 1 << 20, fresh_);
    cursor.take(std::string_view(fresh_).substr(0, fresh_.rfind('\n') + 1));
    return r;
  }
  // A log of 30 lines, read whole by the cursor.
  void start(LogCursor& cursor) {
    std::string text;
    for (int i = 0; i < 30; ++i) text += line(i);
    write_text(path(), text);
    ASSERT_EQ(read(cursor), LogCursor::Read::Restarted);
    ASSERT_EQ(cursor.offset(), text.size());
  }

  int fd_ = -1;
  std::string fresh_;
};

TEST_F(LogCursorTest, AppendsAloneAreReadOnAndNeverStartItOver) {
  LogCursor cursor;
  start(cursor);
  // The check goes round the taken bytes many times over, its pieces ending inside lines.
  for (int i = 30; i < 150; ++i) {
    append(i);
    ASSERT_EQ(read(cursor), LogCursor::Read::Continued) << "after line " << i;
    ASSERT_EQ(fresh_, line(i));
  }
  // Once the log settles, the check ends: a change seen while one was under way takes one more.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(read(cursor), LogCursor::Read::Continued);
    EXPECT_TRUE(fresh_.empty());
  }
  EXPECT_EQ(cursor.offset(), std::filesystem::file_size(path()));
  EXPECT_FALSE(cursor.verification_due());
}

// Each rewrite of bytes already taken (a character replaced by another, so that only the bytes
// tell) is found, and the read that finds it hands on the whole log again.
TEST_F(LogCursorTest, RewritesOfTakenBytesAreFound) {
  struct Case {
    const char* name;
    double at;           // where the replaced byte stands, as a share of the taken bytes
    bool appended;       // a line is appended with the rewrite
    bool keeps_growing;  // a line is appended before each read after it; else the log settles
    // Reads after the rewrite by which it is found at the latest.
    uint64_t (*within)(uint64_t taken);
  };
  auto first = [](uint64_t) -> uint64_t { return 1; };
  auto second = [](uint64_t) -> uint64_t { return 2; };
  // One piece a read, the pieces growing with the log as it is read.
  auto pieces = [](uint64_t taken) -> uint64_t { return 2 * (taken / kPiece + 2); };
  const Case cases[] = {
      {"same size", 0.5, false, false, first},
      {"at the end, appended to", 0.99, true, true, first},
      {"at the start, appended to, growing on", 0.0, true, true, pieces},
      {"in the middle, appended to, growing on", 0.5, true, true, pieces},
      {"in the middle, appended to, then settled", 0.5, true, false, second},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCursor cursor;
    start(cursor);
    // A few appends first, so that a check is under way when the rewrite comes.
    for (int i = 30; i < 33; ++i) {
      append(i);
      ASSERT_EQ(read(cursor), LogCursor::Read::Continued);
    }
    std::string text = read_text(path());
    const uint64_t taken = text.size();
    size_t at = static_cast<size_t>(static_cast<double>(taken - 3) * c.at);
    while (text[at] == '\n') ++at;
    text[at] = text[at] == 'x' ? 'y' : 'x';
    if (c.appended) text += line(100);
    struct stat before {};
    ASSERT_EQ(::stat(path().c_str(), &before), 0);
    write_text(path(), text);
    // The rewrite's time a second on: the same clock tick as the last append would hide it.
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    times[1].tv_sec += 1;
    ASSERT_EQ(::utimensat(AT_FDCWD, path().c_str(), times, 0), 0);
    uint64_t reads = 0;
    LogCursor::Read r = LogCursor::Read::Continued;
    for (int next = 101; r == LogCursor::Read::Continued && reads < 1000; ++next) {
      if (c.keeps_growing && reads > 0) append(next);
      r = read(cursor);
      ++reads;
    }
    ASSERT_EQ(r, LogCursor::Read::Restarted);
    EXPECT_LE(reads, c.within(taken));
    EXPECT_EQ(fresh_, read_text(path()));
    if (fresh_.empty()) continue;
    // Read whole again, the log reads on as before.
    append(999);
    EXPECT_EQ(read(cursor), LogCursor::Read::Continued);
    EXPECT_EQ(fresh_, line(999));
  }
}

// The cursor's promise over random appends and rewrites of taken bytes (one byte replaced, with or
// without lines appended after it), the log written in place: whenever a read finds the log as
// the last read left it, the reader holds the log's bytes, however the rewrites fell among the
// pieces of a check under way; and when the log's writer is done, after every read.
TEST_F(LogCursorTest, ASettledLogIsWhatTheReaderHolds) {
  for (const LogCursor::Writer writer : {LogCursor::Writer::Writing, LogCursor::Writer::Done}) {
    for (uint32_t seed = 1; seed <= 200; ++seed) {
      SCOPED_TRACE((writer == LogCursor::Writer::Done ? "writer done, seed " : "seed ") + std::to_string(seed));
      std::mt19937 random(seed);
      auto below = [&](size_t n) { return static_cast<size_t>(random() % n); };
      std::string text;
      for (int i = 0; i < 30; ++i) text += line(i);
      write_text(path(), text);
      int64_t tick = 0;
      // Written over in place; each write's time a second on from the last, so that no clock
      // tick hides it.
      auto store = [&] {
        std::fstream(path(), std::ios::in | std::ios::out | std::ios::binary) << text;
        const struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000 + ++tick, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path().c_str(), times, 0), 0);
      };
      LogCursor cursor;
      std::string held;  // what the reader took
      int next = 30;
      for (int step = 0; step < 60; ++step) {
        const size_t op = below(10);
        if (op < 4) {
          for (size_t n = 1 + below(3); n > 0; --n) text += line(next++);
          store();
        } else if (op < 8) {
          // Often near the start, among the pieces a check under way has passed.
          const size_t span = held.empty() ? text.size() : held.size();
          size_t at = below(below(2) == 0 ? span / 8 + 1 : span);
          while (text[at] == '\n') at = below(text.size());
          text[at] = text[at] == 'x' ? 'y' : 'x';
          if (op < 7) text += line(next++);
          store();
        }
        fresh_.clear();
        if (cursor.read_on(fd_, "llm-calls.jsonl", 1 << 20, fresh_, nullptr, UINT64_MAX, writer) ==
            LogCursor::Read::Restarted)
          held.clear();
        const std::string_view complete = std::string_view(fresh_).substr(0, fresh_.rfind('\n') + 1);
        cursor.take(complete);
        held += complete;
        if (op >= 8 || writer == LogCursor::Writer::Done) {
          ASSERT_EQ(held, text) << "step " << step;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qm
