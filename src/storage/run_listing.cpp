#include "storage/run_listing.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/allocator.hpp"
#include "platform/files.hpp"
#include "platform/text_format.hpp"
#include "platform/thread_pool.hpp"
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

// The parsed file; nothing when it is not there (kept under its stamp); the error naming it when
// it could not be read, or when it is there but holds no JSON value (not UTF-8, cut short, empty,
// no regular file), which is not kept: the record is damaged, and read again at the next listing.
Result<std::optional<Json>> read_json_file_cached(const std::filesystem::path& p,
                                                  const std::optional<FileStamp>& stamp) {
  if (!stamp) return std::optional<Json>();
  JsonFileCache& cache = json_file_cache();
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto it = cache.files.find(p.native());
    if (it != cache.files.end() && it->second.first == *stamp) return it->second.second;
  }
  auto forget = [&] {
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.files.erase(p.native());
  };
  auto stored = read_stored_json(p, kSmallFileMaxBytes);
  if (!stored) {
    forget();
    return Err{stored.error()};
  }
  if (stored->not_json) {
    forget();
    return Err{"the record " + quoted(p) + " is damaged (not JSON: " + *stored->not_json + ")"};
  }
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.files[p.native()] = {*stamp, stored->value};
  return std::move(stored->value);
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
  std::optional<Json> row;               // nothing: the sidecar is no row of the list
  std::string created_at;                // the row's sort key
  std::optional<std::string> vault_dir;  // asked afresh for "vault_exists" on every listing
  // The row written out, with "vault_exists" false and true; made when first asked for.
  std::shared_ptr<const std::string> written[2];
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

// The parsed sidecar when it is an object of the app's own runs; nothing otherwise; the error
// when it could not be read or does not parse (whose run it is cannot be told then).
Result<std::optional<Json>> app_sidecar(const RunFolderVisit& visit) {
  auto read = read_json_file_cached(visit.sidecar, visit.sidecar_stamp);
  if (!read) return Err{read.error()};
  std::optional<Json>& parsed = *read;
  if (!parsed || !parsed->is_object()) return std::optional<Json>();
  auto agent = parsed->find("agent");
  if (agent == parsed->end() || !agent->is_string() || agent->get_ref<const std::string&>() != "app")
    return std::optional<Json>();
  return std::move(parsed);
}

