// Commands for stage readers, statistics and the response cache.
#include "shell/command_groups.hpp"
#include "shell/registry.hpp"

namespace qm {

void register_result_commands(Registry& r) { (void)r; }

}  // namespace qm
