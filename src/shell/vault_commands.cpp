// Commands for vault writing, export and openers.
#include "shell/command_groups.hpp"
#include "shell/registry.hpp"

namespace qm {

void register_vault_commands(Registry& r) { (void)r; }

}  // namespace qm
