#include "trust/updater.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <fmt/format.h>

#include "platform/archive_unpack.hpp"
#include "platform/build_settings.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/file_lock.hpp"
#include "platform/log.hpp"
#include "platform/minisign.hpp"
#include "platform/native_executable.hpp"
#include "platform/process.hpp"
#include "platform/text_format.hpp"
#include "storage/app_paths.hpp"
#include "storage/config.hpp"
#include "storage/state_lock.hpp"
#include "trust/install_leftovers.hpp"
#include "trust/update_journal.hpp"
#include "trust/update_manifest.hpp"
#include "trust/update_settings.hpp"
#include "trust/update_version.hpp"

namespace qm {

namespace {

constexpr uint64_t kMaxArchiveBytes = uint64_t{4} << 30;  // 4 GiB
// What a version on trial logs before its session log opens, in the updater's folder.
constexpr const char* kTrialLogName = "app.log";
constexpr uint64_t kMaxCarriedLogBytes = uint64_t{1} << 20;

// The version named by a "version:X.Y.Z" word of the trusted comment.
std::optional<std::string> signed_version(const std::string& comment) {
  size_t i = 0;
  while (i < comment.size()) {
    while (i < comment.size() && (comment[i] == ' ' || comment[i] == '\t')) ++i;
    size_t end = i;
    while (end < comment.size() && comment[end] != ' ' && comment[end] != '\t') ++end;
    std::string_view word(comment.data() + i, end - i);
    if (word.substr(0, 8) == "version:") return std::string(word.substr(8));
    i = end;
  }
  return std::nullopt;
}

// Locks a folder of the updater's without waiting: the descriptor that holds the lock, or -1
// when the folder cannot be opened or another process holds it.
int lock_staging(const std::filesystem::path& dir) { return lock_folder_now(dir); }

// A folder the updater made, locked while this process works in it (so that no other launch
// takes it for a leftover), and removed when this object goes out of scope without release().
class StagingFolder {
 public:
  explicit StagingFolder(std::filesystem::path dir) : dir_(std::move(dir)), lock_(lock_staging(dir_)) {}
  ~StagingFolder() {
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
    if (lock_ >= 0) ::close(lock_);
  }
  const std::filesystem::path& path() const { return dir_; }
  int lock() const { return lock_; }
  // The folder, left in place with its lock, which the caller now holds.
  std::filesystem::path release() {
    lock_ = -1;
    return std::exchange(dir_, {});
  }

