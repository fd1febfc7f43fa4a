// Commands for runs, staging and engine control.
#include "shell/command_groups.hpp"
#include "shell/registry.hpp"

namespace qm {

void register_run_commands(Registry& r) { (void)r; }

}  // namespace qm
