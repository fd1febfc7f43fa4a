#pragma once
// Staging of inputs before a run: the flat file list, each path's size and the rough count of
// LLM calls a run over the paths would make. Nothing here writes.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace qm {

struct PathSize {
  std::string path;
  uint64_t size_bytes = 0;
};

struct StageEstimate {
  std::string name;
  uint64_t calls = 0;
};

struct WorkEstimate {
  uint64_t total_bytes = 0;
  uint64_t file_count = 0;
  uint64_t est_llm_calls = 0;
  std::vector<StageEstimate> stages;
};

std::vector<std::string> expand_paths(const std::vector<std::string>& paths);
void collect_files(const std::filesystem::path& folder, std::vector<std::string>& out);
std::vector<PathSize> stat_paths(const std::vector<std::string>& paths);
WorkEstimate estimate_work(const std::vector<std::string>& paths);
// The lower-case extension of a staged path's last named component ("" when it has none): a
// folder staged as "a.ZIP/" or "a.ZIP/." is "zip", "a.ZIP/sub/.." names no component of its own.
std::string lower_extension(const std::string& path);

Json to_json(const PathSize& row);
Json to_json(const WorkEstimate& estimate);

}  // namespace qm