 private:
  std::filesystem::path dir_;
  int lock_;
};

Result<std::filesystem::path> make_staging(const std::filesystem::path& bundle) {
  std::string templ = (bundle.parent_path() / (std::string(kUpdateStagingPrefix) + "XXXXXX")).native();
  if (!mkdtemp(templ.data())) {
    return Err{fmt::format("cannot prepare the update beside {}: {}", qm::quoted(bundle), os_error_text(errno))};
  }
  return std::filesystem::path(templ);
}

// The unpacked folder must hold exactly the bundle folder with its executable, a program for
// this computer.
Status check_unpacked_shape(const std::filesystem::path& unpacked) {
  std::error_code ec;
  size_t entries = 0;
  for (auto it = std::filesystem::directory_iterator(unpacked, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++entries;
  }
  const std::filesystem::path app = unpacked / "Quillmere.app";
  const std::filesystem::path exe = app / "Contents" / "MacOS" / "quillmere";
  struct stat st {};
  if (ec || entries != 1 || lstat(app.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Err{"the update archive does not hold exactly one folder Quillmere.app"};
  }
  if (lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
    return Err{"the update archive's Quillmere.app has no program Contents/MacOS/quillmere"};
  }
  // A bundle whose program cannot start here would leave no working application after the swap.
  if (auto s = check_program_can_start(exe); !s) return Err{"the update cannot run on this computer: " + s.error()};
  return ok_status();
}

// Pushes one file or folder to disk; links are left alone (a folder's sync holds them).
Status sync_entry(const std::filesystem::path& path, bool folder) {
  Status synced = folder ? sync_dir(path) : sync_file(path, false);
  if (!synced) return Err{fmt::format("sync {}: {}", qm::quoted(path), synced.error())};
  return ok_status();
}

// Pushes every file and folder of a tree to disk, the tree's own folder last.
Status sync_tree(const std::filesystem::path& root) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const auto kind = it->symlink_status(ec).type();
    if (ec) break;
    if (kind != std::filesystem::file_type::regular && kind != std::filesystem::file_type::directory) continue;
    if (auto s = sync_entry(it->path(), kind == std::filesystem::file_type::directory); !s) return s;
  }
  if (ec) return Err{fmt::format("{} cannot be read: {}", qm::quoted(root), os_error_text(ec))};
  return sync_entry(root, true);
}

// Where a swap without the one-step exchange sets the installed bundle aside.
std::filesystem::path set_aside_path(const std::filesystem::path& update_folder) {
  return update_folder / "previous.app";
}

// Puts the new bundle in the place of the old one; the old one ends up where the new one was.
Status swap_bundles(const std::filesystem::path& fresh, const std::filesystem::path& bundle,
                    const std::filesystem::path& update_folder) {
  const int err = exchange_entries_at(AT_FDCWD, fresh.c_str(), AT_FDCWD, bundle.c_str());
  if (err == 0) return ok_status();
  if (!rename_flag_unsupported(err)) {
    return Err{fmt::format("replacing {} failed: {}", qm::quoted(bundle), os_error_text(err))};
  }
  // Filesystems without an atomic exchange: two renames, undone when the second fails. A kill in
  // between leaves the installed path empty and the old bundle set aside, which the next start
  // puts back.
  const std::filesystem::path aside = set_aside_path(update_folder);
  if (rename(bundle.c_str(), aside.c_str()) != 0) {
    return Err{fmt::format("replacing {} failed: {}", qm::quoted(bundle), os_error_text(errno))};
  }
  if (rename(fresh.c_str(), bundle.c_str()) != 0) {
    const int e2 = errno;
    (void)rename(aside.c_str(), bundle.c_str());
    return Err{fmt::format("replacing {} failed: {}", qm::quoted(bundle), os_error_text(e2))};
  }
  (void)rename(aside.c_str(), fresh.c_str());
  return ok_status();
}

// Removes an updater's folder and makes its removal durable; whether it is gone.
bool remove_update_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) log::warn("update: cannot remove {}: {}", qm::quoted(dir), os_error_text(ec));
  (void)sync_dir(dir.parent_path());
  return !ec;
}

// The trial this process runs, once begin_update_trial took it over.
struct Trial {
  std::filesystem::path folder;
  std::filesystem::path installed;
  int lock_fd = -1;
  bool confirming = false;
  std::string version;
  int64_t replaced_pid = -1;  // the process of the version it replaces, as that one said
};
std::mutex trial_mutex;
std::optional<Trial> trial;
// Told when the trial starts to confirm, so that its time limit no longer counts. Never destroyed:
// a process that exits while the trial's watch waits on it (a window that cannot open ends the
// process through exit()) would otherwise wait in its destructor until the time limit runs out.
std::condition_variable& trial_settled = *new std::condition_variable;
std::function<void()> trial_end;  // how a trial that ran out of time ends this process

// Whole seconds from an environment variable tests set, or the default when it is unset or not a
// positive number.
std::chrono::seconds seconds_from_env(const char* var, int64_t default_seconds) {
  auto text = env_text(var);
  if (!text || text->empty() || text->size() > 6) return std::chrono::seconds(default_seconds);
  int64_t seconds = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::chrono::seconds(default_seconds);
    seconds = seconds * 10 + (c - '0');
  }
  return std::chrono::seconds(seconds > 0 ? seconds : default_seconds);
}

// How long a new version may run on trial before its window has loaded the page: long enough for
// a slow start on a busy computer, short enough that a version whose page never loads does not
// keep the installed one from starting (a launch from the entry reaches the running trial).
std::chrono::seconds trial_time_limit() { return seconds_from_env(kUpdateTrialSecondsVar, 180); }

