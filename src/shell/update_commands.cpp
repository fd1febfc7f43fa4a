// Commands of the self-update: check the release channel, and download, verify, install and
// relaunch.
#include <unistd.h>

#include <chrono>
#include <limits>
#include <thread>

#include "platform/environment.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text_format.hpp"
#include "shell/command_groups.hpp"
#include "shell/registry.hpp"
#include "storage/app_paths.hpp"
#include "trust/updater.hpp"

namespace qm {

namespace {

Json check_update() {
  log::info("check_update: started");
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
  std::filesystem::path leftover;
  if (auto s = updater->download_and_install(**found, *bundle, on_piece, on_downloaded, &leftover); !s) {
    log::error("download_and_install_update: install failed: {}", s.error());
    throw CommandError(s.error());
  }

  // The new version is started from its own executable in a session of its own; it waits for
  // this process to end before it opens the window, and then removes the replaced bundle.
  const std::filesystem::path exe = *bundle / "Contents" / "MacOS" / "quillmere";
  log::info("download_and_install_update: install complete, relaunching via `{}`", utf8_lossy(exe.native()));
  host.emit("update-progress", progress("restarting"));
  SpawnSpec spec;
  spec.argv = {exe.native()};
  spec.in = Stdio::Inherit;
  spec.out = Stdio::Inherit;
  spec.err = Stdio::Inherit;
  spec.new_session = true;
  spec.env_set = {{kRelaunchWaitPidVar, std::to_string(getpid())}, {kRelaunchLeftoverVar, leftover.native()}};
  spec.env_unset = {"QUILLMERE_RESOURCES_DIR"};
  auto child = spawn_process(spec);
  if (!child) {
    log::error("download_and_install_update: failed to spawn `{}`: {}", utf8_lossy(exe.native()), child.error());
    throw CommandError(
        fmt::format("Update installed but couldn't relaunch automatically. Quit Quillmere and reopen it. ({})",
                    child.error()));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  log::info("download_and_install_update: relaunched, exiting current process");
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
