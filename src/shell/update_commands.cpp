// Commands of the self-update: check the release channel, and download, verify, install and
// relaunch.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <optional>
#include <limits>
#include <thread>

#include "platform/environment.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text_format.hpp"
#include "shell/command_groups.hpp"
#include "shell/registry.hpp"
#include "storage/app_paths.hpp"
#include "trust/update_journal.hpp"
#include "trust/updater.hpp"

namespace qm {

namespace {

// Why no update can be installed where this bundle lies, or nothing (also outside a bundle,
// where only installing is refused).
std::optional<std::string> bundle_not_replaceable(const std::optional<std::filesystem::path>& bundle) {
  if (!bundle) return std::nullopt;
  if (auto s = check_bundle_replaceable(*bundle); !s) return s.error();
  return std::nullopt;
}

// "exit status 127" or "ended by signal 11".
std::string exit_text(const ExitStatus& status) {
  return status.exited ? fmt::format("exit status {}", status.code) : fmt::format("ended by signal {}", status.signal);
}

// Waits up to `limit` for the relaunched program; its status when it ended with a failure.
std::optional<ExitStatus> failed_at_once(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto status = try_wait_child(pid)) {
      if (!status->success()) return status;
      std::this_thread::sleep_until(deadline);
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Json check_update() {
  log::info("check_update: started");
  if (auto why = bundle_not_replaceable(installed_bundle_path())) {
    log::warn("check_update: {}", *why);
    throw CommandError(*why);
  }
  auto updater = channel_updater();
  if (!updater) {
    log::error("check_update: updater init failed: {}", updater.error());
    throw CommandError(updater.error());
  }
  auto found = updater->check();
  if (!found) {
    log::warn("check_update: failed: {}", found.error());
    throw CommandError(found.error());
  }
  if (!*found) {
    log::info("check_update: no update");
    return nullptr;
  }
  const AvailableUpdate& u = **found;
  log::info("check_update: update available: {}", u.version);
  Json info = Json::object();
  info["current_version"] = u.current_version;
  info["available_version"] = u.version;
  info["body"] = u.body ? Json(*u.body) : Json(nullptr);
  return info;
}

Json progress(const char* phase) { return Json{{"phase", phase}}; }

// One update at a time: a second request while one downloads, unpacks or starts the new version
// is answered at once. An update that started its new version keeps the mark until this process
// ends; one that failed gives it back.
std::atomic<bool> update_running{false};

class UpdateTurn {
 public:
  UpdateTurn() : held_(!update_running.exchange(true)) {}
  ~UpdateTurn() {
    if (held_ && !kept_) update_running.store(false);
  }
  bool held() const { return held_; }
  void keep() { kept_ = true; }

 private:
  bool held_;
  bool kept_ = false;
};

Json download_and_install_update(Host& host) {
  log::info("download_and_install_update: started");
  auto bundle = macos_app_bundle_path();
  if (!bundle) {
    auto exe = current_executable();
    log::warn("download_and_install_update: not running from a .app bundle (current_exe={}); refusing install",
              exe ? "Some(" + qm::quoted(*exe) + ")" : std::string("None"));
    throw CommandError(fmt::format(
        "Auto-update only applies to installed Quillmere.app, not dev binaries (currently running from {}). Quit "
        "and relaunch from the installed Quillmere.app to test the update flow.",
        exe ? utf8_lossy(exe->native()) : std::string("?")));
  }
  log::info("download_and_install_update: running from .app bundle {}", utf8_lossy(bundle->native()));
  if (update_trial_pending()) {
    log::warn("download_and_install_update: this version has not confirmed its own start yet");
    throw CommandError("The last update is still being finished. Try again in a moment.");
  }
  UpdateTurn turn;
  if (!turn.held()) {
    log::warn("download_and_install_update: an update is already in progress");
    throw CommandError("An update is already in progress.");
  }
  if (auto why = bundle_not_replaceable(bundle)) {
    log::warn("download_and_install_update: {}", *why);
    throw CommandError(*why);
  }

  auto updater = channel_updater();
  if (!updater) {
    log::error("download_and_install_update: updater init failed: {}", updater.error());
    throw CommandError(updater.error());
  }
  auto found = updater->check();
  if (!found) {
    log::warn("download_and_install_update: check failed: {}", found.error());
    throw CommandError(found.error());
  }
  if (!*found) {
    log::info("download_and_install_update: no update available");
    throw CommandError("No update available");
  }

  uint64_t downloaded = 0;
  auto on_piece = [&](uint64_t length, std::optional<uint64_t> total) {
    downloaded = length > std::numeric_limits<uint64_t>::max() - downloaded ? std::numeric_limits<uint64_t>::max()
                                                                            : downloaded + length;
    Json p = progress("download");
    p["downloaded"] = downloaded;
    p["total"] = total ? Json(*total) : Json(nullptr);
    host.emit("update-progress", p);
  };
  auto on_downloaded = [&] {
    log::info("download_and_install_update: download finished, installing");
    host.emit("update-progress", progress("downloaded"));
    host.emit("update-progress", progress("installing"));
  };
  StagedUpdate staged;
  if (auto s = updater->download_and_stage(**found, *bundle, on_piece, on_downloaded, &staged); !s) {
    log::error("download_and_install_update: install failed: {}", s.error());
    throw CommandError(s.error());
  }

  // The new version starts on trial from the updater's folder, in a session of its own, holding
  // that folder's lock. It waits until this process has let go of the state folder and of the
  // application's name on the session bus before it opens the window, and takes the installed
  // bundle's place once its window has loaded the page; until then the installed bundle stays
  // where the launcher entry finds it.
  log::info("download_and_install_update: install complete, relaunching via `{}`", utf8_lossy(staged.program.native()));
  host.emit("update-progress", progress("restarting"));
  SpawnSpec spec;
  spec.argv = {staged.program.native()};
  spec.in = Stdio::Inherit;
  spec.out = Stdio::Inherit;
  spec.err = Stdio::Inherit;
  spec.new_session = true;
  spec.env_set = {{kRelaunchWaitPidVar, std::to_string(getpid())},
                  {kUpdateFolderVar, staged.folder.native()},
                  {kUpdateLockFdVar, std::to_string(staged.lock_fd)}};
  spec.env_unset = {"QUILLMERE_RESOURCES_DIR"};
  spec.keep_fds = {staged.lock_fd};
  auto child = spawn_process(spec);
  if (!child) {
    log::error("download_and_install_update: failed to spawn `{}`: {}", utf8_lossy(staged.program.native()),
               child.error());
    abandon_staged_update(staged);
    throw CommandError(fmt::format("The update to {} could not be started ({}); the installed version was kept.",
                                   (*found)->version, child.error()));
  }
  update_step("trial-started");
  // A new version that cannot start here ends at once: it is dropped, and this one goes on.
  if (auto failed = failed_at_once(child->pid, std::chrono::milliseconds(500))) {
    const std::string how = exit_text(*failed);
    log::error("download_and_install_update: the new version ended at once ({}); keeping the installed one", how);
    abandon_staged_update(staged);
    log::info("download_and_install_update: the installed version was kept");
    throw CommandError(fmt::format(
        "The update to {} was downloaded but its program could not start ({}); the installed version was kept.",
        (*found)->version, how));
  }
  log::info("download_and_install_update: relaunched, exiting current process");
  turn.keep();
  host.request_exit(0);
  return nullptr;
}

}  // namespace

void register_update_commands(Registry& r) {
  r.add_async("check_update", [](CommandContext&, const Args&) -> Json { return check_update(); });
  r.add_async("download_and_install_update",
              [](CommandContext& c, const Args&) -> Json { return download_and_install_update(c.host); });
}

}  // namespace qm
