#pragma once
// Status changes the application makes itself: the pause flag, the cycle events it appends to
// the event log, and the skip markers of single calls.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "platform/json.hpp"

namespace qm {

// Moves a run to a new status through its files; a terminal status is never moved back to a
// non-terminal one.
Status set_run_status(std::string_view run_id, std::string_view status,
                      const std::optional<std::string>& message = std::nullopt);
Status write_paused_flag(const std::filesystem::path& run_dir, const std::optional<std::string>& reason);
// A cycle event line as the application writes it (without its line feed), stamped now.
std::string cycle_event_line(std::string_view kind, const Json& payload);
// Appends a cycle event to the run's event log when there is one (the application never makes
// it), starting on a line boundary, whole or not at all, and synced. A log that is missing is
// passed over; one that cannot be looked at, and a failed write, are errors (a write's is logged).
Status append_cycle_event_to_jsonl(const std::filesystem::path& run_dir, std::string_view kind, const Json& payload);
Status append_cycle_event_line(const std::filesystem::path& run_dir, std::string_view line);
// Removes the pause flag and syncs the folder; a missing flag is fine.
Status remove_paused_flag(const std::filesystem::path& run_dir);
// At start: the terminal statuses (a cancel, a failure) the last launch decided but could not
// store are stored now, or held again and shown with an error that says so.
void take_up_unsaved_run_statuses();
// Command: asks the engine to leave one call alone.
Status skip_call(const std::string& run_id, const std::string& call_id);

// The refusal of a run id that is not one plain path component, checked by every command that
// takes a run id before it touches anything.

}  // namespace qm
