#pragma once
// The updater: checks the release channel's manifest, downloads the offered archive with
// progress, verifies its minisign signature, unpacks it beside the installed bundle and swaps
// the two. A failure at any step leaves the installed bundle as it was.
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

class Updater {
 public:
  Updater(std::string manifest_url, std::string pubkey, std::string current_version)
      : manifest_url_(std::move(manifest_url)),
        pubkey_(std::move(pubkey)),
        current_version_(std::move(current_version)) {}

  // The offered release when it is newer than the running one, nothing when it is not.
  Result<std::optional<AvailableUpdate>> check() const;

  // Downloads the update into a folder beside the bundle (on_piece for each piece, on_downloaded
  // once the archive is complete), verifies it and installs it in place of the bundle. On
  // success the replaced bundle is left in `leftover` for the relaunched version to remove.
  Status download_and_install(const AvailableUpdate& update, const std::filesystem::path& bundle,
                              const PieceFn& on_piece, const std::function<void()>& on_downloaded,
                              std::filesystem::path* leftover) const;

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

// Puts back the bundle an install replaced (left in `leftover` by download_and_install), for a
// new version whose program failed at once, and removes the updater's folder with the failed one.
Status restore_replaced_bundle(const std::filesystem::path& bundle, const std::filesystem::path& leftover);

// Nothing when this user can replace the bundle (its folder and itself can be written); else why
// not, as Settings shows it. No update is offered where it cannot be installed.
Status check_bundle_replaceable(const std::filesystem::path& bundle);

// The environment a relaunched version gets: the pid to wait for and the folder to remove.
inline constexpr const char* kRelaunchWaitPidVar = "QUILLMERE_RELAUNCH_WAIT_PID";
inline constexpr const char* kRelaunchLeftoverVar = "QUILLMERE_UPDATE_LEFTOVER";
// Prefix of the folders the updater makes beside the bundle.
inline constexpr const char* kUpdateStagingPrefix = ".Quillmere.app.update-";

// Removes the folders the updater left beside the bundle that no process is working in, such as
// the replaced bundle of an update whose relaunch could not start. Does nothing outside a bundle.
void remove_stale_update_folders(const std::optional<std::filesystem::path>& own_bundle);

// Called first thing by a process that an update started: waits until the process it replaces
// has ended and removes the replaced bundle it left beside this one. Does nothing otherwise.
void finish_relaunch_after_update(const std::optional<std::filesystem::path>& own_bundle);

}  // namespace qm
