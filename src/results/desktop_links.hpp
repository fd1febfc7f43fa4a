#pragma once
// Folders and links handed to the desktop: a path shown in the file manager, a run's notes
// opened in Obsidian (or its folder when no Obsidian vault is configured), and the Obsidian vault
// test. Only existing absolute paths and the "obsidian:" link reach the desktop's opener.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.hpp"
#include "platform/desktop.hpp"

namespace qm {

// "obsidian://open?vault=<vault>&file=<note>", both parts URL-encoded.
std::string obsidian_link(const std::string& vault_name, const std::string& note_path);
// The run's insights note relative to the vault root: the source folder's place under the vault
// root, else the run id, followed by "/4-insights".
std::string run_note_path(const std::string& run_id, const std::filesystem::path& source,
                          const std::filesystem::path& vault_root);

Status reveal_in_finder(Desktop& desktop, const std::string& path);
void open_output_folder(Desktop& desktop, const std::string& path);
Status open_vault_for_run(Desktop& desktop, const std::string& run_id);
bool check_obsidian_vault(const std::optional<std::string>& path);

}  // namespace qm
