#pragma once
// Tells the chat sidecar, when it runs, that a finished run's vector store is ready.
#include <memory>
#include <optional>
#include <string_view>

#include "chat/chat_slots.hpp"

namespace qm {

// Never fails and never waits for the sidecar; does nothing for a bad run id, a run without a
// vector store or a sidecar that is not alive.
void push_run_available_to_chatbot(const std::shared_ptr<ChatbotProcSlot>& slot, std::string_view run_id);

}  // namespace qm
