#pragma once
// The update journal: what an update has done so far, kept in the updater's folder beside the
// installed bundle, so that a launch after a kill at any step knows whether the new version
// confirmed its start (it then finishes the update) or not (it keeps the installed version and
// removes the rest).
//
// The updater's folder ".Quillmere.app.update-XXXXXX" holds the download, the new bundle in
// "unpacked/Quillmere.app" and the file "journal". The new version runs from there on trial; it
// confirms its start once its window has loaded the page, by exchanging its bundle with the
// installed one in one step. So the installed path always holds either the version that was
// there or a new one that confirmed its start, and the journal tells a launch which of the two
// it finds there.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace qm {

// A folder as the system knows it, whatever its name: renames keep it.
struct FolderIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FolderIdentity&) const = default;
};
// The identity of the folder at path, a link never followed; nothing when there is none.
std::optional<FolderIdentity> folder_identity(const std::filesystem::path& path);

struct UpdateJournal {
  // "trial": the new bundle is whole on disk and its program may be running on trial.
  // "installed": the new version confirmed its start and holds the installed path; what is left
  // is to refresh the launcher files and remove the updater's folder.
  std::string step;
  std::string from_version;
  std::string to_version;
  std::string bundle_name;   // the installed bundle's folder name, beside the updater's folder
  FolderIdentity installed;  // the bundle the update replaces
  FolderIdentity fresh;      // the new bundle
};

inline constexpr const char* kJournalTrial = "trial";
inline constexpr const char* kJournalInstalled = "installed";
inline constexpr const char* kJournalFileName = "journal";

// The journal of an updater's folder; nothing when there is none or it cannot be read whole (a
// folder whose update never got as far as writing it).
std::optional<UpdateJournal> read_update_journal(const std::filesystem::path& update_folder);
// Replaces the journal whole and durably; a failure says so with its cause ("No space left on
// device").
Status write_update_journal(const std::filesystem::path& update_folder, const UpdateJournal& journal);

// What a launch does with an updater's folder it finds beside the installed bundle.
enum class LeftoverAction {
  keep,      // a process works in it: an update in progress, or a new version on trial
  remove,    // the new version never confirmed its start (or the download was cut short): the
             // installed version stays, the folder goes
  finish,    // the new version confirmed its start: refresh the launcher files, remove the folder
  put_back,  // the installed path is empty, the replaced bundle was set aside by a swap that
             // could not be made in one step: it goes back, then the folder is removed
};
// A set-aside bundle goes back only when the folder's journal is a trial's that recorded that very
// folder as the bundle it replaces (the journal's bundle name is checked by the caller): a stale or
// foreign updater's folder beside an empty installed path keeps its bundle where it is.

struct LeftoverFacts {
  bool locked = false;                      // another process holds the folder's lock
  std::optional<UpdateJournal> journal;     // nothing: none, or unreadable
  std::optional<FolderIdentity> installed;  // what the installed bundle's path holds now
  std::optional<FolderIdentity> set_aside;  // the swap's set-aside bundle in the folder, if any
};

LeftoverAction decide_leftover(const LeftoverFacts& facts);

// Each step of an update is logged as "update step: <name>". A process whose environment names
// that step in QUILLMERE_UPDATE_STOP_AT stops itself there (SIGSTOP), so that tests can end it at
// exactly that point, as a power cut or a logout would.
void update_step(const char* name);

}  // namespace qm
