#pragma once
// The updater: checks the release channel's manifest, downloads the offered archive with
// progress, verifies its minisign signature and unpacks it beside the installed bundle, whence
// the new version starts on trial; once its window has loaded the page it takes the installed
// bundle's place in one step. A failure or a kill at any step leaves a working version at the
// installed path (see update_journal.hpp).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/http_fetch.hpp"
#include "platform/result.hpp"
#include "platform/json.hpp"

namespace qm {

struct AvailableUpdate {
  std::string current_version;
  std::string version;
  std::optional<std::string> body;
  std::string url;
  std::string signature;
};

// An update downloaded, verified and unpacked beside the installed bundle, with its journal
// written: its program is ready to start on trial from the updater's folder.
struct StagedUpdate {
  std::filesystem::path folder;   // the updater's folder ".Quillmere.app.update-XXXXXX"
  std::filesystem::path program;  // the new bundle's program inside it
  int lock_fd = -1;               // holds the folder's lock; the trial program inherits it
};

class Updater {
 public:
  Updater(std::string manifest_url, std::string pubkey, std::string current_version)
      : manifest_url_(std::move(manifest_url)),
        pubkey_(std::move(pubkey)),
        current_version_(std::move(current_version)) {}

  // The offered release when it is newer than the running one, nothing when it is not.
  Result<std::optional<AvailableUpdate>> check() const;

  // Downloads the update into a folder beside the bundle (on_piece for each piece, on_downloaded
  // once the archive is complete), verifies and unpacks it there and writes the journal. The
  // installed bundle is not touched: the new version replaces it only once it has confirmed its
  // start (confirm_update_start). On failure nothing is left.
  Status download_and_stage(const AvailableUpdate& update, const std::filesystem::path& bundle, const PieceFn& on_piece,
                            const std::function<void()>& on_downloaded, StagedUpdate* staged) const;

  const std::string& manifest_url() const { return manifest_url_; }

 private:
  std::string manifest_url_;
  std::string pubkey_;
  std::string current_version_;
};

// The manifest address of the channel the configuration chooses: "latest-rc.json" beside the
// stable manifest when `include_release_candidates` is true, else the stable manifest itself.
Result<std::string> channel_manifest_url(const Json& config, const std::string& stable_manifest);

// An updater for the configured channel, with the build's public key.
Result<Updater> channel_updater();

// Checks the signature text against the key and the archive file, and that its trusted comment
// names `version:<offered>`, which must be newer than the running version.
Status verify_update_archive(const std::string& pubkey, const std::string& signature_text,
                             const std::filesystem::path& archive, const std::string& offered_version,
                             const std::string& running_version);

// Drops a staged update whose program could not start: the updater's folder goes, the
// installed bundle stays as it is.
void abandon_staged_update(StagedUpdate& staged);

// Nothing when this user can replace the bundle (its folder and itself can be written); else why
// not, as Settings shows it. No update is offered where it cannot be installed.
Status check_bundle_replaceable(const std::filesystem::path& bundle);

// The environment of a program started on trial: the pid of the version it replaces (named in its
// log), the updater's folder it runs from, and the descriptor of that folder's lock.
inline constexpr const char* kRelaunchWaitPidVar = "QUILLMERE_RELAUNCH_WAIT_PID";
inline constexpr const char* kUpdateFolderVar = "QUILLMERE_UPDATE_FOLDER";
inline constexpr const char* kUpdateLockFdVar = "QUILLMERE_UPDATE_LOCK_FD";
// Seconds a new version may run on trial before its window has loaded the page (tests shorten it).
inline constexpr const char* kUpdateTrialSecondsVar = "QUILLMERE_UPDATE_TRIAL_SECONDS";
// Prefix of the folders the updater makes beside the bundle.
inline constexpr const char* kUpdateStagingPrefix = ".Quillmere.app.update-";

// Seconds a new version on trial waits for the version it replaces to let go (tests shorten it).
inline constexpr const char* kUpdateHandOverSecondsVar = "QUILLMERE_UPDATE_HANDOVER_SECONDS";
// In the state folder: why the last update was given up, then what its version on trial logged,
// left for the next start.
inline constexpr const char* kUpdateNotInstalledFile = "update-not-installed.log";

// Called first thing by every launch: in a program an update started on trial, takes over the
// updater's folder (its lock and journal) and sends the log to a file there until the session log
// opens. Does nothing otherwise.
void begin_update_trial(const std::optional<std::filesystem::path>& own_bundle);

// In a new version on trial, before it registers on the session bus: waits until the version it
// replaces has let go of the state folder's lock (taken then, and kept for the start) and of the
// application's name on the session bus (bus_name_free asks the bus), not for a process id. True
// when the trial goes on, and outside a trial. False when the old version held on past the
// hand-over limit: the update is given up (its folder removed, the installed bundle kept, and why
// left for the next start in kUpdateNotInstalledFile), and this process must end at once.
bool await_replaced_version(const std::function<bool()>& bus_name_free);

// In a new version on trial: what it logged before its session log opened, appended to that log
// (called right before the log opens there).
void carry_trial_log_into(const std::filesystem::path& session_log);

// At start, in the owner of the state folder: why the last update was given up, when a version on
// trial left that, logged with what that version logged and then removed; the text is for the user.
std::optional<std::string> take_update_not_installed_reason();

// A new version on trial whose window has not loaded the page within its time limit gives up its
// trial (logged) and ends the process through `end`, which the host sets once it exists; the next
// launch then starts the installed version.
void on_update_trial_expired(std::function<void()> end);

// Whether this process runs a new version on trial that has not confirmed its start yet.
bool update_trial_pending();

// The bundle installed at the launcher's path: the one this process runs from, or, for a new
// version on trial, the one it is to replace.
std::optional<std::filesystem::path> installed_bundle_path();

// Called when the window has loaded the page. In a new version on trial, confirms its start on a
// thread of its own (install_confirmed_update); does nothing otherwise.
void confirm_update_start();

// The confirmed new version takes the installed bundle's place in one step; the journal records
// it, the launcher files are refreshed from the new bundle and the updater's folder is removed.
// Refused, with nothing changed, when the journal is not the trial's or either bundle is not the
// one it names (a copy installed meanwhile).
Status install_confirmed_update(const std::filesystem::path& update_folder);

// At start, for the owner of the state folder: finishes or undoes every update cut short beside
// the installed bundle, as decide_leftover says, and removes the updater's folders no process
// works in. Does nothing outside a bundle.
void finish_interrupted_updates(const std::optional<std::filesystem::path>& installed_bundle);

// The installed copy's desktop entry, icons and metainfo, refreshed from the bundle's own
// installer (which does nothing where the bundle was not installed with it).
void refresh_launcher_files(const std::filesystem::path& bundle);

// At start: the launcher files of the copy this process runs from, refreshed from its bundle where
// they differ (an install or update cut short left them stale or missing), on a thread of its own.
// Does nothing outside a bundle or for a copy the installer did not install.
void refresh_launcher_files_in_background(const std::optional<std::filesystem::path>& own_bundle);

}  // namespace qm
