#pragma once
// A run's status and progress, replayed from the files of its run folder: the event log
// "llm-calls.jsonl", the pause flag and the completion marker, plus whether the engine that the
// last cycle recorded is still alive. Derivations are cached per folder (DERIVE_CACHE).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/json.hpp"

namespace qm {

struct DerivedProgress {
  std::optional<std::string> stage;
  uint64_t completed = 0;
  uint64_t in_flight_calls = 0;
  std::optional<uint64_t> total;
  std::optional<double> eta_seconds;
  std::optional<double> bar_position;
  std::optional<std::string> bar_position_at;
  std::optional<double> stage_eta_seconds;
  std::optional<double> elapsed_in_stage;
  bool operator==(const DerivedProgress&) const = default;
};

struct DerivedRunState {
  std::string status = "unknown";
  DerivedProgress progress;
  std::optional<uint64_t> duration_ms;
  std::optional<std::string> open_cycle_start;
  // The stamp of the log's last event ("ts"): where a cycle whose engine ended unseen stopped.
  std::optional<std::string> last_event_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> error;
  std::optional<Json> subject_resolution;
  std::optional<uint32_t> pid;
  std::optional<bool> bundle_mode;
  // Why a file that decides the status (the completion marker, the pause flag) could not be looked
  // at: the status is then a guess, and nothing may be decided on it. Such a state is not cached.
  std::optional<std::string> look_failed;
  bool operator==(const DerivedRunState&) const = default;
};

inline constexpr const char* kEventLogName = "llm-calls.jsonl";
inline constexpr const char* kPausedFlagName = "paused.flag";
inline constexpr const char* kCompletionMarker = "stages/06-embeddings/phase_1_marker.json";

// How the recorded engine pid is judged when no marker decides the status.
enum class PidProbe {
  Probe,       // ask the system whether it is alive
  AssumeLive,  // the caller knows the engine ran until now (its own exit decision)
};

// The event log of one run folder, read at most once however many readers of the folder need
// it (the run list derives the state and the statistics from the same bytes).
class EventLogText {
 public:
  // dir_fd: an open handle on the run folder (see open_folder_handle).
  explicit EventLogText(int dir_fd) : dir_fd_(dir_fd) {}
  struct Bytes {
    std::string data;  // the file's bytes; SIMDJSON_PADDING more readable bytes follow them
    FileStamp stamp;   // of the file the bytes were read from
    std::string_view view() const { return data; }
  };
  // The log's bytes; nothing when it cannot be opened or read.
  const std::optional<Bytes>& get();
  // Why get() found a log it could not read (an odd file in its place, one past the size bound
  // of logs, a read error); nothing when it read the log or there is none.
  const std::optional<std::string>& refused() {
    get();
    return refused_;
  }
  // How many bytes of the log were read whole through this object.
  size_t bytes_read() const { return bytes_ ? bytes_->data.size() : 0; }
  // The handle on the run folder the log is read through.
  int dir_fd() const { return dir_fd_; }
  // The stamp of a file of the folder as last asked of the file system through this object, or
  // asked now: the derivation and then the statistics both look at the log and the pause flag.
  std::optional<FileStamp> stamp(const char* name);
  // The stamp asked of the file system now, and kept for stamp().
  std::optional<FileStamp> fresh_stamp(const char* name);
  // Whether the run is running, so that its log keeps growing: readers may follow it from where
  // they stopped instead of reading it whole.
  bool growing() const { return growing_; }
  void set_growing(bool growing) { growing_ = growing; }

 private:
  int dir_fd_;
  bool growing_ = false;
  bool read_ = false;
  std::optional<Bytes> bytes_;
  std::optional<std::string> refused_;
  std::vector<std::pair<std::string, std::optional<FileStamp>>> stamps_;
};

// The cached derivation; the open cycle's running time is added while the run is running.
DerivedRunState derive_run_state(const std::filesystem::path& run_dir);
// The same, with the folder's files looked up through an open handle on it (see
// open_folder_handle); run_dir names the same folder and keys the cache. A replay from the start
// takes the log's bytes from log when given.
DerivedRunState derive_run_state_at(const std::filesystem::path& run_dir, int dir_fd, EventLogText* log = nullptr);
// The status of the folder's last derivation, whether or not its files changed since; nothing
// when it was never derived (or its entry was dropped). Reads no file.
std::optional<std::string> last_derived_status(const std::filesystem::path& run_dir);
// A fresh replay of the folder's files.
DerivedRunState derive_run_state_uncached(const std::filesystem::path& run_dir, PidProbe probe = PidProbe::Probe);
// Drops the folder's cache entry (start-up repair).
void forget_derived_state(const std::filesystem::path& run_dir);
// Drops every folder's entry.
void forget_derived_states();

}  // namespace qm
