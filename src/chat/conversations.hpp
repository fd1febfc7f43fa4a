#pragma once
// Conversations on disk: one folder per conversation under "chats" of the state root, named by
// a UTC stamp, "-" and a short id, holding "transcript.json" (the page's state plus the keys the
// backend keeps). Listing, numbering, create, load, save, rename, and the legacy single file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "platform/desktop.hpp"
#include "platform/json.hpp"

namespace qm {

struct ConvoName {
  std::string id;     // the stamp
  std::string label;  // the rest after the hyphen
};

struct ConvoEntry {
  std::string id;
  std::string short_id;
  std::string display_label;
  std::string name;  // folder name
  std::string sort_key;
  std::optional<int64_t> last_ts;  // the transcript's last turn's "ts"
  std::string alias;               // the transcript's "alias", empty when it has none
};

std::filesystem::path chats_root();
// A folder name counts as a conversation only in the stamp-hyphen-rest form.
std::optional<ConvoName> parse_convo_name(std::string_view name);
// Alias of a conversation made from a label the user typed.
std::string convo_alias_from_label(std::string_view label);

// The conversations, latest activity first; none when there is no conversations folder. A folder
// that cannot be opened or listed is an error, never taken for one without conversations.
Result<std::vector<ConvoEntry>> list_convos();
// The folder name of a conversation id; nothing for a malformed or unknown id (one the listing of
// the conversations folder, read through, does not hold); the listing's failure otherwise.
Result<std::optional<std::string>> find_convo_dir(std::string_view id);
// Deletes the conversation of the id in one step: its folder is renamed out of sight, then removed
// (see delete_state_entry). An id no conversation has is done at once; a folder of conversations
// that cannot be read is an error, never taken for one without the conversation.
Status delete_convo(std::string_view id);
// The same for the conversation folder of that name.
Status delete_convo_folder(const std::string& folder_name);
// Creates a conversation, whole or not at all, and returns its folder name, or what failed.
Result<std::string> create_convo();
// The listing's row of the conversation folder; the error of a listing or transcript that cannot
// be read.
Result<Json> convo_meta(const std::string& folder_name);
// Writes a transcript through a temporary sibling and a rename, setting the backend's keys; refused
// over a stored transcript that cannot be read or is no JSON.
Status write_convo_transcript(const std::string& folder_name, const Json& value);

// Empties the cache of what the listing shows of each transcript (benchmarks of a first listing).
void forget_conversation_meta();

// The members of a stored conversation, and of the history sent with a question, whose strings
// are paths kept as their bytes: a cited record names its document's file, a resource the run
// file it opens. Every other string in them is text.
inline constexpr std::string_view kChatPathMembers[] = {"record_id", "relPath"};

// Commands.
Result<Json> chatbot_list_conversations();
// The stored transcript, an empty array when the conversation has none; a lookup or read that
// fails, or a transcript that is no JSON, is the error (naming the file, kept as it is).
Result<Json> chatbot_load_conversation(const std::string& id);
Status chatbot_save_conversation(const std::string& id, const Json& state);
Result<Json> chatbot_rename_conversation(const std::string& id, const std::string& label);
Result<Json> chatbot_load_transcript();
Status chatbot_save_transcript(const Json& state);
Status reveal_chats_dir(Desktop& desktop);

}  // namespace qm
