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

void remove_install_leftovers(const std::optional<std::filesystem::path>& own_bundle) {
  if (!own_bundle) return;
  const std::string_view prefix = kInstallWorkPrefix;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(own_bundle->parent_path(), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::filesystem::path dir = it->path();
    const std::string name = dir.filename().native();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) continue;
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
