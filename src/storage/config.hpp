#pragma once
// "config.json" in the state root: reading, whole writes, the shallow merge, the vault root,
// the wizard test, the legacy-mode migration and the reset of the state root.
#include <filesystem>

#include "platform/result.hpp"
#include "platform/json.hpp"

namespace qm {

// The configuration for the backend's own lookups: the empty object when the file is not there,
// cannot be read or is no JSON (this last one logged).
Json get_config();
// The keys of "config.json" whose values are paths (alone or in a list), kept as their bytes:
// the staged inputs, the folders last picked for import and export, the vault's folder. Every
// other string of the configuration is text.
inline constexpr std::string_view kConfigPathKeys[] = {"inputs", "import_dir", "export_dir", "obsidian_vault_path"};
// The configuration for a command that acts on it (where the notes go, what the page shows): as
// get_config, but a file that is there and cannot be read, or is no JSON (not UTF-8, empty, cut
// short, a slip of a hand edit), is an error naming it, why, and what the user can do; only a file
// that is not there reads as the empty object.
Result<Json> load_config();
Json read_config_json();
// The map a change starts from: the object in "config.json", an empty object when the file does
// not exist or holds no object, and load_config's error when it cannot be read or is no JSON (a
// change must not replace a file it could not read).
Result<Json> read_config_to_modify();
// Replaces "config.json" whole (set_config): a file there that is no JSON is first set aside
// beside itself ("config.json.unreadable-<stamp>"), a file that cannot be read is not replaced.
Status replace_config(const Json& value);
// Writes "config.json" whole (see write_file_atomic), its folder made durably; a value whose file
// would be past the readers' bound is refused.
Status write_config_atomic(const Json& value);
Status update_config(const Json& patch);
Result<bool> needs_wizard();
// The configured vault root, else the default one; the error of load_config when the configuration
// cannot be read (the notes are never sent to the default folder in the configured one's place).
Result<std::filesystem::path> vault_root();
void migrate_legacy_modes();
// "Remove all data": removes the key file and empties the state root, each entry first moved
// aside whole, so that a reset cut short never leaves anything half removed in view; the owner
// removes what such a reset left at its next start (finish_interrupted_reset). A folder of another
// user in the state root (one set aside at a start), which this user can neither move nor empty,
// is left where it is and logged; the reset goes on with the rest.
Status reset_quillmere();
void finish_interrupted_reset();

// True when the configuration key holds the JSON literal true.
bool config_flag(const Json& config, const char* key);

}  // namespace qm
