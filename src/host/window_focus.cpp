// The focus of the window goes back to the page whenever something of the window's own took it:
// a native dialog or file chooser that closed, a menu of the menu bar that was left. Without this
// the window keeps no focused widget and a screen reader reads the bare window; the page is told,
// so that it gives its control the focus again and the reader reads that control.
#include "host/gtk_host.hpp"

namespace qm::gtk {

namespace {

// The event the page hears when the focus came back to it from the window's own widgets.
constexpr const char* kFocusReturned = "window-focus-returned";

// Whether a dialog of the window is still up (a menu item may have opened one): it keeps the focus.
bool dialog_over(GtkWidget* window) {
  GList* all = gtk_window_list_toplevels();
  bool over = false;
  for (GList* l = all; l && !over; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    over = GTK_WIDGET(w) != window && gtk_widget_get_visible(GTK_WIDGET(w)) &&
           gtk_window_get_transient_for(w) == GTK_WINDOW(window);
  }
  g_list_free(all);
  return over;
}

// Marks a menu bar already watched: the window may be measured again with the same bar.
constexpr const char* kWatched = "qm-focus-watched";

}  // namespace

void GtkHost::give_focus_to_page() {
  if (!window_ || !view_) return;
  gtk_window_present(GTK_WINDOW(window_));
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  emit(kFocusReturned, nullptr);
}

void GtkHost::watch_window_focus(GtkWidget* window) {
  // The menu bar is made with the realized window: a menu closed gives the page its focus back.
  gtk_container_forall(
      GTK_CONTAINER(window),
      +[](GtkWidget* child, gpointer self) {
        if (!GTK_IS_MENU_BAR(child) || g_object_get_data(G_OBJECT(child), kWatched)) return;
        g_object_set_data(G_OBJECT(child), kWatched, child);
        g_signal_connect_swapped(child, "deactivate", G_CALLBACK(+[](GtkHost* host) {
                                   // The menu's item runs first (a dialog it opens keeps the focus).
                                   host->run_on_ui([host] {
                                     if (host->window_ && !dialog_over(host->window_)) host->give_focus_to_page();
                                   });
                                 }),
                                 self);
      },
      this);
}

}  // namespace qm::gtk
