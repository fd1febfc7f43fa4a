#pragma once
// The part of the application state that chat owns: the sidecar process, the turn in flight,
// the selected run and conversation. Each slot has its own lock; threads that outlive a command
// take their own handle to the slot they need.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "chat/sidecar_writer.hpp"
#include "platform/guarded.hpp"

namespace qm {

// The chat turn in flight: a stop flag shared with the sidecar's reader thread, and its pid.
struct ChatbotInflight {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  uint32_t pid = 0;
};

// The running chat sidecar: the write end of its stdin (-1 once closed), its pid, and the writer
// every line to it goes through when it has one.
struct ChatbotProc {
  ChatbotProc(int fd, uint32_t id, std::shared_ptr<SidecarWriter> w = nullptr)
      : stdin_fd(fd), pid(id), writer(std::move(w)) {}
  int stdin_fd = -1;
  uint32_t pid = 0;
  std::shared_ptr<SidecarWriter> writer;
};

using ChatbotProcSlot = Guarded<std::optional<ChatbotProc>>;

struct ChatSlots {
  std::shared_ptr<Guarded<std::optional<ChatbotInflight>>> chatbot_inflight =
      std::make_shared<Guarded<std::optional<ChatbotInflight>>>();
  std::shared_ptr<ChatbotProcSlot> chatbot_proc = std::make_shared<ChatbotProcSlot>();
  std::shared_ptr<Guarded<std::optional<std::string>>> selected_chat_run =
      std::make_shared<Guarded<std::optional<std::string>>>();
  std::shared_ptr<Guarded<std::optional<std::string>>> active_conversation =
      std::make_shared<Guarded<std::optional<std::string>>>();
  std::shared_ptr<std::atomic<uint64_t>> chat_turn_counter = std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace qm