// How long a new version on trial waits for the version it replaces to let go of the state folder
// and of the application's name: a version that stops its runs and saves its state ends within
// seconds, one that takes minutes is stuck, and meanwhile the user sees no window at all.
std::chrono::seconds hand_over_limit() { return seconds_from_env(kUpdateHandOverSecondsVar, 120); }

// Ends the trial when its window has not loaded the page in time: it never confirms, this process
// ends, and the next launch keeps the installed version and removes the updater's folder.
void watch_trial(std::chrono::seconds limit) {
  std::thread([limit] {
    std::string version;
    std::function<void()> end;
    {
      std::unique_lock<std::mutex> lock(trial_mutex);
      if (trial_settled.wait_for(lock, limit, [] { return !trial || trial->confirming; })) return;
      trial->confirming = true;  // a page that loads now confirms nothing
      version = trial->version;
      end = trial_end;
    }
    log::error("update: version {} has not loaded its page within {} s; its trial ends and the installed version stays",
               version, limit.count());
    update_step("trial-expired");
    if (end) end();
    else ::kill(::getpid(), SIGTERM);
    // A window so stuck that it cannot even take the exit request still ends.
    std::this_thread::sleep_for(std::chrono::seconds(30));
    log::error("update: the trial of version {} did not end when asked; ending it now", version);
    log::shutdown();
    _exit(1);
  }).detach();
}

// A version on trial that could not take over from the one it replaces: the update ends as if it
// had never started (its folder goes, the installed bundle stays), and why it did, with what this
// process logged, waits in the state folder for the next start to say.
void give_up_trial(const Trial& t, const std::string& reason) {
  update_step("trial-given-up");
  std::string note = reason + "\n";
  if (auto said = read_file(t.folder / kTrialLogName, kMaxCarriedLogBytes)) note += *said;
  log::shutdown();  // the log in the updater's folder goes with it
  if (auto s = write_file_atomic(state_root() / kUpdateNotInstalledFile, note, 0600); !s) {
    log::error("update: cannot keep why the update was not installed: {}", s.error());
  }
  remove_update_folder(t.folder);
  std::lock_guard<std::mutex> lock(trial_mutex);
  if (t.lock_fd > 2) ::close(t.lock_fd);
  trial.reset();
}

}  // namespace

Result<std::string> channel_manifest_url(const Json& config, const std::string& stable_manifest) {
  if (stable_manifest.empty()) {
    return Err{"Updates are not set up in this build: it names no release manifest address "
               "(QUILLMERE_UPDATE_ENDPOINT)."};
  }
  if (auto s = check_fetch_url(stable_manifest); !s) return Err{s.error()};
  if (config_flag(config, "include_release_candidates")) return sibling_url(stable_manifest, "latest-rc.json");
  return stable_manifest;
}

Result<Updater> channel_updater() {
  UpdaterSettings settings = configured_updater_settings();
  auto url =
      channel_manifest_url(get_config(), settings.endpoints.empty() ? std::string() : settings.endpoints.front());
  if (!url) return Err{url.error()};
  return Updater(*url, settings.pubkey, built_version());
}

Result<std::optional<AvailableUpdate>> Updater::check() const {
  auto body = http_get(manifest_url_);
  if (!body) return Err{body.error()};
  auto manifest = parse_update_manifest(*body);
  if (!manifest) return Err{manifest.error()};
  auto offered = parse_release_version(manifest->version);
  if (!offered)
    return Err{fmt::format("the release manifest's version {} is not a version",
                           qm::quoted(std::string_view(manifest->version)))};
  auto running = parse_release_version(current_version_);
  if (!running)
    return Err{fmt::format("the running version {} is not a version", qm::quoted(std::string_view(current_version_)))};
  if (compare_release_versions(*offered, *running) <= 0) return std::optional<AvailableUpdate>();
  AvailableUpdate u;
  u.current_version = current_version_;
  u.version = manifest->version;
  u.body = manifest->notes;
  u.url = manifest->url;
  u.signature = manifest->signature;
  return std::optional<AvailableUpdate>(std::move(u));
}

