// The focus of the window goes back to the page whenever something of the window's own took it:
// a native dialog or file chooser that closed, a menu of the menu bar that was left. The web view
// takes the keyboard focus again; once it has it (the toolkit then tells a screen reader of the
// view itself, a bare container), the page is told, so that it gives its control the focus again
// and the reader reads that control last.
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
  focus_owed_ = true;
  gtk_window_present(GTK_WINDOW(window_));
  const bool had = gtk_widget_has_focus(GTK_WIDGET(view_));
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  // With the focus already, no focus event comes; without, one that never comes is not waited for.
  if (had) {
    run_on_ui([this] { pay_focus_owed(); });
    return;
  }
  if (focus_owed_timer_) g_source_remove(focus_owed_timer_);
  focus_owed_timer_ = g_timeout_add(
      kFocusOwedMs,
      +[](gpointer self) -> gboolean {
        auto* host = static_cast<GtkHost*>(self);
        host->focus_owed_timer_ = 0;
        host->pay_focus_owed();
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkHost::pay_focus_owed() {
  if (!focus_owed_) return;
  focus_owed_ = false;
  if (focus_owed_timer_) g_source_remove(focus_owed_timer_);
  focus_owed_timer_ = 0;
  emit(kFocusReturned, nullptr);
}

void GtkHost::watch_window_focus(GtkWidget* window) {
  if (view_ && !g_object_get_data(G_OBJECT(view_), kWatched)) {
    g_object_set_data(G_OBJECT(view_), kWatched, view_);
    g_signal_connect_after(view_, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, GtkHost* host) -> gboolean {
                             // After the toolkit has told the screen reader of the view's focus.
                             if (host->focus_owed_) host->run_on_ui([host] { host->pay_focus_owed(); });
                             return FALSE;
                           }),
                           this);
  }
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
