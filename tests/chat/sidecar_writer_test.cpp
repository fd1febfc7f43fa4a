// The writer of a sidecar's input: long lines to a reader that starts late, a reader that never
// reads, a pipe that is already broken, and a close while a line waits.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chat/sidecar_writer.hpp"
#include "platform/process.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;

// What the failure callback was given.
struct Reported {
  std::mutex mutex;
  std::condition_variable cv;
  int calls = 0;
  std::vector<uint64_t> tags;
  std::string text;
  SidecarWriter::Failure callback() {
    return [this](const std::vector<uint64_t>& t, const std::string& why) {
      std::lock_guard lock(mutex);
      ++calls;
      tags = t;
      text = why;
      cv.notify_all();
    };
  }
  bool wait(std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return calls > 0; });
  }
};

class SidecarWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);  // as the application does at start
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  }
  void TearDown() override {
    close_end(0);
    close_end(1);
  }
  void close_end(int i) {
    if (fds[i] >= 0) close(fds[i]);
    fds[i] = -1;
  }
  // Reads up to n bytes, or until end of file or 20 s without data.
  std::string read_up_to(size_t n) {
    std::string got;
    char buf[65536];
    while (got.size() < n) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) break;
      ssize_t r = read(fds[0], buf, std::min(sizeof buf, n - got.size()));
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }
  int fds[2] = {-1, -1};
  Reported reported;
};

TEST_F(SidecarWriterTest, LongLinesReachAReaderThatStartsLateWholeAndInOrder) {
  const std::string first = std::string(1 << 20, 'a') + "\n";
  const std::string second = std::string(100000, 'b') + "\n";
  const std::string third = "{\"kind\":\"run_available\"}\n";
  SidecarWriter writer(fds[1], 60s, reported.callback());
  // Nobody reads yet: both sends return at once with most of the lines still to go.
  ASSERT_TRUE(writer.send(first, 1).ok());
  ASSERT_TRUE(writer.send(second, 2).ok());
  std::this_thread::sleep_for(500ms);
  const std::string got = read_up_to(first.size() + second.size());
  EXPECT_EQ(got.size(), first.size() + second.size());
  EXPECT_TRUE(got == first + second) << "the lines arrived cut or mixed";
  // Once the queue is empty a short line goes out from the caller's thread.
  ASSERT_TRUE(writer.send(third, 0).ok());
  EXPECT_EQ(read_up_to(third.size()), third);
  EXPECT_EQ(reported.calls, 0);
}

TEST_F(SidecarWriterTest, AReaderThatStopsTakingItsInputIsReportedOnceWithEveryWaitingLine) {
  struct Case {
    const char* name;
    bool reader_leaves;  // else it stays and never reads
  } cases[] = {{"never reads", false}, {"reader gone", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    reported.calls = 0;
    SidecarWriter writer(fds[1], 500ms, reported.callback());
    ASSERT_TRUE(writer.send(std::string(1 << 20, 'a') + "\n", 1).ok());
    ASSERT_TRUE(writer.send("{}\n", 0).ok());
    ASSERT_TRUE(writer.send("{\"turn\":2}\n", 2).ok());
    if (c.reader_leaves) close_end(0);
    ASSERT_TRUE(reported.wait(20s));
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(reported.mutex);
    EXPECT_EQ(reported.calls, 1);
    EXPECT_EQ(reported.tags, (std::vector<uint64_t>{1, 0, 2}));
    EXPECT_EQ(reported.text == kWriteStalledText, !c.reader_leaves) << reported.text;
    EXPECT_FALSE(writer.send("{}\n", 3).ok()) << "a writer that failed takes nothing more";
  }
}

TEST_F(SidecarWriterTest, ABrokenPipeFailsTheSendAtOnce) {
  close_end(0);
  SidecarWriter writer(fds[1], 60s, reported.callback());
  auto sent = writer.send("{}\n", 1);
  EXPECT_FALSE(sent.ok());
  EXPECT_EQ(reported.calls, 0) << "the caller hears of it, not the callback";
}

TEST_F(SidecarWriterTest, CloseDropsAWaitingLineAndReleasesThePipeWithoutAReport) {
  SidecarWriter writer(fds[1], 60s, reported.callback());
  ASSERT_TRUE(writer.send(std::string(1 << 20, 'a') + "\n", 1).ok());
  writer.close();
  close_end(1);
  // End of file comes once the writer's own copy of the pipe is closed too.
  const std::string got = read_up_to(2 << 20);
  EXPECT_LT(got.size(), size_t{1 << 20});
  pollfd p{fds[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 0), 1);
  char byte;
  EXPECT_EQ(read(fds[0], &byte, 1), 0) << "the sidecar never sees the end of its input";
  EXPECT_EQ(reported.calls, 0);
  EXPECT_FALSE(writer.send("{}\n", 2).ok());
}

}  // namespace
}  // namespace qm
