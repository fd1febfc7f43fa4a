// Commands for window and menu.
#include "platform/log.hpp"
#include "shell/command_groups.hpp"
#include "shell/registry.hpp"

namespace qm {

void register_window_commands(Registry& r) {
  r.add("reset_window_size", [](CommandContext& c, const Args&) -> Json {
    take(c.host.reset_window_size());
    log::info("reset_window_size: set to 1440x900");
    return nullptr;
  });
  r.add("set_export_menu_enabled", [](CommandContext& c, const Args& a) -> Json {
    c.host.set_export_menu_enabled(a.boolean("enabled"));
    return nullptr;
  });
  // A message for a screen reader: a status change, a save, a finished answer; with `alert`, an
  // error.
  r.add("announce", [](CommandContext& c, const Args& a) -> Json {
    c.host.announce(a.text("text"), a.optional_boolean("alert").value_or(false) ? Host::Announcement::Alert
                                                                                : Host::Announcement::Status);
    return nullptr;
  });
}

}  // namespace qm
