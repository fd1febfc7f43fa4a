#include "trust/updater.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "build_config.hpp"
#include "platform/archive_unpack.hpp"
#include "platform/environment.hpp"
#include "platform/file_lock.hpp"
#include "platform/log.hpp"
#include "platform/minisign.hpp"
#include "platform/native_executable.hpp"
#include "platform/process.hpp"
#include "platform/text_format.hpp"
#include "storage/config.hpp"
#include "trust/update_manifest.hpp"
#include "trust/update_settings.hpp"
#include "trust/update_version.hpp"

namespace qm {

namespace {

constexpr uint64_t kMaxArchiveBytes = uint64_t{4} << 30;  // 4 GiB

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
  // The folder, left in place; its lock is kept until this process ends, since the folder is
  // the replaced bundle this process still runs from.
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
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (folder ? O_DIRECTORY : O_NONBLOCK));
  if (fd < 0) return Err{fmt::format("{} cannot be opened: {}", qm::quoted(path), os_error_text(errno))};
  int err = fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (err) return Err{fmt::format("{} cannot be written to disk: {}", qm::quoted(path), os_error_text(err))};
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

// Puts the new bundle in the place of the old one; the old one ends up where the new one was.
Status swap_bundles(const std::filesystem::path& fresh, const std::filesystem::path& bundle) {
  if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) == 0) return ok_status();
  const int err = errno;
  if (err != EINVAL && err != ENOSYS) {
    return Err{fmt::format("replacing {} failed: {}", qm::quoted(bundle), os_error_text(err))};
  }
  // Filesystems without an atomic exchange: two renames, undone when the second fails.
  const std::filesystem::path aside = fresh.parent_path() / "previous.app";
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
  return Updater(*url, settings.pubkey, QUILLMERE_VERSION);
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

Status Updater::download_and_install(const AvailableUpdate& update, const std::filesystem::path& bundle,
                                     const PieceFn& on_piece, const std::function<void()>& on_downloaded,
                                     std::filesystem::path* leftover) const {
  auto dir = make_staging(bundle);
  if (!dir) return Err{dir.error()};
  StagingFolder staging(*dir);
  const std::filesystem::path archive = staging.path() / "update.tar.gz";
  if (auto s = http_download(update.url, archive, on_piece, kMaxArchiveBytes); !s) return s;
  on_downloaded();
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
  // The new bundle is on disk before it takes the old one's place, and the swap is on disk
  // before the new version starts: a power cut leaves one whole bundle in place.
  const std::filesystem::path fresh = unpacked / "Quillmere.app";
  if (auto s = sync_tree(fresh); !s) return Err{"the update could not be written to disk: " + s.error()};
  if (auto s = swap_bundles(fresh, bundle); !s) return s;
  Status synced = sync_entry(bundle.parent_path(), true);
  if (synced) synced = sync_entry(unpacked, true);
  if (!synced) {
    const bool back = static_cast<bool>(swap_bundles(fresh, bundle));
    (void)sync_entry(bundle.parent_path(), true);
    return Err{fmt::format("the update could not be written to disk: {}{}", synced.error(),
                           back ? "; the installed version was kept" : "")};
  }
  if (leftover) *leftover = staging.release();
  return ok_status();
}

Status restore_replaced_bundle(const std::filesystem::path& bundle, const std::filesystem::path& leftover) {
  const std::filesystem::path previous = leftover / "unpacked" / "Quillmere.app";
  if (auto s = swap_bundles(previous, bundle); !s) return s;
  Status synced = sync_entry(bundle.parent_path(), true);
  // The failed version now lies in the updater's folder, which is no longer needed.
  std::error_code ec;
  std::filesystem::remove_all(leftover, ec);
  (void)sync_entry(bundle.parent_path(), true);
  if (!synced) return Err{"the previous version was put back but could not be written to disk: " + synced.error()};
  return ok_status();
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

void remove_stale_update_folders(const std::optional<std::filesystem::path>& own_bundle) {
  if (!own_bundle) return;
  const std::string_view prefix = kUpdateStagingPrefix;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(own_bundle->parent_path(), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::filesystem::path dir = it->path();
    const std::string name = dir.filename().native();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    // A folder another process is updating through is locked; links are never followed.
    int lock = lock_staging(dir);
    if (lock < 0) continue;
    std::error_code removed;
    std::filesystem::remove_all(dir, removed);
    ::close(lock);
    if (removed) log::warn("update: cannot remove the leftover {}: {}", qm::quoted(dir), os_error_text(removed));
    else log::info("update: removed the leftover {}", qm::quoted(dir));
  }
}

void finish_relaunch_after_update(const std::optional<std::filesystem::path>& own_bundle) {
  auto pid_text = env_text(kRelaunchWaitPidVar);
  auto leftover = env_text(kRelaunchLeftoverVar);
  unsetenv(kRelaunchWaitPidVar);
  unsetenv(kRelaunchLeftoverVar);
  if (pid_text) {
    int64_t pid = 0;
    try {
      pid = std::stoll(*pid_text);
    } catch (...) {
      pid = 0;
    }
    if (pid_is_signalable(pid) && !wait_process_end(pid, 30000)) {
      log::warn("relaunch: the replaced process {} has not ended", pid);
    }
  }
  // Only a folder the updater made right beside this bundle is removed.
  if (leftover && own_bundle) {
    std::filesystem::path dir(*leftover);
    const std::string name = dir.filename().native();
    struct stat st {};
    if (dir.parent_path() == own_bundle->parent_path() && name.rfind(kUpdateStagingPrefix, 0) == 0 &&
        name.size() > std::string_view(kUpdateStagingPrefix).size() && lstat(dir.c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode)) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
}

}  // namespace qm
