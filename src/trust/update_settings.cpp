#include "trust/update_settings.hpp"

#include "build_config.hpp"
#include "platform/environment.hpp"

namespace qm {

UpdaterSettings configured_updater_settings() {
  UpdaterSettings s;
  s.dialog = false;
  std::string endpoint = env_text("QUILLMERE_UPDATE_ENDPOINT").value_or(QUILLMERE_UPDATE_ENDPOINT_SETTING);
  if (!endpoint.empty()) s.endpoints.push_back(endpoint);
  s.pubkey = env_text("QUILLMERE_UPDATE_PUBKEY").value_or(QUILLMERE_UPDATE_PUBKEY_SETTING);
  return s;
}

}  // namespace qm