Status verify_update_archive(const std::string& pubkey, const std::string& signature_text,
                             const std::filesystem::path& archive, const std::string& offered_version,
                             const std::string& running_version) {
  auto key = parse_minisign_public_key(pubkey);
  if (!key) return Err{key.error()};
  auto sig = parse_minisign_signature(signature_text);
  if (!sig) return Err{sig.error()};
  if (auto s = verify_minisign_file(*key, *sig, archive); !s) return s;
  // The signed comment binds the archive to its version, so an older signed archive cannot be
  // offered again as a new release.
  auto named = signed_version(sig->trusted_comment);
  if (!named) return Err{"the update's signature names no version"};
  auto signed_v = parse_release_version(*named);
  auto offered_v = parse_release_version(offered_version);
  auto running_v = parse_release_version(running_version);
  if (!signed_v || !offered_v || compare_release_versions(*signed_v, *offered_v) != 0) {
    return Err{fmt::format("the update's signature is for version {}, not for the offered version {}", *named,
                           offered_version)};
  }
  if (!running_v || compare_release_versions(*signed_v, *running_v) <= 0) {
    return Err{fmt::format("the signed update {} is not newer than the running version {}", *named, running_version)};
  }
  return ok_status();
}

Status Updater::download_and_stage(const AvailableUpdate& update, const std::filesystem::path& bundle,
                                   const PieceFn& on_piece, const std::function<void()>& on_downloaded,
                                   StagedUpdate* staged) const {
  auto installed = folder_identity(bundle);
  if (!installed) return Err{fmt::format("{} is not a folder", qm::quoted(bundle))};
  auto dir = make_staging(bundle);
  if (!dir) return Err{dir.error()};
  StagingFolder staging(*dir);
  if (staging.lock() < 0) {
    return Err{fmt::format("cannot prepare the update beside {}: {}", qm::quoted(bundle), os_error_text(errno))};
  }
  const std::filesystem::path archive = staging.path() / "update.tar.gz";
  if (auto s = http_download(update.url, archive, on_piece, kMaxArchiveBytes); !s) return s;
  on_downloaded();
  update_step("downloaded");
  if (auto s = verify_update_archive(pubkey_, update.signature, archive, update.version, current_version_); !s) {
    return s;
  }
  const std::filesystem::path unpacked = staging.path() / "unpacked";
  if (mkdir(unpacked.c_str(), 0700) != 0) {
    return Err{fmt::format("cannot prepare the update beside {}: {}", qm::quoted(bundle), os_error_text(errno))};
  }
  if (auto s = unpack_tar_gz(archive, unpacked); !s) return s;
  if (auto s = check_unpacked_shape(unpacked); !s) return s;
  std::error_code ec;
  std::filesystem::remove(archive, ec);
  // The new bundle is on disk before the journal names it, and the journal before the new
  // version starts: after a power cut the next start finds one or the other whole.
  const std::filesystem::path fresh = unpacked / "Quillmere.app";
  if (auto s = sync_tree(fresh); !s) return Err{"the update could not be written to disk: " + s.error()};
  if (auto s = sync_entry(unpacked, true); !s) return Err{"the update could not be written to disk: " + s.error()};
  update_step("unpacked");
  auto fresh_id = folder_identity(fresh);
  if (!fresh_id) return Err{"the update could not be unpacked"};
  UpdateJournal journal{kJournalTrial, current_version_, update.version, bundle.filename().native(),
                        *installed,    *fresh_id};
  if (auto s = write_update_journal(staging.path(), journal); !s) return s;
  update_step("recorded-trial");
  if (staged) {
    staged->lock_fd = staging.lock();
    staged->folder = staging.release();
    staged->program = fresh / "Contents" / "MacOS" / "quillmere";
  }
  return ok_status();
}

void abandon_staged_update(StagedUpdate& staged) {
  update_step("rolling-back");
  remove_update_folder(staged.folder);
  if (staged.lock_fd >= 0) ::close(staged.lock_fd);
  staged.lock_fd = -1;
}

