#pragma once
// Reaching the GLib main loop (the UI thread) from any thread.
#include <glib.h>

#include <functional>
#include <utility>

namespace qm::gtk {

// Runs fn on the main loop later; never inline, even when called from the main thread or
// before the loop runs.
inline void idle_call(std::function<void()> fn, int priority = G_PRIORITY_DEFAULT) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      priority,
      [](gpointer d) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(d))();
        } catch (...) {
          // Exceptions never cross into GLib.
        }
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

}  // namespace qm::gtk
