#pragma once
// Run folders under the logs folder of the state root, found afresh on every call by their
// state sidecar ("config.json", else "run.json").
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/json.hpp"

namespace qm {

std::filesystem::path logs_root();
std::optional<std::filesystem::path> run_state_sidecar(const std::filesystem::path& folder);
std::vector<std::filesystem::path> walk_run_jsons(const std::filesystem::path& logs);
void walk_for_sidecars(const std::filesystem::path& folder, unsigned depth, std::vector<std::filesystem::path>& out);
std::optional<std::filesystem::path> find_run_json(std::string_view run_id);
std::optional<std::filesystem::path> run_log_dir(std::string_view run_id);
std::optional<Json> read_run_state(const std::filesystem::path& folder);

}  // namespace qm
