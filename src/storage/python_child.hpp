#pragma once
// How every child of the bundled Python starts: the interpreter running one module, in the
// Python root, with the state folder, its logs root, the vault root and the agent name in its
// environment, making its files for the user alone.
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "platform/result.hpp"

namespace qm {

// The variable that hands every Python child the state folder.
inline constexpr const char* kStateRootVariable = "QUILLMERE_STATE_ROOT";

// "<python> -s -E <args...>" (isolated from the user site folder and the PYTHON* variables) in the
// Python root, with the state folder (QUILLMERE_STATE_ROOT) and the
// vault root (QUILLMERE_VAULT_ROOT) in its environment, making its files for the user alone
// (SpawnSpec::private_files); the callers add their own variables to env_set. The
// broken-installation text when the interpreter or its folder is missing.
Result<SpawnSpec> python_spec(const std::vector<std::string>& args);
// "<python> -s -E -m <module> <args...>" with QUILLMERE_LOGS_ROOT and QUILLMERE_AGENT set too; the caller chooses the
// streams and adds its own variables. The broken-installation text when the interpreter or its folder is missing.
Result<SpawnSpec> python_module_spec(std::string_view module, const std::vector<std::string>& args = {});

}  // namespace qm
