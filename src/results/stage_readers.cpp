/*
 * Reads a run's stage outputs as JSON, finding the run folder by its id on each call and reading
 * through the result_files helpers. A run with no folder, or a file that is not there, gives a
 * null or empty value; only failures to list or read are errors. Ids from callers must pass
 * is_plain_component before they are joined into a path. entity_record folds the lines of one
 * entity file into a single record: either the file's last line or a "consolidating" record built
 * from its mentions.
 */
#include "results/stage_readers.hpp"

#include <algorithm>

#include "platform/files.hpp"
#include "platform/safe_paths.hpp"
#include "platform/text_format.hpp"
#include "results/result_files.hpp"
#include "results/run_paths.hpp"
#include "storage/run_folders.hpp"

namespace qm {

namespace {

template <class PathOf>
Result<Json> read_marker(std::string_view run_id, PathOf path_of) {
  auto run = results_run_folder(run_id);
  if (!run) return Err{run.error()};
  if (!*run) return Json(nullptr);
  auto v = read_results_json(path_of(**run));
  if (!v) return Err{v.error()};
  return *v ? std::move(**v) : Json(nullptr);
}

// The array the file holds; nothing when it is not there or holds no array.
Result<std::optional<Json>> read_json_array(const std::filesystem::path& file) {
  auto v = read_results_json(file);
  if (!v) return Err{v.error()};
  if (!*v || !(*v)->is_array()) return std::optional<Json>();
  return std::move(*v);
}

std::string string_member_or_empty(const Json& v, const char* key) {
  if (!v.is_object()) return "";
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

void add_topic(Json& topics, const Json& topic) {
  // The linear check keeps topics unique and in first-seen order, comparing whole JSON values.
  if (std::find(topics.begin(), topics.end(), topic) == topics.end()) topics.push_back(topic);
}

}  // namespace

Json entity_record(std::vector<Json> values) {
  // An empty list of lines gives null.
  if (values.empty()) return nullptr;
  const Json& first = values.front();
  // When the first line is consolidated, the last line is returned whole and the other lines are
  // dropped.
  if (first.is_object() && first.contains("canonical_name")) return std::move(values.back());

  Json topics = Json::array();
  for (const Json& v : values) {
    if (!v.is_object()) continue;
    // A line's "topics" array is used when present; its "topic" string counts only when there is
    // no such array. Non-string entries are ignored.
    if (auto it = v.find("topics"); it != v.end() && it->is_array()) {
      for (const Json& t : *it)
        if (t.is_string()) add_topic(topics, t);
    } else if (auto t = v.find("topic"); t != v.end() && t->is_string()) {
      add_topic(topics, *t);
    }
  }
  Json record = Json::object();
  record["_state"] = "consolidating";
  // Name and type come from the first mention only; a missing or non-string member gives "".
  record["canonical_name"] = string_member_or_empty(first, "name");
  record["entity_type"] = string_member_or_empty(first, "entity_type");
  record["mention_count"] = static_cast<uint64_t>(values.size());
  record["topics"] = std::move(topics);
  record["mentions"] = Json(std::move(values));
  record["evidence_fact_refs"] = Json::array();
  record["aliases"] = Json::array();
  return record;
}

Result<Json> read_run_entities(std::string_view run_id) { return read_marker(run_id, entity_marker_path); }
Result<Json> read_run_insights(std::string_view run_id) { return read_marker(run_id, insight_marker_path); }
Result<Json> read_run_actions(std::string_view run_id) { return read_marker(run_id, action_marker_path); }

Result<Json> read_run_entity(std::string_view run_id, std::string_view entity_id) {
  auto run = results_run_folder(run_id);
  if (!run) return Err{run.error()};
  // An entity_id that fails is_plain_component yields null without touching the disk.
  if (!*run || !is_plain_component(entity_id)) return Json(nullptr);
  auto values = read_results_json_lines(entities_dir(**run) / (std::string(entity_id) + ".jsonl"));
  if (!values) return Err{values.error()};
  if (!*values) return Json(nullptr);
  return entity_record(std::move(**values));
}

Result<Json> read_run_patterns_all(std::string_view run_id) {
  Json out = Json::object();
  auto entries = list_run_results(run_id, patterns_dir);
  if (!entries) return Err{entries.error()};
  if (!*entries) return out;
  for (const auto& e : **entries) {
    const std::string name = e.filename().native();
    auto ext = name_extension(name);
    if (!ext || *ext != "json") continue;
    std::string topic(name_stem(name));
    if (!is_valid_utf8(topic)) continue;
    auto patterns = read_json_array(e);
    if (!patterns) return Err{patterns.error()};
    // Output keys are topic stems; a file whose top level is not an array is left out.
    if (*patterns) json_set(out, topic, std::move(**patterns));
  }
  return out;
}

Result<Json> read_run_patterns_for_topic(std::string_view run_id, std::string_view topic) {
  auto run = results_run_folder(run_id);
  if (!run) return Err{run.error()};
  // A missing run or a topic that fails is_plain_component gives an empty array, just as a missing
  // file does.
  if (!*run || !is_plain_component(topic)) return Json::array();
  auto patterns = read_json_array(patterns_dir(**run) / (std::string(topic) + ".json"));
  if (!patterns) return Err{patterns.error()};
  return *patterns ? std::move(**patterns) : Json::array();
}

}  // namespace qm