Status check_bundle_replaceable(const std::filesystem::path& bundle) {
  // Both the folder that holds the bundle and the bundle itself change in a swap (a folder moved
  // between folders has its ".." entry rewritten).
  for (const auto& dir : {bundle.parent_path(), bundle}) {
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
      return Err{fmt::format("Updates cannot be installed here: {} cannot be written ({}). Install Quillmere in a "
                             "folder of your own to receive updates.",
                             qm::quoted(dir), os_error_text(errno))};
    }
  }
  return ok_status();
}

void refresh_launcher_files(const std::filesystem::path& bundle) {
  const std::filesystem::path installer = bundle / "Contents" / "Resources" / "install" / "installer";
  if (::access(installer.c_str(), X_OK) != 0) return;
  SpawnSpec spec;
  spec.argv = {installer.native(), "refresh", bundle.native()};
  spec.out = Stdio::Pipe;
  spec.err = Stdio::Pipe;
  auto run = run_capture(spec, std::chrono::seconds(20));
  if (!run) log::warn("launcher files: cannot run the installer: {}", run.error());
  else if (!run->status.success() || run->timed_out) log::warn("launcher files: refreshing them failed: {}", run->err);
  else log::info("launcher files: {}", run->out.substr(0, run->out.find('\n')));
}

void refresh_launcher_files_in_background(const std::optional<std::filesystem::path>& own_bundle) {
  if (!own_bundle) return;
  std::thread([bundle = *own_bundle] { refresh_launcher_files(bundle); }).detach();
}

void begin_update_trial(const std::optional<std::filesystem::path>& own_bundle) {
  auto pid_text = env_text(kRelaunchWaitPidVar);
  auto folder_text = env_text(kUpdateFolderVar);
  auto lock_text = env_text(kUpdateLockFdVar);
  unsetenv(kRelaunchWaitPidVar);
  unsetenv(kUpdateFolderVar);
  unsetenv(kUpdateLockFdVar);
  auto number = [](const std::optional<std::string>& text) -> int64_t {
    if (!text || text->empty() || text->size() > 10) return -1;
    for (char c : *text)
      if (c < '0' || c > '9') return -1;
    return std::stoll(*text);
  };
  // The inherited lock goes to no child of this process.
  const int64_t lock_fd = number(lock_text);
  if (lock_fd > 2 && lock_fd <= INT32_MAX) (void)fcntl(static_cast<int>(lock_fd), F_SETFD, FD_CLOEXEC);
  if (!folder_text || !own_bundle) return;
  // Only the updater's own folder that holds this very bundle, with its journal, is a trial.
  const std::filesystem::path folder(*folder_text);
  const std::string name = folder.filename().native();
  auto journal = read_update_journal(folder);
  const bool ours = name.rfind(kUpdateStagingPrefix, 0) == 0 &&
                    name.size() > std::string_view(kUpdateStagingPrefix).size() &&
                    *own_bundle == folder / "unpacked" / "Quillmere.app" && journal && journal->step == kJournalTrial &&
                    folder_identity(*own_bundle) == journal->fresh;
  if (!ours) {
    log::warn("update: {} is not an update of this bundle; started as an installed version", qm::quoted(folder));
    return;
  }
  // What this process says before its session log opens goes to a log in the updater's folder,
  // copied into the session log once that opens (or kept for the next start, should the update be
  // given up): no word of a trial is lost on a console nobody reads.
  log::init(folder, stdout);
  {
    std::lock_guard<std::mutex> lock(trial_mutex);
    trial = Trial{folder,
                  folder.parent_path() / journal->bundle_name,
                  static_cast<int>(lock_fd),
                  false,
                  journal->to_version,
                  number(pid_text)};
  }
  update_step("trial-waiting");
}

