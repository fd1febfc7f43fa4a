#include "shell/lifecycle.hpp"

#include <atomic>
#include <system_error>

#include "storage/app_paths.hpp"
#include "storage/config.hpp"
#include "storage/settings.hpp"
#include "runs/startup_repair.hpp"

namespace qm {

void run_backend_setup() {
  std::error_code ec;
  std::filesystem::create_directories(vault_root(), ec);
  std::filesystem::create_directories(state_root(), ec);
  migrate_subject_to_config();
  migrate_legacy_modes();
  cleanup_orphaned_runs(true);
}

void run_exit_cleanup(AppState& state) {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  cleanup_active_runs_on_exit(state);
}

}  // namespace qm
