/*
 * Lists the current user's own real directories beside a bundle whose names go on past the
 * installer's work prefix, then removes each one only while holding its folder lock and only when
 * no process runs from it. Each removal is logged, whether it succeeded or failed.
 */
#include "trust/install_leftovers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <system_error>

#include "platform/file_lock.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text_format.hpp"

namespace qm {

std::vector<std::filesystem::path> work_folders_beside(const std::filesystem::path& bundle, std::string_view prefix) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  // A listing error ends the loop quietly, so an unreadable folder gives an empty or partial list
  // rather than an error.
  for (auto it = std::filesystem::directory_iterator(bundle.parent_path(), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    // The name must be strictly longer than the prefix, so an entry named exactly ".install-" is
    // skipped.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    // A bundle in a shared folder may have another user's work folders beside it: not ours to read.
    struct stat st {};
    // lstat does not follow links, so a link to a directory fails S_ISDIR and is dropped.
    if (lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) continue;
    found.push_back(it->path());
  }
  return found;
}

void remove_install_leftovers(const std::optional<std::filesystem::path>& own_bundle) {
  if (!own_bundle) return;
  for (const std::filesystem::path& dir : work_folders_beside(*own_bundle, kInstallWorkPrefix)) {
    // A negative result skips the folder; the lock stays held through the in-use check and the
    // removal, and is closed on both paths.
    const int lock = lock_folder_now(dir);
    if (lock < 0) continue;
    if (folder_runs_a_process(dir)) {
      ::close(lock);
      continue;
    }
    std::error_code removed;
    std::filesystem::remove_all(dir, removed);
    ::close(lock);
    if (removed) log::warn("install: cannot remove the leftover {}: {}", qm::quoted(dir), os_error_text(removed));
    else log::info("install: removed the leftover {}", qm::quoted(dir));
  }
}

}  // namespace qm
