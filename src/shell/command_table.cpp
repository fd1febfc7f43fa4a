/*
 * Registers the commands whose bodies live in the registry itself, then each subsystem's group in
 * a fixed order.
 */
#include "platform/build_settings.hpp"
#include "shell/command_groups.hpp"
#include "shell/registry.hpp"
#include "storage/config.hpp"

namespace qm {

namespace {

// The commands whose bodies belong to the registry itself.
void register_registry_bodies(Registry& r) {
  r.add("app_version", [](CommandContext&, const Args&) -> Json { return built_version(); });

  r.add("dev_tracing_enabled", [](CommandContext&, const Args&) -> Json {
    // Answers true only when the config is an object whose dev_tracing member is a boolean true;
    // any other shape or type answers false.
    Json config = get_config();
    if (config.is_object()) {
      auto it = config.find("dev_tracing");
      if (it != config.end() && it->is_boolean()) return it->get<bool>();
    }
    return false;
  });

  r.add("set_config", [](CommandContext&, const Args& a) -> Json {
    // Replaces the whole configuration, unlike update_config, which applies a patch.
    take(replace_config(a.value("config", kConfigPathKeys)));
    return nullptr;
  });

  r.add("run_pipeline_step", [](CommandContext&, const Args& a) -> Json {
    // The three arguments are read only for their parsing, and the values are dropped; the reply
    // is always an object whose error member is null.
    a.string("step");
    a.paths("inputs");
    a.string("mode");
    return Json{{"error", nullptr}};
  });
}

}  // namespace

void register_all_commands(Registry& registry) {
  // The registry's own bodies come first, then the groups in the order of command_groups.hpp.
  register_registry_bodies(registry);
  register_config_commands(registry);
  register_run_commands(registry);
  register_result_commands(registry);
  register_vault_commands(registry);
  register_window_commands(registry);
  register_chat_commands(registry);
  register_trust_commands(registry);
  register_update_commands(registry);
}

}  // namespace qm