// The row of one run folder from its app sidecar, with everything but the answer of
// "vault_exists".
Result<Json> build_row(Json row, const RunFolderVisit& visit, const std::filesystem::path& run_dir,
                       const RowInputs& inputs) {
  const std::string& sidecar_text = visit.sidecar.native();
  if (inputs.run_json) {
    auto read = read_json_file_cached(run_dir / "run.json", inputs.run_json);
    if (!read) return Err{read.error()};
    if (const std::optional<Json>& run_json = *read; run_json && run_json->is_object())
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

// One row of the list, written out, with the key it is sorted by.
struct ListedRow {
  std::string created_at;  // "created_at" when it is a string, empty otherwise
  std::shared_ptr<const std::string> text;
};

std::optional<std::string> vault_dir_of(const Json& row) {
  auto vault = row.find("vault_dir");
  if (vault == row.end() || !vault->is_string()) return std::nullopt;
  return vault->get_ref<const std::string&>();
}

bool vault_exists(const std::optional<std::string>& dir) {
  // A path holding a NUL names nothing: the system would see it cut short at the NUL.
  return dir && dir->find('\0') == std::string::npos && path_exists(*dir);
}

std::string sort_key(const Json& row) {
  auto it = row.find("created_at");
  return it != row.end() && it->is_string() ? it->get_ref<const std::string&>() : std::string();
}

std::shared_ptr<const std::string> write_row(Json& row, bool exists) {
  row["vault_exists"] = exists;
  // Bytes kept, as in every reply: a run's inputs are sent back whole to run it again.
  auto text = std::make_shared<std::string>();
  append_compact_keeping_bytes(*text, row);
  return text;
}

// Call logs read whole by a listing past which the memory their replays freed is handed back.
constexpr size_t kGiveBackAfterBytes = size_t{64} << 20;

// The row of one run folder, or nothing when the folder is no row of the list; the error when its
// own files could not be read. The bytes of call log read whole for it are added to log_bytes.
Result<std::optional<ListedRow>> list_row(const RunFolderVisit& visit, const RunStatsLookup& run_stats,
                                          std::atomic<size_t>& log_bytes) {
  using Listed = std::optional<ListedRow>;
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
      if (!it->second.row) return Listed();
      known_row = true;
    }
  }
  std::optional<Json> sidecar;
  auto not_a_row = [&]() -> Listed {
    CachedRow none{RowInputs{visit.sidecar_stamp, std::nullopt, DerivedRunState{}, nullptr}, std::nullopt, {}, {}, {}};
    std::lock_guard<std::mutex> lock(cache.mutex);
    std::swap(cache.rows[sidecar_text], none);
    return Listed();
  };
  // A sidecar that could not be read is the run's error, and nothing is kept of it.
  auto read_sidecar = [&]() -> Status {
    auto read = app_sidecar(visit);
    if (!read) return Err{read.error()};
    sidecar = std::move(*read);
    return ok_status();
  };
  if (!known_row) {
    if (auto s = read_sidecar(); !s) return Err{s.error()};
    if (!sidecar) return not_a_row();
  }

  // The derivation and the statistics read the event log at most once between them.
  std::optional<FileStamp> run_json;
  if (from_config) {
    auto stamp = file_stamp_at_checked(visit.dir_fd, "run.json");
    if (!stamp) return Err{"look at " + quoted(run_dir / "run.json") + ": " + stamp.error()};
    run_json = *stamp;
  }
  EventLogText log(visit.dir_fd);
  DerivedRunState derived = derive_run_state_at(run_dir, visit.dir_fd, &log);
  log.set_growing(derived.status == "running");
  auto stats = run_stats(run_dir, &log);
  log_bytes += log.bytes_read();
  if (!stats) return Err{stats.error()};
  RowInputs inputs{visit.sidecar_stamp, run_json, std::move(derived), std::move(*stats)};
  // A running run's duration grows with the clock; its row is built on every call.
  const bool keep = inputs.state.status != "running";

  if (keep) {
    // A finished row is written once for each answer of "vault_exists", and shared after that;
    // the file system is asked outside the lock.
    std::optional<ListedRow> listed;
    std::optional<std::string> vault_dir;
    std::shared_ptr<const std::string> written[2];
    {
      std::lock_guard<std::mutex> lock(cache.mutex);
      auto it = cache.rows.find(sidecar_text);
      if (it != cache.rows.end() && it->second.row && it->second.inputs == inputs) {
        listed = ListedRow{it->second.created_at, nullptr};
        vault_dir = it->second.vault_dir;
        written[0] = it->second.written[0];
        written[1] = it->second.written[1];
      }
    }
    if (listed) {
      const bool exists = vault_exists(vault_dir);
      if (written[exists]) {
        listed->text = std::move(written[exists]);
        return listed;
      }
      std::lock_guard<std::mutex> lock(cache.mutex);
      auto it = cache.rows.find(sidecar_text);
      if (it != cache.rows.end() && it->second.row && it->second.inputs == inputs) {
        CachedRow& cached = it->second;
        if (!cached.written[exists]) cached.written[exists] = write_row(*cached.row, exists);
        listed->text = cached.written[exists];
        return listed;
      }
    }
  }
  if (!sidecar) {
    if (auto s = read_sidecar(); !s) return Err{s.error()};
    if (!sidecar) return not_a_row();
  }
  auto built = build_row(std::move(*sidecar), visit, run_dir, inputs);
  if (!built) return Err{built.error()};
  Json row = std::move(*built);
  std::optional<std::string> vault_dir = vault_dir_of(row);
  const bool exists = vault_exists(vault_dir);
  ListedRow listed{sort_key(row), write_row(row, exists)};
  if (keep) {
    CachedRow fresh{std::move(inputs), std::move(row), listed.created_at, std::move(vault_dir), {}};
    fresh.written[exists] = listed.text;
    std::lock_guard<std::mutex> lock(cache.mutex);
    std::swap(cache.rows[sidecar_text], fresh);
  }
  return Listed(std::move(listed));
}

