#pragma once
// Where the tests find what they run, as the build folder was configured: the source tree, the
// headless driver and the bundle's resources. Defined in a source the build generates
// (generated/test_paths.cpp), compiled alone: the paths name the clone's folder, and no other
// object of the tests then differs between two clones of the same sources.

namespace qm::testing {

const char* source_dir();
const char* headless_bin();
const char* test_resources_dir();

}  // namespace qm::testing
