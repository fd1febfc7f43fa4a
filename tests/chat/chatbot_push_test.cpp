// The push of a finished run to the chat sidecar and its guards.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "chat/chatbot_push.hpp"
#include "platform/process.hpp"
#include "support/temp_home.hpp"

namespace qm {
namespace {

using testing::write_text;

class ChatbotPushTest : public testing::HomeTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    SpawnSpec spec;
    spec.argv = {"/bin/sleep", "30"};
    auto child = spawn_process(spec);
    ASSERT_TRUE(child.ok());
    sidecar_pid = child->pid;
    slot->value = ChatbotProc{fds[1], static_cast<uint32_t>(sidecar_pid)};
  }
  void TearDown() override {
    kill(sidecar_pid, SIGKILL);
    wait_child(sidecar_pid);
    close(fds[0]);
    close(fds[1]);
  }
  std::string drain() {
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  std::filesystem::path store(const std::string& run) {
    return home.state_root() / "logs" / run / "stages" / "06-embeddings" / "vectors.db";
  }

  int fds[2] = {-1, -1};
  pid_t sidecar_pid = -1;
  std::shared_ptr<ChatbotProcSlot> slot = std::make_shared<ChatbotProcSlot>();
};

TEST_F(ChatbotPushTest, PushesOneLineForARunWithAVectorStore) {
  write_text(store("r1"), "vectors");
  push_run_available_to_chatbot(slot, "r1");
  EXPECT_EQ(drain(), R"({"kind":"run_available","run_id":"r1","store_path":")" + store("r1").string() +
                         R"(","selection":"default"})" "\n");
}

TEST_F(ChatbotPushTest, GuardsLeaveTheSidecarAlone) {
  write_text(store("empty"), "");
  std::filesystem::create_directories(store("folder"));
  write_text(store("ok"), "vectors");
  for (const char* id : {"", "a/b", "..", "missing", "empty", "folder"}) {
    SCOPED_TRACE(id);
    push_run_available_to_chatbot(slot, id);
    EXPECT_EQ(drain(), "");
  }
  slot->value->stdin_fd = -1;  // closed pipe
  push_run_available_to_chatbot(slot, "ok");
  slot->value.reset();  // no sidecar
  push_run_available_to_chatbot(slot, "ok");
  EXPECT_EQ(drain(), "");
}

}  // namespace
}  // namespace qm
