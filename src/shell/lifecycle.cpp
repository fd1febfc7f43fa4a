#include "shell/lifecycle.hpp"

#include <atomic>
#include <system_error>

#include "storage/app_paths.hpp"
#include "storage/config.hpp"
#include "storage/settings.hpp"
#include "storage/startup_repair.hpp"
#include "trust/attestation.hpp"

namespace qm {

void run_backend_setup(Host& host, AppState& state) {
  std::error_code ec;
  std::filesystem::create_directories(vault_root(), ec);
  std::filesystem::create_directories(state_root(), ec);
  migrate_subject_to_config();
  migrate_legacy_modes();
  cleanup_orphaned_runs(&host);
  start_hourly_reattestation([&host](const std::string& event, const Json& payload) { host.emit(event, payload); });
  (void)state;
}

void run_exit_cleanup(Host& host, AppState& state) {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  stop_hourly_reattestation();
  cleanup_active_runs_on_exit(host, state);
}

}  // namespace qm
