#pragma once
// How every child of the bundled Python starts: the interpreter running one module, in the
// Python root, with the state's logs root, the vault root and the agent name in its environment,
// making its files for the user alone.
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "platform/result.hpp"

namespace qm {

// "<python> <args...>" in the Python root, with nothing added to the environment, making its
// files for the user alone (SpawnSpec::private_files); the
// broken-installation text when the interpreter or its folder is missing.
Result<SpawnSpec> python_spec(const std::vector<std::string>& args);
// "<python> -m <module> <args...>" with QUILLMERE_LOGS_ROOT, QUILLMERE_VAULT_ROOT and
// QUILLMERE_AGENT set; the caller chooses the streams and adds its own variables. The
// broken-installation text when the interpreter or its folder is missing.
Result<SpawnSpec> python_module_spec(std::string_view module, const std::vector<std::string>& args = {});

}  // namespace qm
