#pragma once
// The runs a chat can be about: direct run folders under "logs" with a non-empty vector store
// and a time key, newest first, at most ten; and the row the sidecar is bound to.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "chat/chat_slots.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace qm {

inline constexpr size_t kChatRunLimit = 10;

struct ChatbotRunOption {
  std::string run_id;
  std::string label;
  std::string store_path;  // its bytes (the page is sent U+FFFD for what is not UTF-8)
  bool bound = false;
  std::string created_at;
  std::string short_id;
  Json to_json() const;
};

// The run folder's vector store when it is a regular file (links followed) of at least one byte;
// nothing when there is none, or an empty one the engine may still be writing (the embeddings not
// marked done); the error naming it when it could not be looked at, or is there but no store (no
// file, or empty once the embeddings are done).
Result<std::optional<std::filesystem::path>> chatbot_store_path(const std::filesystem::path& run_folder);
// The picker's label of a run, from its state sidecar.
std::string chatbot_run_label(const std::optional<Json>& state, const std::string& folder_name);
// The chat runs, newest first, at most ten, none bound; the error naming what could not be read
// when the runs folder, a run folder, its store or its state could not be, or a store is damaged
// (never a list without that run, whose newest row would be taken for the default).
Result<std::vector<ChatbotRunOption>> enumerate_chatbot_runs();
// Command: the chat runs with the bound one marked.
Result<Json> chatbot_list_runs(ChatSlots& state);

}  // namespace qm
