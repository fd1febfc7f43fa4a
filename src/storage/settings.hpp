#pragma once
// The ".env" file in the user's configuration folder with the service's API key, the settings
// commands that show only a masked key, and the legacy subject migration.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "platform/json.hpp"

namespace qm {

using DotenvMap = std::map<std::string, std::string>;
using KeyUpdate = std::pair<std::string, std::optional<std::string>>;

DotenvMap parse_dotenv(const std::filesystem::path& file);
DotenvMap parse_dotenv_text(std::string_view text);
std::string upsert_dotenv(std::string_view text, const std::vector<KeyUpdate>& updates);

// The built-in key of the confidential-inference service: $QUILLMERE_BUILTIN_TINFOIL_KEY when
// set, else the build setting (empty by default).
std::string builtin_tinfoil_key();
std::optional<std::string> user_tinfoil_key();
// The masked form shown to the page: bullets and at most the last four characters.
std::string mask_key(std::string_view key);

Json get_settings();
Status save_settings(const std::optional<std::string>& tinfoil_key);

// A key is a token: one holding a control character (a line break, a tab, NUL, DEL, or one of
// U+0080 to U+009F) is refused with this text before it is stored or handed to any child.
inline constexpr const char* kKeyControlCharacterText = "The key holds a line break or another control character";
bool holds_control_character(std::string_view text);
void migrate_subject_to_config();

// Removes the ".env" file, and with it the stored key (a missing file is no error).
Status remove_dotenv_file();

// Writes the ".env" file privately: folder 0700, a 0600 temporary sibling, synced, renamed over.
Status write_dotenv_private(const std::filesystem::path& file, std::string_view text);

}  // namespace qm
