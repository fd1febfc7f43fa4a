// The push of a finished run to the chat sidecar and its guards.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "chat/chatbot_push.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "support/temp_home.hpp"

namespace qm {
namespace {

using testing::write_text;

class ChatbotPushTest : public testing::HomeTest {
 protected:
  void SetUp() override {
    // O_CLOEXEC keeps the spawned sleep from inheriting the read end, so closing fds[0] here
    // really leaves the pipe without a reader. O_NONBLOCK lets drain return at once when nothing
    // was written.
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    SpawnSpec spec;
    spec.argv = {"/bin/sleep", "30"};
    // A live process for the slot to name, so the push's check that its sidecar is running passes.
    // TearDown kills and reaps it.
    auto child = spawn_process(spec);
    ASSERT_TRUE(child.ok());
    sidecar_pid = child->pid;
    slot->value = ChatbotProc{fds[1], static_cast<uint32_t>(sidecar_pid)};
    // Only messages starting with the push's prefix are kept, so other logging cannot upset the
    // exact comparisons below.
    log::set_capture([this](log::Level, const std::string& message) {
      if (message.rfind("push_run_available_to_chatbot:", 0) == 0) logged.push_back(message);
    });
  }
  void TearDown() override {
    log::set_capture(nullptr);
    kill(sidecar_pid, SIGKILL);
    wait_child(sidecar_pid);
    // A test that closed the read end itself sets fds[0] to -1.
    if (fds[0] >= 0) close(fds[0]);
    close(fds[1]);
  }
  std::string drain() {
    char buf[4096];
    // One non-blocking read: an empty pipe gives -1, hence an empty string, and no hang.
    ssize_t n = read(fds[0], buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  std::filesystem::path store(const std::string& run) {
    return home.state_root() / "logs" / run / "stages" / "06-embeddings" / "vectors.db";
  }

  int fds[2] = {-1, -1};
  pid_t sidecar_pid = -1;
  std::shared_ptr<ChatbotProcSlot> slot = std::make_shared<ChatbotProcSlot>();
  std::vector<std::string> logged;
};

TEST_F(ChatbotPushTest, PushesOneLineForARunWithAVectorStore) {
  write_text(store("r1"), "vectors");
  push_run_available_to_chatbot(slot, "r1");
  // One JSON line per push, with a trailing newline; the store path is absolute, built under the
  // test home.
  EXPECT_EQ(drain(), R"({"kind":"run_available","run_id":"r1","store_path":")" + store("r1").string() +
                         R"(","selection":"default"})"
                         "\n");
  EXPECT_EQ(logged, std::vector<std::string>{
                        "push_run_available_to_chatbot: pushed pid=" + std::to_string(sidecar_pid) + " run_id=r1"});
}

TEST_F(ChatbotPushTest, GuardsLeaveTheSidecarAlone) {
  // Each guard on its own: the run id, the vector store, and a sidecar that is not there, whose
  // pipe is closed or whose process is gone. None writes a line or logs a push or a failure.
  write_text(store("empty"), "");
  std::filesystem::create_directories(store("folder"));
  write_text(store("ok"), "vectors");
  struct Case {
    const char* name;
    std::string run_id;
    std::function<void()> arrange;
  } cases[] = {
      {"empty id", "", [] {}},
      {"id with a slash", "a/b", [] {}},
      {"parent id", "..", [] {}},
      {"no run folder", "missing", [] {}},
      {"empty store", "empty", [] {}},
      {"store is a folder", "folder", [] {}},
      {"closed pipe", "ok", [this] { slot->value->stdin_fd = -1; }},
      {"no sidecar", "ok", [this] { slot->value.reset(); }},
      {"sidecar gone", "ok",
       [this] {
         kill(sidecar_pid, SIGKILL);
         wait_child(sidecar_pid);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a working slot, because earlier cases reset it or cleared its
    // descriptor. The "sidecar gone" case comes last, since the killed child is not started again.
    slot->value = ChatbotProc{fds[1], static_cast<uint32_t>(sidecar_pid)};
    logged.clear();
    c.arrange();
    push_run_available_to_chatbot(slot, c.run_id);
    // An empty pipe shows that no line was written. An empty capture shows that neither a push nor
    // a failure was logged.
    EXPECT_EQ(drain(), "");
    EXPECT_EQ(logged, std::vector<std::string>{});
  }
}

TEST_F(ChatbotPushTest, AFailedWriteIsLoggedAndLeavesThePipe) {
  write_text(store("r1"), "vectors");
  // Without this, writing to a pipe with no reader would end the test process with SIGPIPE instead
  // of failing with EPIPE.
  signal(SIGPIPE, SIG_IGN);  // as the application does at start
  close(fds[0]);             // nobody reads: the write fails with EPIPE
  fds[0] = -1;
  push_run_available_to_chatbot(slot, "r1");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("push_run_available_to_chatbot: write failed pid=" + std::to_string(sidecar_pid) +
                                " run_id=r1: ",
                            0),
            0u)
      << logged[0];
  // A failed write leaves the slot holding the same descriptor; it is neither cleared nor
  // replaced.
  ASSERT_TRUE(slot->value.has_value());
  EXPECT_EQ(slot->value->stdin_fd, fds[1]);
}

}  // namespace
}  // namespace qm