bool await_replaced_version(const std::function<bool()>& bus_name_free) {
  Trial t;
  {
    std::lock_guard<std::mutex> lock(trial_mutex);
    if (!trial) return true;
    t = *trial;
  }
  const std::string who = pid_is_signalable(t.replaced_pid)
                              ? fmt::format("the version it replaces (pid {})", t.replaced_pid)
                              : std::string("the version it replaces");
  const auto limit = hand_over_limit();
  const auto started = std::chrono::steady_clock::now();
  bool lock_taken = false;
  bool said = false;
  std::set<std::string> notes_logged;
  for (;;) {
    if (!lock_taken) {
      // Taken once free and kept: the start that follows finds it this process's own.
      StateLockAttempt attempt = take_state_folder_lock();
      // Each attempt notes the same things again (a folder variable ignored): each is logged once.
      for (auto& note : attempt.notes) {
        if (notes_logged.insert(note).second) log::warn("{}", note);
      }
      if (attempt.error.empty()) lock_taken = true;
      // A lock file no process can use is not the old version's: the start says why it cannot go on.
      else if (!attempt.busy) break;
    }
    const bool name_free = lock_taken && bus_name_free();
    if (name_free) break;
    const auto waited = std::chrono::steady_clock::now() - started;
    if (waited >= limit) {
      const std::string held = lock_taken ? "the application's name on the session bus"
                                          : "the state folder (and the application's name on the session bus)";
      log::error("update: {} still holds {} after {} s; the update to {} is given up and the installed version stays",
                 who, held, limit.count(), t.version);
      give_up_trial(t, fmt::format("The update to {} was not installed: the version running before it did not end "
                                   "within {} s of starting it (it still held {}). This version stays; \"Update "
                                   "now\" in Settings tries again.",
                                   t.version, limit.count(), held));
      return false;
    }
    if (!said) {
      log::info("update: waiting until {} has let go of the state folder and of the application's name on the session "
                "bus (at most {} s)",
                who, limit.count());
      said = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (said) {
    log::info("update: {} let go after {} s", who,
              std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
  }
  const auto limit_on_trial = trial_time_limit();
  log::info("update: version {} runs on trial until its window has loaded the page (at most {} s)", t.version,
            limit_on_trial.count());
  watch_trial(limit_on_trial);
  update_step("trial-running");
  return true;
}

void carry_trial_log_into(const std::filesystem::path& session_log) {
  std::filesystem::path folder;
  {
    std::lock_guard<std::mutex> lock(trial_mutex);
    if (!trial) return;
    folder = trial->folder;
  }
  const std::filesystem::path trial_log = folder / kTrialLogName;
  auto said = read_file_if_exists(trial_log, kMaxCarriedLogBytes);
  if (!said) {
    log::warn("update: cannot read the trial's log {}: {}", qm::quoted(trial_log), said.error());
    return;
  }
  if (!*said || (*said)->empty()) return;
  if (auto s = append_file(session_log, **said); !s) log::warn("update: cannot copy the trial's log: {}", s.error());
}

std::optional<std::string> take_update_not_installed_reason() {
  const std::filesystem::path note = state_root() / kUpdateNotInstalledFile;
  auto text = read_file_if_exists(note, kMaxCarriedLogBytes);
  if (!text) {
    log::warn("update: cannot read {}: {}", qm::quoted(note), text.error());
    return std::nullopt;
  }
  if (!*text) return std::nullopt;
  const std::string& body = **text;
  const size_t end = body.find('\n');
  const std::string reason = body.substr(0, end);
  log::warn("update: the last update did not complete: {}", reason);
  // What the version on trial logged, whole lines as it wrote them.
  size_t at = end == std::string::npos ? body.size() : end + 1;
  while (at < body.size()) {
    const size_t next = body.find('\n', at);
    log::info("update: the version on trial logged: {}", body.substr(at, next == std::string::npos ? next : next - at));
    at = next == std::string::npos ? body.size() : next + 1;
  }
  std::error_code ec;
  std::filesystem::remove(note, ec);
  if (ec) log::warn("update: cannot remove {}: {}", qm::quoted(note), os_error_text(ec));
  return reason;
}

void on_update_trial_expired(std::function<void()> end) {
  std::lock_guard<std::mutex> lock(trial_mutex);
  trial_end = std::move(end);
}

bool update_trial_pending() {
  std::lock_guard<std::mutex> lock(trial_mutex);
  return trial.has_value();
}

std::optional<std::filesystem::path> installed_bundle_path() {
  {
    std::lock_guard<std::mutex> lock(trial_mutex);
    if (trial) return trial->installed;
  }
  return macos_app_bundle_path();
}

Status install_confirmed_update(const std::filesystem::path& update_folder) {
  auto journal = read_update_journal(update_folder);
  if (!journal || journal->step != kJournalTrial) return Err{"the update's journal is missing or not a trial's"};
  const std::filesystem::path bundle = update_folder.parent_path() / journal->bundle_name;
  const std::filesystem::path fresh = update_folder / "unpacked" / "Quillmere.app";
  if (folder_identity(fresh) != journal->fresh) return Err{"the new bundle is not the one the update unpacked"};
  if (folder_identity(bundle) != journal->installed) {
    return Err{fmt::format("{} was replaced while the new version ran on trial", qm::quoted(bundle))};
  }
  update_step("confirming");
  if (auto s = swap_bundles(fresh, bundle, update_folder); !s) return s;
  // From here the installed path holds the confirmed version: a kill now leaves it there.
  (void)sync_dir(bundle.parent_path());
  (void)sync_dir(fresh.parent_path());
  update_step("confirmed");
  journal->step = kJournalInstalled;
  (void)write_update_journal(update_folder, *journal);
  update_step("recorded-installed");
  refresh_launcher_files(bundle);
  update_step("refreshed");
  remove_update_folder(update_folder);
  log::info("update: version {} confirmed its start and is installed", journal->to_version);
  return ok_status();
}

void confirm_update_start() {
  Trial t;
  {
    std::lock_guard<std::mutex> lock(trial_mutex);
    if (!trial || trial->confirming) return;
    trial->confirming = true;
    t = *trial;
  }
  trial_settled.notify_all();
  std::thread([t] {
    if (auto s = install_confirmed_update(t.folder); !s) {
      log::error("update: the new version could not take the installed one's place: {}", s.error());
    }
    std::lock_guard<std::mutex> lock(trial_mutex);
    if (t.lock_fd > 2) ::close(t.lock_fd);
    trial.reset();
  }).detach();
}

void finish_interrupted_updates(const std::optional<std::filesystem::path>& installed_bundle) {
  if (!installed_bundle) return;
  for (const std::filesystem::path& dir : work_folders_beside(*installed_bundle, kUpdateStagingPrefix)) {
    // A folder another process works in is locked; links are never followed.
    const int lock = lock_staging(dir);
    LeftoverFacts facts;
    facts.locked = lock < 0;
    if (!facts.locked) {
      facts.journal = read_update_journal(dir);
      if (facts.journal && facts.journal->bundle_name != installed_bundle->filename().native()) facts.journal.reset();
      facts.installed = folder_identity(*installed_bundle);
      facts.set_aside = folder_identity(set_aside_path(dir));
    }
    const LeftoverAction action = decide_leftover(facts);
    if (action == LeftoverAction::keep && !facts.locked) {
      log::warn("update: {} holds a set-aside bundle its journal does not name as this installation's; it stays "
                "where it is",
                qm::quoted(dir));
    }
    if (action != LeftoverAction::keep) update_step("leftover-found");
    const std::string version = facts.journal ? facts.journal->to_version : std::string("?");
    switch (action) {
      case LeftoverAction::keep: break;
      case LeftoverAction::remove:
        log::info("update: the update to {} never confirmed its start; the installed version stays", version);
        break;
      case LeftoverAction::finish:
        log::info("update: finishing the update to {}, which confirmed its start", version);
        refresh_launcher_files(*installed_bundle);
        break;
      case LeftoverAction::put_back:
        if (rename(set_aside_path(dir).c_str(), installed_bundle->c_str()) == 0) {
          (void)sync_dir(installed_bundle->parent_path());
          log::info("update: put the installed version back in its place");
        } else {
          log::error("update: cannot put the installed version back from {}: {}", qm::quoted(dir),
                     os_error_text(errno));
          ::close(lock);
          continue;
        }
        break;
    }
    if (action != LeftoverAction::keep && remove_update_folder(dir))
      log::info("update: removed the leftover {}", qm::quoted(dir));
    if (lock >= 0) ::close(lock);
  }
}

}  // namespace qm
