#include "storage/run_listing.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/text_format.hpp"
#include "storage/run_folders.hpp"
#include "storage/run_state.hpp"
#include "storage/timestamps.hpp"

namespace qm {

namespace {

bool exists_following_links(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::optional<Json> read_json_file(const std::filesystem::path& p) {
  if (!exists_following_links(p)) return std::nullopt;
  auto text = read_file(p);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return parse_json(*text);
}

void put_finite(Json& obj, const char* key, const std::optional<double>& v) {
  if (v && std::isfinite(*v)) obj[key] = *v;
}

Json progress_object(const DerivedProgress& p, const Json& row) {
  Json out = Json::object();
  if (p.stage) out["stage"] = *p.stage;
  out["completed"] = p.completed;
  out["in_flight_calls"] = p.in_flight_calls;
  if (p.total) out["total"] = *p.total;
  put_finite(out, "eta_seconds", p.eta_seconds);
  put_finite(out, "bar_position", p.bar_position);
  if (p.bar_position_at) out["bar_position_at"] = *p.bar_position_at;
  put_finite(out, "stage_eta_seconds", p.stage_eta_seconds);
  put_finite(out, "elapsed_in_stage", p.elapsed_in_stage);
  auto own = row.find("progress");
  if (own != row.end() && own->is_object())
    for (auto it = own->begin(); it != own->end(); ++it)
      if (!out.contains(it.key())) out[it.key()] = it.value();
  return out;
}

bool missing_or_empty_string(const Json& row, const char* key) {
  auto it = row.find(key);
  return it == row.end() || !it->is_string() || it->get_ref<const std::string&>().empty();
}

}  // namespace

std::optional<Json> run_llm_stats_for_listing(const std::filesystem::path& run_dir) {
  return read_json_file(run_dir / "llm-stats.json");
}

Json list_runs() {
  Json rows = Json::array();
  const auto logs = logs_root();
  if (!exists_following_links(logs)) return rows;

  for (const auto& sidecar : walk_run_jsons(logs)) {
    auto parsed = read_json_file(sidecar);
    if (!parsed || !parsed->is_object()) continue;
    Json row = std::move(*parsed);
    auto agent = row.find("agent");
    if (agent == row.end() || !agent->is_string() || agent->get_ref<const std::string&>() != "app") continue;

    const auto run_dir = sidecar.parent_path();
    if (sidecar.filename() == "config.json") {
      if (auto run_json = read_json_file(run_dir / "run.json"); run_json && run_json->is_object())
        for (auto it = run_json->begin(); it != run_json->end(); ++it)
          if (!row.contains(it.key())) row[it.key()] = it.value();
    }

    DerivedRunState state = derive_run_state(run_dir);
    if (state.status != "unknown") row["status"] = state.status;
    row["progress"] = progress_object(state.progress, row);
    if (state.duration_ms) row["duration_ms"] = *state.duration_ms;
    if (state.updated_at) row["updated_at"] = *state.updated_at;
    if (state.error) row["error"] = *state.error;
    if (state.pid) row["pid"] = *state.pid;
    if (state.subject_resolution || state.bundle_mode) {
      auto rc = row.find("run_config");
      Json config = rc != row.end() && rc->is_object() ? *rc : Json::object();
      if (state.subject_resolution) config["subject_resolution"] = *state.subject_resolution;
      if (state.bundle_mode) config["bundle_mode"] = *state.bundle_mode;
      row["run_config"] = std::move(config);
    }

    if (auto stats = run_llm_stats_for_listing(run_dir); stats && stats->is_object()) {
      for (const char* key : {"warnings", "llm_cache"}) {
        auto it = stats->find(key);
        if (it != stats->end() && !row.contains(key)) row[key] = *it;
      }
    }

    auto vault = row.find("vault_dir");
    row["vault_exists"] = vault != row.end() && vault->is_string() &&
                          exists_following_links(vault->get_ref<const std::string&>());

    const std::string raw_name = run_dir.filename().native();
    std::string name = is_valid_utf8(raw_name) ? raw_name : std::string();
    if (!name.empty() && missing_or_empty_string(row, "run_id")) row["run_id"] = name;
    if (missing_or_empty_string(row, "short_id"))
      if (auto sid = short_id_from_run_name(name)) row["short_id"] = *sid;

    rows.push_back(std::move(row));
  }

  auto key_of = [](const Json& row) -> std::string_view {
    auto it = row.find("created_at");
    if (it == row.end() || !it->is_string()) return {};
    return it->get_ref<const std::string&>();
  };
  std::stable_sort(rows.begin(), rows.end(), [&](const Json& a, const Json& b) { return key_of(a) > key_of(b); });
  return rows;
}

}  // namespace qm
