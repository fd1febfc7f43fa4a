#pragma once
// The chat sidecar: at most one Python process beside the application that answers questions
// about a run. It is started when first needed; one JSON line per turn goes to its stdin, and
// every JSON line it prints is forwarded to the page as "chatbot-event". Which conversation
// folder and which run's vector store it serves is fixed at its start through its environment,
// so changing either restarts it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "chat/chat_slots.hpp"
#include "platform/event_sink.hpp"
#include "platform/json.hpp"

namespace qm {

inline constexpr const char* kChatbotEvent = "chatbot-event";
inline constexpr unsigned kChatbotStopGraceSeconds = 3;
// How long a line to the sidecar may wait for it to take more of its input before the sidecar
// counts as stuck (120 s; $QUILLMERE_CHATBOT_WRITE_STALL_SECS in tests). A turn line carries the
// whole history, and a sidecar still loading its model reads nothing for a while.
std::chrono::milliseconds chatbot_write_stall_limit();

Status spawn_chatbot_sidecar(EventSink& events, ChatSlots& state);
// Stops the recorded sidecar (SIGTERM, SIGKILL after the grace); true when one was recorded.
bool cancel_chatbot_inflight(ChatSlots& state);
Status set_active_convo_and_respawn(EventSink& events, ChatSlots& state, const std::string& convo_id,
                                    const std::optional<std::string>& run_id);

// Commands.
Result<uint64_t> chatbot(EventSink& events, ChatSlots& state, const std::string& query,
                         const std::vector<Json>& history);
void chatbot_cancel(EventSink& events, ChatSlots& state);
Status chatbot_select_run(EventSink& events, ChatSlots& state, const std::optional<std::string>& run_id);
Result<Json> chatbot_new_conversation(EventSink& events, ChatSlots& state);
Result<Json> chatbot_delete_conversation(EventSink& events, ChatSlots& state, const std::string& id);
Status chatbot_set_active_conversation(EventSink& events, ChatSlots& state, const std::string& id,
                                       const std::optional<std::string>& run_id);

}  // namespace qm
