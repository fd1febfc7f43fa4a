// Configuration, settings and tracing commands.
#include "shell/command_groups.hpp"
#include "shell/registry.hpp"
#include "storage/config.hpp"
#include "storage/launch_trace.hpp"
#include "storage/settings.hpp"

namespace qm {

void register_config_commands(Registry& r) {
  r.add("get_config", [](CommandContext&, const Args&) -> Json { return take(load_config()); });
  // Applies a patch, unlike set_config, which replaces the whole configuration.
  r.add("update_config", [](CommandContext&, const Args& a) -> Json {
    take(update_config(a.value("patch", kConfigPathKeys)));
    return nullptr;
  });
  r.add("reset_quillmere", [](CommandContext&, const Args&) -> Json {
    take(reset_quillmere());
    return nullptr;
  });
  r.add("needs_wizard", [](CommandContext&, const Args&) -> Json { return take(needs_wizard()); });
  // get_settings is returned directly, without going through take.
  r.add("get_settings", [](CommandContext&, const Args&) -> Json { return get_settings(); });
  r.add("save_settings", [](CommandContext&, const Args& a) -> Json {
    // tinfoilKey is optional, so the call is accepted without it.
    take(save_settings(a.optional_string("tinfoilKey")));
    return nullptr;
  });
  r.add("record_dev_trace", [](CommandContext&, const Args& a) -> Json {
    // The line is read as text and the reply is null.
    record_dev_trace(a.text("line"));
    return nullptr;
  });
}

}  // namespace qm
