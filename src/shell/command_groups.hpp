#pragma once
// Each subsystem registers its own commands; register_all_commands calls them in turn.
namespace qm {

class Registry;

void register_config_commands(Registry& registry);  // configuration, settings, tracing
void register_run_commands(Registry& registry);     // runs, staging, engine control
void register_result_commands(Registry& registry);  // stage readers, statistics, response cache
void register_vault_commands(Registry& registry);   // vault writing, export, openers
void register_window_commands(Registry& registry);  // window and menu
void register_chat_commands(Registry& registry);    // chat sidecar, conversations, chat runs
void register_trust_commands(Registry& registry);   // verification and local model
void register_update_commands(Registry& registry);  // self-update

}  // namespace qm
