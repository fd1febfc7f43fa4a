#pragma once
// "config.json" in the state root: reading, whole writes, the shallow merge, the vault root,
// the wizard test, the legacy-mode migration and the reset of the state root.
#include <filesystem>

#include "platform/result.hpp"
#include "platform/json.hpp"

namespace qm {

Json get_config();
Json read_config_json();
Status write_config_atomic(const Json& value);
Status update_config(const Json& patch);
bool needs_wizard();
std::filesystem::path vault_root();
void migrate_legacy_modes();
Status reset_quillmere();

// True when the configuration key holds the JSON literal true.
bool config_flag(const Json& config, const char* key);

}  // namespace qm
