// Chat commands: the sidecar and its turns, conversations on disk, chat run selection.
#include "chat/chat_runs.hpp"
#include "chat/chatbot_sidecar.hpp"
#include "chat/conversations.hpp"
#include "shell/command_groups.hpp"
#include "shell/registry.hpp"

namespace qm {

// Commands added with add_reader are the listing and loading ones; the rest use add, and those
// whose helper result is discarded answer the page with null.
void register_chat_commands(Registry& r) {
  r.add("chatbot", [](CommandContext& c, const Args& a) -> Json {
    // Reading the query into a local first fixes the argument order: the query is parsed before
    // history, which C++ argument evaluation alone would leave unspecified.
    const std::string query = a.text("query");
    return take(chatbot(c.host, c.state, query, a.values("history", kChatPathMembers)));
  });
  r.add("chatbot_cancel", [](CommandContext& c, const Args&) -> Json {
    chatbot_cancel(c.host, c.state);
    return nullptr;
  });
  r.add_reader("chatbot_list_runs",
               [](CommandContext& c, const Args&) -> Json { return take(chatbot_list_runs(c.state)); });
  r.add("chatbot_select_run", [](CommandContext& c, const Args& a) -> Json {
    // runId is optional, so the call is accepted without it.
    take(chatbot_select_run(c.host, c.state, a.optional_string("runId")));
    return nullptr;
  });
  r.add("chatbot_new_conversation",
        [](CommandContext& c, const Args&) -> Json { return take(chatbot_new_conversation(c.host, c.state)); });
  r.add("chatbot_delete_conversation", [](CommandContext& c, const Args& a) -> Json {
    return take(chatbot_delete_conversation(c.host, c.state, a.string("id")));
  });
  r.add("chatbot_set_active_conversation", [](CommandContext& c, const Args& a) -> Json {
    // Both arguments are read within one call here, so the order in which they are parsed is
    // unspecified.
    take(chatbot_set_active_conversation(c.host, c.state, a.string("id"), a.optional_string("runId")));
    return nullptr;
  });
  r.add_reader("chatbot_list_conversations",
               [](CommandContext&, const Args&) -> Json { return take(chatbot_list_conversations()); });
  r.add_reader("chatbot_load_conversation",
               [](CommandContext&, const Args& a) -> Json { return take(chatbot_load_conversation(a.string("id"))); });
  r.add("chatbot_save_conversation", [](CommandContext&, const Args& a) -> Json {
    // The id is parsed before state, so a bad id is reported ahead of a bad state.
    const std::string id = a.string("id");
    take(chatbot_save_conversation(id, a.value("state", kChatPathMembers)));
    return nullptr;
  });
  r.add("chatbot_rename_conversation", [](CommandContext&, const Args& a) -> Json {
    // As above, the id is parsed before the label.
    const std::string id = a.string("id");
    return take(chatbot_rename_conversation(id, a.text("label")));
  });
  r.add_reader("chatbot_load_transcript",
               [](CommandContext&, const Args&) -> Json { return take(chatbot_load_transcript()); });
  r.add("chatbot_save_transcript", [](CommandContext&, const Args& a) -> Json {
    take(chatbot_save_transcript(a.value("state", kChatPathMembers)));
    return nullptr;
  });
  r.add("reveal_chats_dir", [](CommandContext& c, const Args&) -> Json {
    take(reveal_chats_dir(c.host));
    return nullptr;
  });
}

}  // namespace qm
