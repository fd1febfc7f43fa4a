#pragma once
// Statuses the process decided for a run but could not store in the run's files (a full disk, a
// failing device): the run reads the held status from then on, the failure is logged, and the
// write is tried again on a thread of its own until it is stored or the hold is released.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace qm {

struct HeldStatus {
  std::string status;
  std::optional<std::string> error;  // replaces the derived error while held
  bool operator==(const HeldStatus&) const = default;
};

// Stores a decided status in the run's files. Tried again while it fails, so it must do no
// harm when an earlier attempt went part of the way.
using StatusStore = std::function<Status()>;

// How long the retries wait between attempts.
inline constexpr int kHeldStatusRetryMs = 1000;

// Runs store. When it fails, the status is held for the run folder (replacing an earlier hold),
// the failure is logged at error with what (the caller's name) and store is tried again every
// kHeldStatusRetryMs until it succeeds; the hold then ends, as the files say the same. Returns
// store's first result. A store that succeeds at once ends an earlier hold of the folder.
// event_line: the cycle event that records the status in the run's event log, for a status that
// must outlive the process (a cancel, a failure): one still held when the process ends is kept
// for the next launch (see keep_held_statuses_for_next_launch).
Status store_or_hold_status(const std::filesystem::path& run_dir, HeldStatus held, StatusStore store,
                            std::string_view what, std::optional<std::string> event_line = std::nullopt);
// The status held for the folder, if any.
std::optional<HeldStatus> held_run_status(const std::filesystem::path& run_dir);
// Ends the folder's hold and its retries (the run is resumed or removed); returns once no retry
// of it runs any more.
void release_held_status(const std::filesystem::path& run_dir);

// At exit: every held store is tried once more; the statuses that still cannot be stored and
// have an event line are written to a note in the state folder for the next launch. Returns how
// many were kept that way; a note that cannot be written either is logged. A note this launch
// could not read at its start keeps its entries for the runs the new one does not name; one that
// still cannot be read is left as it is (logged).
size_t keep_held_statuses_for_next_launch();
// A status the last launch could not store, as its note keeps it.
struct UnsavedStatus {
  std::filesystem::path run_dir;
  std::string status;
  std::string event_line;
  // The size of the run's event log when the note was written (nothing: there was no log).
  std::optional<uint64_t> log_size;
};
// The note's entries; nothing when there is no note. An unreadable note is logged, gives no
// entries and stays (the exit keeps its entries, see keep_held_statuses_for_next_launch).
std::vector<UnsavedStatus> read_unsaved_statuses();
// Removes the note once its entries are taken up; a failure is logged.
void remove_unsaved_statuses_note();
// The note's file name in the state folder.
inline constexpr const char* kUnsavedStatusNoteName = "unsaved-run-statuses.json";

}  // namespace qm
