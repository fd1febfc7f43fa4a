#include "results/calls/table_cache.hpp"

#include <cerrno>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/files.hpp"

namespace qm::llm_stats_detail {

namespace {

// The tables no one read for a while are let go once more than a few are kept.
struct TableCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<TableEntry>> entries;  // run folder path as given
};

TableCache& table_cache() {
  // Never torn down: a reader on a worker may still be using it at exit.
  static TableCache* cache = new TableCache();
  return *cache;
}

constexpr auto kIdleTable = std::chrono::seconds(10);

// The entry kept for the run folder, or a new one kept as keep says (created is then set), or
// nothing.
std::shared_ptr<TableEntry> table_entry(const std::filesystem::path& run, Keep keep, bool* created = nullptr) {
  auto& cache = table_cache();
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<TableEntry>> dropped;  // freed outside the lock
  std::lock_guard lock(cache.mutex);
  auto it = cache.entries.find(run.native());
  if (it != cache.entries.end()) {
    it->second->used = now;
    return it->second;
  }
  if (keep == Keep::No) return nullptr;
  if (cache.entries.size() >= kKeptTables) {
    for (auto e = cache.entries.begin(); e != cache.entries.end();) {
      if (now - e->second->used > kIdleTable) {
        dropped.push_back(std::move(e->second));
        e = cache.entries.erase(e);
      } else {
        ++e;
      }
    }
  }
  if (keep == Keep::IfRoom && cache.entries.size() >= kKeptTables) return nullptr;
  auto entry = std::make_shared<TableEntry>();
  entry->used = now;
  cache.entries.emplace(run.native(), entry);
  if (created) *created = true;
  return entry;
}

// Lets the run folder's entry go, if it is still the one kept for it.
void let_go(const std::filesystem::path& run, const std::shared_ptr<TableEntry>& entry) {
  std::shared_ptr<TableEntry> dropped;  // freed outside the lock
  auto& cache = table_cache();
  std::lock_guard lock(cache.mutex);
  auto it = cache.entries.find(run.native());
  if (it == cache.entries.end() || it->second != entry) return;
  dropped = std::move(it->second);
  cache.entries.erase(it);
}

}  // namespace

HeldTable hold_table(const std::filesystem::path& run, Keep keep, EventLogText* log) {
  HeldTable held;
  bool created = false;
  held.entry = table_entry(run, keep, &created);
  if (!held.entry) held.entry = std::make_shared<TableEntry>();
  // Only a running run's logs are followed as they grow; a table kept for any other run finds
  // whatever changed in them before it answers. The run list tells which runs are running; any
  // other reader takes the status the run list derived last (its next poll brings it up to the
  // run's files), and derives it only for a run never derived.
  if (log) {
    const auto writer = log->growing() ? LogCursor::Writer::Writing : LogCursor::Writer::Done;
    held.lock = std::unique_lock<std::mutex>(held.entry->mutex);
    held.entry->followed.follow(run, log->dir_fd(), log, writer);
  } else {
    int fd = open_folder_handle(run);
    if (fd < 0) held.open_errno = errno;
    std::optional<std::string> status = last_derived_status(run);
    if (!status) status = derive_run_state_at(run, fd).status;
    const auto writer = status == "running" ? LogCursor::Writer::Writing : LogCursor::Writer::Done;
    held.lock = std::unique_lock<std::mutex>(held.entry->mutex);
    held.entry->followed.follow(run, fd, nullptr, writer);
    close_folder_handle(fd);
  }
  // A table kept where there is room takes it only when it is worth keeping: one that gives no
  // statistics, or a short one built again in a moment, leaves the room to a long one.
  const FollowedCallTable& f = held.entry->followed;
  if (created && keep == Keep::IfRoom && (!f.ready() || f.table().call_count() < kWorthKeepingCalls))
    let_go(run, held.entry);
  return held;
}

bool table_kept(const std::filesystem::path& run) { return table_entry(run, Keep::No) != nullptr; }

void forget_tables() {
  std::unordered_map<std::string, std::shared_ptr<TableEntry>> tables;
  std::lock_guard lock(table_cache().mutex);
  tables.swap(table_cache().entries);
}

}  // namespace qm::llm_stats_detail
