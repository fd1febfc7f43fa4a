#include "storage/held_run_status.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/log.hpp"

namespace qm {

namespace {

struct Held {
  HeldStatus status;
  StatusStore store;
  std::string what;
  std::string dir;
  uint64_t attempts = 1;
};

struct Holds {
  // One store at a time, so that a release returns only once no retry of its folder runs.
  std::mutex store_mutex;
  // Guards the entries and whether the retrying thread runs.
  std::mutex mutex;
  std::condition_variable cv;
  std::unordered_map<std::string, std::shared_ptr<Held>> entries;  // by run folder path
  bool retrying = false;
};

Holds& holds() {
  static Holds* h = new Holds();
  return *h;
}

std::string key_of(const std::filesystem::path& run_dir) { return run_dir.lexically_normal().native(); }

// Tries every held store again until none is left.
void retry_held_stores() {
  Holds& h = holds();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(h.mutex);
      h.cv.wait_for(lock, std::chrono::milliseconds(kHeldStatusRetryMs));
      if (h.entries.empty()) {
        h.retrying = false;
        return;
      }
    }
    std::lock_guard<std::mutex> store_lock(h.store_mutex);
    std::vector<std::pair<std::string, std::shared_ptr<Held>>> pending;
    {
      std::lock_guard<std::mutex> lock(h.mutex);
      pending.assign(h.entries.begin(), h.entries.end());
    }
    // Entries change only under the store lock, which this thread holds: none goes meanwhile.
    for (auto& [key, held] : pending) {
      ++held->attempts;
      if (!held->store()) continue;
      log::info("{}: stored status {} of {} after {} attempts", held->what, held->status.status, held->dir,
                held->attempts);
      std::lock_guard<std::mutex> lock(h.mutex);
      h.entries.erase(key);
    }
  }
}

}  // namespace

Status store_or_hold_status(const std::filesystem::path& run_dir, HeldStatus held, StatusStore store,
                            std::string_view what) {
  Holds& h = holds();
  std::lock_guard<std::mutex> store_lock(h.store_mutex);
  Status stored = store();
  const std::string key = key_of(run_dir);
  std::lock_guard<std::mutex> lock(h.mutex);
  if (stored) {
    h.entries.erase(key);
    return stored;
  }
  log::error("{}: could not store status {} of {}: {}; the run reads {} in this process and the write is tried again",
             what, held.status, run_dir.string(), stored.error(), held.status);
  h.entries[key] = std::make_shared<Held>(Held{std::move(held), std::move(store), std::string(what), run_dir.string()});
  if (!h.retrying) {
    h.retrying = true;
    std::thread(retry_held_stores).detach();
  }
  return stored;
}

std::optional<HeldStatus> held_run_status(const std::filesystem::path& run_dir) {
  Holds& h = holds();
  std::lock_guard<std::mutex> lock(h.mutex);
  if (h.entries.empty()) return std::nullopt;
  auto it = h.entries.find(key_of(run_dir));
  if (it == h.entries.end()) return std::nullopt;
  return it->second->status;
}

void release_held_status(const std::filesystem::path& run_dir) {
  Holds& h = holds();
  std::lock_guard<std::mutex> store_lock(h.store_mutex);
  std::lock_guard<std::mutex> lock(h.mutex);
  h.entries.erase(key_of(run_dir));
}

}  // namespace qm
