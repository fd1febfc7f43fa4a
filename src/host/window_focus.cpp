// The focus of the window goes back to the page whenever something of the window's own took it:
// a native dialog or file chooser that closed, a menu of the menu bar that was left. The web view
// takes the keyboard focus again; the toolkit then tells a screen reader of the view itself (a
// container with nothing to read) once the main loop is idle. Only after that notice is the page
// told, so that it gives its control the focus again and the reader reads that control last.
#include "host/gtk_host.hpp"
#include "host/ui_thread.hpp"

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

// Tells the page once the main loop is idle: after the toolkit's own notice of the focus to a
// screen reader, queued at that priority when the focus moved.
void after_focus_notice(GtkHost* host) {
  idle_call([host] { host->pay_focus_owed(); }, G_PRIORITY_DEFAULT_IDLE);
}

// Marks a menu bar already watched: the window may be measured again with the same bar.
constexpr const char* kWatched = "qm-focus-watched";

}  // namespace

void GtkHost::give_focus_to_page() {
  if (!window_ || !view_) return;
  focus_owed_ = true;
  const bool had = gtk_widget_has_focus(GTK_WIDGET(view_));
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  // With the focus already, no focus event comes.
  if (had && gtk_window_is_active(GTK_WINDOW(window_))) {
    after_focus_notice(this);
    return;
  }
  // The window a dialog closed over is activated again by the desktop (or by the display server
  // itself), and the view's focus event pays what is owed. Presenting the window at once as well
  // would activate it a second time, and the reader would say the window again. A window still
  // not active after a while is presented, and the page told without waiting any longer.
  if (focus_owed_timer_) g_source_remove(focus_owed_timer_);
  focus_owed_timer_ = g_timeout_add(
      kFocusOwedMs,
      +[](gpointer self) -> gboolean {
        auto* host = static_cast<GtkHost*>(self);
        host->focus_owed_timer_ = 0;
        if (host->window_ && !gtk_window_is_active(GTK_WINDOW(host->window_))) {
          gtk_window_present(GTK_WINDOW(host->window_));
        }
        host->pay_focus_owed();
        return G_SOURCE_REMOVE;
      },
      this);
}

// Tab belongs to the page while the view has the focus: the page wraps it at both ends and keeps it
// in its dialogs. The web view sometimes hands a key to the window without asking the page: the
// first one after an item of the menu bar was chosen by keyboard (the view saw the menu's Alt or
// F10 pressed, never released). The window would then move its focus off the view and back, and
// the key would be lost. Such a key is given to the view again, once; a key the page itself
// leaves unhandled comes back with the same time and goes on to the window.
void GtkHost::keep_tab_in_page(GtkWindow* window) {
  if (!view_ || gtk_window_get_focus(window) != GTK_WIDGET(view_)) return;
  GdkEvent* event = gtk_get_current_event();
  if (!event) return;
  // Once per key: a key the page itself leaves unhandled goes on to the window.
  if (event->type == GDK_KEY_PRESS && event->key.time != tab_given_to_page_) {
    tab_given_to_page_ = event->key.time;
    g_signal_stop_emission_by_name(window, "move-focus");
    GdkEvent* again = gdk_event_copy(event);
    idle_call([this, again] {
      // Straight to the view: the key is not announced to a screen reader a second time.
      if (view_) gtk_widget_event(GTK_WIDGET(view_), again);
      gdk_event_free(again);
    });
  }
  gdk_event_free(event);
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
    g_signal_connect(window, "move-focus",
                     G_CALLBACK(+[](GtkWindow* w, GtkDirectionType, GtkHost* host) { host->keep_tab_in_page(w); }),
                     this);
    g_signal_connect_after(view_, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, GtkHost* host) -> gboolean {
                             // After the toolkit has told the screen reader of the view's focus.
                             if (host->focus_owed_) after_focus_notice(host);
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
