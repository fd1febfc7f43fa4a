#include "storage/run_listing.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <mutex>
#include <unordered_map>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/text_format.hpp"
#include "storage/run_folders.hpp"
#include "storage/run_state.hpp"
#include "storage/timestamps.hpp"

namespace qm {

namespace {

// Parsed JSON files of the run folders, kept while their modification time, size and inode stay
// the same, so that the page's polling re-reads only what the engine rewrote.
struct JsonFileCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::pair<FileStamp, std::optional<Json>>> files;
};

JsonFileCache& json_file_cache() {
  static JsonFileCache* cache = new JsonFileCache();
  return *cache;
}

std::optional<Json> read_json_file_cached(const std::filesystem::path& p, const std::optional<FileStamp>& stamp) {
  if (!stamp) return std::nullopt;
  JsonFileCache& cache = json_file_cache();
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto it = cache.files.find(p.native());
    if (it != cache.files.end() && it->second.first == *stamp) return it->second.second;
  }
  std::optional<Json> value;
  value = read_json_file(p);
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.files[p.native()] = {*stamp, value};
  return value;
}

// Finished rows of the runs that are not running, by run folder, with everything they were
// built from: the sidecar files' stamps, the derived state and the statistics object (shared and
// immutable, so the same pointer means the same content). Only "vault_exists" is asked afresh.
struct RowInputs {
  FileStamp sidecar;
  std::optional<FileStamp> run_json;
  DerivedRunState state;
  SharedRunStats stats;
  bool operator==(const RowInputs&) const = default;
};

struct CachedRow {
  RowInputs inputs;
  std::optional<Json> row;  // nothing: the sidecar is no row of the list
};

struct RowCache {
  std::mutex mutex;
  std::unordered_map<std::string, CachedRow> rows;  // by sidecar path
};

RowCache& row_cache() {
  static RowCache* cache = new RowCache();
  return *cache;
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

// The parsed sidecar when it is an object of the app's own runs; nothing otherwise.
std::optional<Json> app_sidecar(const RunFolderVisit& visit) {
  auto parsed = read_json_file_cached(visit.sidecar, visit.sidecar_stamp);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto agent = parsed->find("agent");
  if (agent == parsed->end() || !agent->is_string() || agent->get_ref<const std::string&>() != "app") return std::nullopt;
  return parsed;
}

// The row of one run folder from its app sidecar, with everything but the answer of
// "vault_exists".
Json build_row(Json row, const RunFolderVisit& visit, const std::filesystem::path& run_dir, const RowInputs& inputs) {
  const std::string& sidecar_text = visit.sidecar.native();
  if (inputs.run_json) {
    if (auto run_json = read_json_file_cached(run_dir / "run.json", inputs.run_json); run_json && run_json->is_object())
      for (auto it = run_json->begin(); it != run_json->end(); ++it)
        if (!row.contains(it.key())) row[it.key()] = it.value();
  }

  const DerivedRunState& state = inputs.state;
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

  if (const SharedRunStats& stats = inputs.stats; stats && stats->is_object()) {
    for (const char* key : {"warnings", "llm_cache"}) {
      auto it = stats->find(key);
      if (it != stats->end() && !row.contains(key)) row[key] = *it;
    }
  }

  // Keeps its place for the fresh answer of every listing.
  row["vault_exists"] = false;

  const size_t slash = sidecar_text.rfind('/');
  const size_t name_start = sidecar_text.rfind('/', slash - 1) + 1;
  const std::string raw_name = sidecar_text.substr(name_start, slash - name_start);
  std::string name = is_valid_utf8(raw_name) ? raw_name : std::string();
  if (!name.empty() && missing_or_empty_string(row, "run_id")) row["run_id"] = name;
  if (missing_or_empty_string(row, "short_id"))
    if (auto sid = short_id_from_run_name(name)) row["short_id"] = *sid;
  return row;
}

}  // namespace

