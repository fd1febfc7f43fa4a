/*
 * Builds the path of each pipeline stage's output folder or marker file by joining fixed names
 * onto a run folder. Nothing touches the disk, so a path comes back whether or not anything is
 * there. Stage folders are numbered 00 to 05 in pipeline order.
 */
#pragma once
// Where the engine's stage outputs live inside a run folder.
#include <filesystem>

namespace qm {

inline std::filesystem::path documents_dir(const std::filesystem::path& run) {
  return run / "stages" / "00-ingestion" / "documents";
}
inline std::filesystem::path facts_dir(const std::filesystem::path& run) {
  return run / "stages" / "01-extraction" / "facts";
}
inline std::filesystem::path entities_dir(const std::filesystem::path& run) {
  return run / "stages" / "02-entities" / "entities";
}
// The entities marker sits beside the entities folder, not inside it; insights and actions have
// only a marker file and no folder.
inline std::filesystem::path entity_marker_path(const std::filesystem::path& run) {
  return run / "stages" / "02-entities" / "phase_3_marker.json";
}
inline std::filesystem::path patterns_dir(const std::filesystem::path& run) {
  return run / "stages" / "03-patterns" / "patterns";
}
inline std::filesystem::path insight_marker_path(const std::filesystem::path& run) {
  return run / "stages" / "04-insights" / "phase_1_marker.json";
}
inline std::filesystem::path action_marker_path(const std::filesystem::path& run) {
  return run / "stages" / "05-actions" / "phase_1_marker.json";
}

}  // namespace qm
