#include "shell/lifecycle.hpp"

#include <atomic>
#include <system_error>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "results/run_export.hpp"
#include "results/vault_writer.hpp"
#include "runs/startup_repair.hpp"
#include "storage/app_paths.hpp"
#include "storage/config.hpp"
#include "storage/deletion.hpp"
#include "storage/settings.hpp"
#include "storage/state_lock.hpp"
#include "storage/vault_location.hpp"
#include "trust/attestation.hpp"
#include "trust/local_model.hpp"
#include "trust/install_leftovers.hpp"
#include "trust/updater.hpp"

namespace qm {

std::optional<OwnerRefusal> start_owning_process(FILE* console) {
  StateLockAttempt lock = take_state_folder_lock();
  if (!lock.error.empty()) return OwnerRefusal{lock.busy, lock.error};
  // A new version on trial logged its wait for the old one elsewhere: the session log starts with it.
  carry_trial_log_into(session_dir() / "app.log");
  log::init(session_dir(), console);
  for (const auto& note : lock.notes) log::warn("{}", note);
  return std::nullopt;
}

namespace {

// The text as a sentence: its first letter upper case, a full stop at its end.
std::string sentence(std::string text) {
  if (!text.empty() && text.front() >= 'a' && text.front() <= 'z')
    text.front() = static_cast<char>(text.front() - 'a' + 'A');
  if (!text.empty() && text.back() != '.') text.push_back('.');
  return text;
}

}  // namespace

RefusalTexts refusal_texts(const OwnerRefusal& refusal) {
  // Another owner that the bus could not reach, or a lock file or folder that cannot be used.
  if (refusal.another_owner)
    return {fmt::format("Quillmere is not started: {}, and that instance could not be reached to show its window.\n",
                        refusal.why),
            "Quillmere is already running",
            sentence(refusal.why) + " Use the window of that instance, or quit it before starting Quillmere again."};
  return {fmt::format("Quillmere is not started: {}.\n", refusal.why), "Quillmere cannot start", sentence(refusal.why)};
}

std::optional<std::string> run_backend_setup(EventSink& events) {
  std::optional<std::string> tell;
  // The default vault folder is made; one the settings name is left to the user and the drive
  // it lies on: made here with the drive out, it would stand in the empty mount point.
  if (auto vault = vault_location(); vault && !vault->chosen) {
    (void)create_dir_durable(vault->root);
  } else if (vault) {
    if (auto there = vault_root_reachable(*vault); !there) log::warn("start: {}", there.error());
  }
  (void)create_dir_durable(state_root());
  if (holds_state_folder_lock()) {
    finish_interrupted_reset();
    // Note writes, deletes and downloads cut short by a crash are finished before anything reads.
    // The notes a write cut short had set aside are back before a delete's summary lists the runs.
    finish_interrupted_vault_writes();
    // The vault's summary follows the runs whose delete was cut short: one is made only where
    // their notes were.
    finish_interrupted_deletes([](bool had_notes) {
      return write_vault_root_readme(had_notes ? WithoutSummary::Make : WithoutSummary::Leave);
    });
    // Last, a summary of ours that disagrees with the runs is written again: a change of them whose
    // rewrite of it failed (a delete's, a write's) is mended here, the deleted run's trash gone.
    if (auto s = write_vault_root_readme(WithoutSummary::Leave); !s)
      log::warn("start: the vault's summary: {}", s.error());
    finish_interrupted_exports();
    remove_unfinished_downloads();
  }
  migrate_subject_to_config();
  migrate_legacy_modes();
  if (holds_state_folder_lock()) {
    cleanup_orphaned_runs(true);
    finish_interrupted_updates(installed_bundle_path());
    tell = take_update_not_installed_reason();
    remove_install_leftovers(installed_bundle_path());
    refresh_launcher_files_in_background(macos_app_bundle_path());
  } else {
    log::warn("start-up repair skipped: this process does not own the state folder");
  }
  start_hourly_reattestation(events);
  return tell;
}

void run_exit_cleanup(AppState& state) {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  stop_hourly_reattestation();
  if (holds_state_folder_lock()) cleanup_active_runs_on_exit(state);
}

}  // namespace qm
