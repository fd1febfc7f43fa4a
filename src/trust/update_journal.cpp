/*
 * Reads, writes and interprets the update journal, and decides what a launch does with an
 * updater's folder it finds beside the installed bundle. Folders are told apart by identity
 * (device and inode from lstat), stored in the journal as JSON objects, so a rename does not
 * change which bundle a path is known to hold. read_update_journal gives nothing for a journal
 * that is incomplete or malformed in any field, and a caller passing that on to decide_leftover
 * treats the folder as having no journal. update_step logs each step and can freeze the process
 * there for tests.
 */
#include "trust/update_journal.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/text_format.hpp"

namespace qm {

namespace {

Json identity_json(const FolderIdentity& id) { return Json{{"device", id.device}, {"inode", id.inode}}; }

// Only unsigned JSON numbers are accepted for both fields; a negative, fractional or missing value
// gives nothing, which makes the whole journal unreadable.
std::optional<FolderIdentity> identity_of(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto device = j.find("device");
  auto inode = j.find("inode");
  if (device == j.end() || inode == j.end() || !device->is_number_unsigned() || !inode->is_number_unsigned())
    return std::nullopt;
  return FolderIdentity{device->get<uint64_t>(), inode->get<uint64_t>()};
}

// Nothing when the key is absent or its value is not a string; an empty string is still returned
// as text.
std::optional<std::string> text_of(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<FolderIdentity> folder_identity(const std::filesystem::path& path) {
  struct stat st {};
  // lstat never follows a link, so a link to a folder, a missing path or any non-folder gives
  // nothing.
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return FolderIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::optional<UpdateJournal> read_update_journal(const std::filesystem::path& update_folder) {
  auto j = read_json_file(update_folder / kJournalFileName, kSmallFileMaxBytes);
  if (!j || !j->is_object()) return std::nullopt;
  auto step = text_of(*j, "step");
  auto from = text_of(*j, "from");
  auto to = text_of(*j, "to");
  auto name = text_of(*j, "bundle");
  // A missing key gives nothing for that identity, and the check below then rejects the journal.
  auto installed = j->contains("installed") ? identity_of((*j)["installed"]) : std::nullopt;
  auto fresh = j->contains("fresh") ? identity_of((*j)["fresh"]) : std::nullopt;
  // Every field must be present and well formed: a journal cut short or with a mistyped field
  // yields nothing rather than partial facts.
  if (!step || !from || !to || !name || !installed || !fresh) return std::nullopt;
  // Any other step text, for example "installing", rejects the journal.
  if (*step != kJournalTrial && *step != kJournalInstalled) return std::nullopt;
  // The bundle lies right beside the updater's folder: its name is one plain component.
  if (name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos ||
      name->find('\0') != std::string::npos)
    return std::nullopt;
  return UpdateJournal{*step, *from, *to, *name, *installed, *fresh};
}

Status write_update_journal(const std::filesystem::path& update_folder, const UpdateJournal& journal) {
  Json j = Json::object();
  j["step"] = journal.step;
  j["from"] = journal.from_version;
  j["to"] = journal.to_version;
  j["bundle"] = journal.bundle_name;
  j["installed"] = identity_json(journal.installed);
  j["fresh"] = identity_json(journal.fresh);
  // Mode 0600; write_file_atomic is what lets a reader find either the previous journal or this
  // one whole.
  if (auto s = write_file_atomic(update_folder / kJournalFileName, to_pretty(j) + "\n", 0600); !s) {
    log::error("update: cannot write the update journal in {}: {}", quoted(update_folder), s.error());
    return Err{"the update could not be written to disk: " + s.error()};
  }
  return ok_status();
}

// A lock held by another process outranks every other fact. With nothing at the installed path, a
// folder without a set-aside bundle goes; one with a set-aside bundle goes back only when a trial
// journal recorded that same folder: journal step "trial" with installed {1, 42} and set_aside {1,
// 42} gives put_back, set_aside {1, 43} gives keep.
LeftoverAction decide_leftover(const LeftoverFacts& facts) {
  if (facts.locked) return LeftoverAction::keep;
  if (!facts.installed) {
    if (!facts.set_aside) return LeftoverAction::remove;
    const bool named =
        facts.journal && facts.journal->step == kJournalTrial && facts.journal->installed == *facts.set_aside;
    return named ? LeftoverAction::put_back : LeftoverAction::keep;
  }
  // The installed path holds the new bundle only once its version confirmed its start.
  if (facts.journal && *facts.installed == facts.journal->fresh) return LeftoverAction::finish;
  return LeftoverAction::remove;
}

void update_step(const char* name) {
  log::info("update step: {}", name);
  // The step name must match the variable exactly; when it is unset or differs, the update goes
  // on.
  auto stop_at = env_text("QUILLMERE_UPDATE_STOP_AT");
  if (stop_at && *stop_at == name) {
    // Output held in C stdio buffers is flushed first so it is written out before the process is
    // frozen.
    std::fflush(nullptr);
    raise(SIGSTOP);
  }
}

}  // namespace qm