// The row of a run folder whose own files could not be read: its id, and the error that says why;
// nothing is kept of it, so the next listing reads the folder again.
ListedRow unreadable_row(std::string_view folder, const std::string& error) {
  const size_t slash = folder.rfind('/');
  const std::string name(slash == std::string_view::npos ? folder : folder.substr(slash + 1));
  Json row = Json::object();
  if (is_valid_utf8(name)) {
    row["run_id"] = name;
    if (auto sid = short_id_from_run_name(name)) row["short_id"] = *sid;
  }
  row["unreadable"] = is_valid_utf8(error) ? error : std::string("its files could not be read");
  auto text = std::make_shared<std::string>();
  append_compact_keeping_bytes(*text, row);
  return ListedRow{std::string(), std::move(text)};
}

void forget_row(const std::string& sidecar) {
  std::lock_guard<std::mutex> lock(row_cache().mutex);
  row_cache().rows.erase(sidecar);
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

Result<std::string> write_run_list(const RunStatsLookup& run_stats) {
  const auto logs = logs_root();
  auto kind = path_kind(logs);
  if (!kind) return Err{"look at " + quoted(logs) + ": " + kind.error()};
  if (!*kind) return std::string("[]");

  // The walk below each entry of the logs folder and the rows of the run folders it finds are
  // made on every core; the rows keep the walk's order.
  const RunFolderTop top = open_run_folder_top(logs);
  if (top.error != 0) return Err{"list " + quoted(logs) + ": " + os_error_text(top.error)};
  std::vector<std::vector<ListedRow>> made(top.names.size());
  std::atomic<size_t> next{0};
  std::atomic<size_t> log_bytes{0};
  run_in_parallel(
      [&] {
        for (size_t i; (i = next.fetch_add(1)) < top.names.size();) {
          const RunFolderUnreadable unreadable = [&](const std::string& folder, const std::string& error) {
            made[i].push_back(unreadable_row(folder, error));
          };
          visit_run_folders_in(
              top, top.names[i],
              [&](const RunFolderVisit& visit) {
                auto row = list_row(visit, run_stats, log_bytes);
                if (!row) {
                  forget_row(visit.sidecar.native());
                  made[i].push_back(unreadable_row(visit.sidecar.parent_path().native(), row.error()));
                } else if (*row) {
                  made[i].push_back(std::move(**row));
                }
              },
              &unreadable);
        }
      },
      top.names.size());
  // The replays of big logs are freed by now; the allocator would keep their pages.
  if (log_bytes.load() >= kGiveBackAfterBytes) give_back_free_memory();

  // Newest first by "created_at" (a non-string counts as the empty string); equal keys keep
  // discovery order.
  std::vector<const ListedRow*> order;
  order.reserve(made.size());
  size_t bytes = 2;
  for (const auto& rows : made)
    for (const auto& row : rows) {
      order.push_back(&row);
      bytes += row.text->size() + 1;
    }
  std::stable_sort(order.begin(), order.end(),
                   [](const ListedRow* a, const ListedRow* b) { return a->created_at > b->created_at; });
  std::string out;
  out.reserve(bytes);
  out.push_back('[');
  for (size_t i = 0; i < order.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += *order[i]->text;
  }
  out.push_back(']');
  return out;
}

Result<Json> list_runs(const RunStatsLookup& run_stats) {
  auto text = write_run_list(run_stats);
  if (!text) return Err{text.error()};
  auto rows = parse_json(*text);
  return rows ? std::move(*rows) : Json::array();
}

}  // namespace qm