namespace {

// The row of one run folder, or nothing when the folder is no row of the list.
std::optional<Json> list_row(const RunFolderVisit& visit, const RunStatsLookup& run_stats) {
  RowCache& cache = row_cache();
  const std::string& sidecar_text = visit.sidecar.native();
  const size_t slash = sidecar_text.rfind('/');
  const std::filesystem::path run_dir(sidecar_text.substr(0, slash));
  const bool from_config = std::string_view(sidecar_text).substr(slash + 1) == "config.json";

  // The sidecar alone decides whether the folder is a row of the list; a cached row for the
  // same sidecar already said so.
  bool known_row = false;
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto it = cache.rows.find(sidecar_text);
    if (it != cache.rows.end() && it->second.inputs.sidecar == visit.sidecar_stamp) {
      if (!it->second.row) return std::nullopt;
      known_row = true;
    }
  }
  std::optional<Json> sidecar;
  auto not_a_row = [&]() -> std::optional<Json> {
    CachedRow none{RowInputs{visit.sidecar_stamp, std::nullopt, DerivedRunState{}, nullptr}, std::nullopt};
    std::lock_guard<std::mutex> lock(cache.mutex);
    std::swap(cache.rows[sidecar_text], none);
    return std::nullopt;
  };
  if (!known_row && !(sidecar = app_sidecar(visit))) return not_a_row();

  // The derivation and the statistics read the event log at most once between them.
  EventLogText log(visit.dir_fd);
  RowInputs inputs{visit.sidecar_stamp, from_config ? file_stamp_at(visit.dir_fd, "run.json") : std::nullopt,
                   derive_run_state_at(run_dir, visit.dir_fd, &log), run_stats(run_dir, &log)};
  // A running run's duration grows with the clock; its row is built on every call.
  const bool keep = inputs.state.status != "running";

  std::optional<Json> row;
  if (keep) {
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto it = cache.rows.find(sidecar_text);
    if (it != cache.rows.end() && it->second.row && it->second.inputs == inputs) row = it->second.row;
  }
  if (!row) {
    if (!sidecar && !(sidecar = app_sidecar(visit))) return not_a_row();
    row = build_row(std::move(*sidecar), visit, run_dir, inputs);
    if (keep) {
      CachedRow fresh{std::move(inputs), row};
      std::lock_guard<std::mutex> lock(cache.mutex);
      std::swap(cache.rows[sidecar_text], fresh);
    }
  }

  auto vault = row->find("vault_dir");
  // A path holding a NUL names nothing: the system would see it cut short at the NUL.
  (*row)["vault_exists"] = vault != row->end() && vault->is_string() &&
                           vault->get_ref<const std::string&>().find('\0') == std::string::npos &&
                           path_exists(vault->get_ref<const std::string&>());
  return row;
}

}  // namespace

void forget_run_list_rows() {
  {
    std::lock_guard<std::mutex> lock(json_file_cache().mutex);
    json_file_cache().files.clear();
  }
  std::lock_guard<std::mutex> lock(row_cache().mutex);
  row_cache().rows.clear();
}

Json list_runs(const RunStatsLookup& run_stats) {
  Json rows = Json::array();
  const auto logs = logs_root();
  if (!path_exists(logs)) return rows;

  // The walk finds the run folders; their rows are made on every core, each folder through a
  // handle of its own, and kept in the walk's order.
  struct Found {
    std::filesystem::path sidecar;
    FileStamp stamp;
  };
  std::vector<Found> found;
  visit_run_folders(logs, [&](const RunFolderVisit& visit) { found.push_back({visit.sidecar, visit.sidecar_stamp}); });
  std::vector<std::optional<Json>> made(found.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < found.size();) {
      int fd = open_folder_handle(found[i].sidecar.parent_path());
      if (fd < 0) continue;  // gone since the walk
      made[i] = list_row(RunFolderVisit{found[i].sidecar, fd, found[i].stamp}, run_stats);
      close_folder_handle(fd);
    }
  };
  const unsigned threads = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), found.size());
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (auto& h : helpers) h.join();
  for (auto& row : made)
    if (row) rows.push_back(std::move(*row));

  // Newest first by "created_at" (a non-string counts as the empty string); equal keys keep
  // discovery order.
  std::vector<std::pair<std::string_view, size_t>> order;
  order.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    auto it = rows[i].find("created_at");
    order.emplace_back(it != rows[i].end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                                              : std::string_view(),
                       i);
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  Json sorted = Json::array();
  sorted.get_ref<Json::array_t&>().reserve(order.size());
  for (const auto& entry : order) sorted.push_back(std::move(rows[entry.second]));
  return sorted;
}

}  // namespace qm
