/*
 * Returns the values generated into build_config.hpp when the build was configured, each as a
 * string constant that lasts for the whole program.
 */
#include "platform/build_settings.hpp"

#include "build_config.hpp"

namespace qm {

const char* built_version() { return QUILLMERE_VERSION; }

const char* built_resources_dir() { return QUILLMERE_BUILD_RESOURCES_DIR; }

const char* built_tinfoil_key() { return QUILLMERE_BUILTIN_KEY_SETTING; }

const char* built_update_endpoint() { return QUILLMERE_UPDATE_ENDPOINT_SETTING; }

const char* built_update_pubkey() { return QUILLMERE_UPDATE_PUBKEY_SETTING; }

}  // namespace qm
