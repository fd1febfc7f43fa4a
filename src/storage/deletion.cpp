#include "storage/deletion.hpp"

#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/text_format.hpp"
#include "storage/app_paths.hpp"
#include "storage/config.hpp"
#include "storage/vault_location.hpp"

namespace qm {

namespace {

constexpr std::string_view kRunTrashPrefix = "run-";

}  // namespace

std::filesystem::path state_trash_dir() { return state_root() / ".deleting"; }

std::filesystem::path vault_trash_dir(const std::filesystem::path& vault_root) {
  return vault_root / ".quillmere-deleting";
}

Status delete_state_entry(const std::filesystem::path& entry, std::string_view trash_name) {
  return remove_by_moving_aside(entry, state_trash_dir(), trash_name);
}

Status delete_run_folders(std::string_view run_id, const std::filesystem::path& log_dir,
                          const std::filesystem::path& vault_dir, const std::function<void()>& notes_gone) {
  std::filesystem::path log_aside;
  if (!log_dir.empty()) {
    auto moved = move_to_trash(log_dir, state_trash_dir(), run_trash_name(run_id));
    if (!moved) return Err{"remove log dir " + quoted(log_dir) + ": " + moved.error()};
    log_aside = std::move(*moved);
    if (!log_aside.empty()) log::info("delete_run: removed log dir {}", log_dir.string());
  }
  if (!vault_dir.empty()) {
    auto moved = move_to_trash(vault_dir, vault_trash_dir(vault_dir.parent_path()), std::string(run_id));
    if (!moved) {
      // The run stays whole: its log folder goes back, or, when it cannot, the delete is finished
      // at the next start.
      std::string text = "remove vault dir " + quoted(vault_dir) + ": " + moved.error();
      if (auto back = put_back_from_trash(log_aside, log_dir); !back) text += "; the run's log folder " + back.error();
      return Err{std::move(text)};
    }
    if (!moved->empty()) {
      log::info("delete_run: removed vault dir {}", vault_dir.string());
      if (notes_gone) notes_gone();
    }
    remove_from_trash(*moved);
  }
  remove_from_trash(log_aside);
  return ok_status();
}

std::string run_trash_name(std::string_view run_id) { return std::string(kRunTrashPrefix) + std::string(run_id); }

namespace {

// The names of the vault trash's entries with a ".N" a taken name got cut off, so that the notes
// a delete cut short moved there are known by their run's id; nothing when it could not be listed
// (any run may have had notes there then).
std::optional<std::unordered_set<std::string>> vault_trash_runs(const std::filesystem::path& vault_trash) {
  std::unordered_set<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(vault_trash, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().native();
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot + 1 < name.size() &&
        name.find_first_not_of("0123456789", dot + 1) == std::string::npos)
      name.resize(dot);
    names.insert(std::move(name));
  }
  if (ec && ec != std::errc::no_such_file_or_directory) return std::nullopt;
  return names;
}

}  // namespace

void finish_interrupted_deletes(const std::function<Status(bool had_notes)>& runs_gone) {
  const std::filesystem::path trash = state_trash_dir();
  auto configured = vault_location();
  if (!configured) {
    // The vault folders of runs whose delete was cut short are not looked for elsewhere: the
    // trash stays as it is until the next start.
    log::warn("finish_interrupted_deletes: {}", configured.error());
    return;
  }
  // A vault folder that is not there (its drive out) may hold those runs' notes: the run stays in
  // the trash until a start finds the folder, and its notes go with it then.
  if (auto there = vault_root_reachable(*configured); !there) {
    log::warn("finish_interrupted_deletes: {} The deletes cut short are finished at a start that finds it.",
              there.error());
    return;
  }
  const std::filesystem::path vault = std::move(configured->root);
  bool runs = false;
  // Whether a run had notes in the vault: in place, or moved to the vault's trash by the delete cut
  // short or by a start cut short (a trash that could not be listed counts as holding them).
  bool had_notes = false;
  const auto in_vault_trash = vault_trash_runs(vault_trash_dir(vault));
  std::error_code ec;
  for (std::filesystem::directory_iterator it(trash, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!name.starts_with(kRunTrashPrefix)) continue;
    const std::string run_id = name.substr(kRunTrashPrefix.size());
    if (!is_run_notes_name(run_id)) continue;
    runs = true;
    if (!in_vault_trash || in_vault_trash->contains(run_id)) had_notes = true;
    // The notes stay in the vault's trash until the summary is written: a start cut short before
    // then leaves them there for the next one to find.
    auto moved = move_to_trash(vault / run_id, vault_trash_dir(vault), run_id);
    if (!moved) {
      // The log folder stays in the trash, so that the next start tries again.
      log::warn("finish_interrupted_deletes: {}", moved.error());
      return;
    }
    if (!moved->empty()) had_notes = true;
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    // A run whose log folder was not seen there would lose it while its notes stay in the vault,
    // listed nowhere: the trash stays as it is until a start can list it.
    log::warn("finish_interrupted_deletes: list {}: {}; left for the next start", quoted(trash), os_error_text(ec));
    return;
  }
  // The runs' log folders in the trash say that the vault's summary may still list them, until it
  // is written.
  if (runs && runs_gone) {
    if (auto s = runs_gone(had_notes); !s) {
      log::warn("finish_interrupted_deletes: {}; left for the next start", s.error());
      return;
    }
  }
  for (const auto& folder : {vault_trash_dir(vault), trash}) {
    if (!path_exists(folder)) continue;
    if (auto s = remove_trash_entries(folder); !s) log::warn("finish_interrupted_deletes: {}", s.error());
    else log::info("finish_interrupted_deletes: emptied {}", quoted(folder));
  }
}

}  // namespace qm
