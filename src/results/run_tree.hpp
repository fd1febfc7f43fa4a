#pragma once
// The navigation tree of one run's outputs: a group per kind of output, in pipeline order, with
// display labels, counts and the virtual paths of the run's vault layout.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace qm {

struct TreeNode {
  std::string name;
  std::string rel_path;
  bool is_dir = false;
  std::vector<TreeNode> children;
  std::optional<uint64_t> size_bytes;
};

Json to_json(const TreeNode& node);

// The tree, or the error naming what could not be looked at, listed or read: a count or a leaf is
// never left out for a file that is there (see result_files.hpp).
Result<std::vector<TreeNode>> list_run_tree(std::string_view run_id);
// The tree of a run folder.
Result<std::vector<TreeNode>> run_tree_of(const std::filesystem::path& run);

// Length of the array under key in the JSON object of the file; 0 when there is none; the error
// when the file is there but could not be read.
Result<uint64_t> marker_array_len(const std::filesystem::path& file, const char* key);

}  // namespace qm
