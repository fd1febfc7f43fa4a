#pragma once
// What this build was configured with: the version label, the build tree's resource folder and
// the release settings (the built-in service key, the update endpoint and its key). Only
// build_settings.cpp sees the generated build_config.hpp, so builds that differ in these settings
// alone (the window build and a release cut, two release cuts) compile every other source alike.

namespace qm {

// The version the program reports and the updater compares ("X.Y.Z" or "X.Y.Z-rc.N").
const char* built_version();
// The build tree's resource folder for programs outside the bundle; empty in a release bundle.
const char* built_resources_dir();
// The built-in key of the confidential-inference service; empty unless a release was given one.
const char* built_tinfoil_key();
// The address of the stable release manifest and the key update archives are verified against;
// empty in a build that cannot check for updates.
const char* built_update_endpoint();
const char* built_update_pubkey();

}  // namespace qm
