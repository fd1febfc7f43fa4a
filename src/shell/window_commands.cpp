// Commands for window and menu.
#include "shell/command_groups.hpp"
#include "shell/registry.hpp"

namespace qm {

void register_window_commands(Registry& r) { (void)r; }

}  // namespace qm
