#pragma once
// The updater's settings: the release manifest address and the minisign public key fixed when
// the program is built (QUILLMERE_UPDATE_ENDPOINT, QUILLMERE_UPDATE_PUBKEY). The environment
// variables of the same names replace them, so that tests can point the updater at a release
// server of their own.
#include <string>
#include <vector>

namespace qm {

struct UpdaterSettings {
  bool dialog = false;
  std::vector<std::string> endpoints;  // the stable manifest "latest.json"; empty when not set
  std::string pubkey;
};

UpdaterSettings configured_updater_settings();

}  // namespace qm
