#pragma once
// Deleting what the user asks to delete (a run, a conversation, a model) so that it is either
// there whole or gone: each folder is first taken out of sight in one rename into a trash folder,
// then removed. A removal cut short is finished by the owner at its next start.
#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/result.hpp"

namespace qm {

// The state root's trash: hidden, and read by no listing.
std::filesystem::path state_trash_dir();
// The trash of a vault root, beside the runs' note folders: hidden, like every entry the
// application keeps for itself in the vault.
std::filesystem::path vault_trash_dir(const std::filesystem::path& vault_root);

// Removes an entry of the state root (see remove_by_moving_aside); trash_name says what it was.
Status delete_state_entry(const std::filesystem::path& entry, std::string_view trash_name);
// Removes a run's log folder and its vault folder (either may be missing): both are taken out of
// sight first, the log folder first, and its trash entry is removed last, so that a delete cut
// short anywhere is finished at the next start. Errors: "remove log dir <path>: <text>" and
// "remove vault dir <path>: <text>" of the step that failed; after either, both folders are where
// they were (unless the text says the log folder could not be put back: then the delete is
// finished at the next start). notes_gone is called once the vault folder is out of sight, before
// the log folder leaves the trash: a delete cut short before it returned is finished, and
// notes_gone's work redone, at the next start (see finish_interrupted_deletes).
Status delete_run_folders(std::string_view run_id, const std::filesystem::path& log_dir,
                          const std::filesystem::path& vault_dir, const std::function<void()>& notes_gone = {});
// The name a run's log folder takes in the state trash. While it is there, the run's vault folder
// goes too: a delete cut short between the two is finished at the next start.
std::string run_trash_name(std::string_view run_id);

// At start, by the owner of the state folder: the vault folders of runs whose delete was cut short
// are moved to the vault's trash, runs_gone is called when there were such runs, told whether any of them had notes in
// the vault (in place, or moved to the vault's trash by the delete cut short; the vault's summary
// is written again), and both trashes emptied. Failures, runs_gone's too, are logged, and leave
// the trashes for the next start, which tries again.
void finish_interrupted_deletes(const std::function<Status(bool had_notes)>& runs_gone = {});

}  // namespace qm
