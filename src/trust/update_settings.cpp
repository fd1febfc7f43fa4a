/*
 * Builds the updater's settings from build-time values, each replaced by its environment variable
 * when set; an endpoint that ends up empty leaves the list empty.
 */
#include "trust/update_settings.hpp"

#include "platform/build_settings.hpp"
#include "platform/environment.hpp"

namespace qm {

UpdaterSettings configured_updater_settings() {
  UpdaterSettings s;
  s.dialog = false;
  std::string endpoint = env_text("QUILLMERE_UPDATE_ENDPOINT").value_or(built_update_endpoint());
  if (!endpoint.empty()) s.endpoints.push_back(endpoint);
  s.pubkey = env_text("QUILLMERE_UPDATE_PUBKEY").value_or(built_update_pubkey());
  return s;
}

}  // namespace qm
