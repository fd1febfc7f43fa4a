#include "host/view_accessible.hpp"

namespace qm::gtk {

namespace {

using RefStateSet = AtkStateSet* (*)(AtkObject*);
// The accessible class's own reading of its states (one class for every view of the process).
RefStateSet g_own_states = nullptr;
// The view an accessible speaks for (the web view's accessible is not the toolkit's own kind).
constexpr const char* kViewKey = "qm-view";

AtkStateSet* widget_states(AtkObject* accessible) {
  AtkStateSet* set = g_own_states ? g_own_states(accessible) : atk_state_set_new();
  auto* widget = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(accessible), kViewKey));
  // A view that is gone says so through its own states (defunct).
  if (!widget || atk_state_set_contains_state(set, ATK_STATE_DEFUNCT)) return set;
  if (gtk_widget_is_sensitive(widget)) {
    atk_state_set_add_state(set, ATK_STATE_ENABLED);
    atk_state_set_add_state(set, ATK_STATE_SENSITIVE);
  }
  if (gtk_widget_get_can_focus(widget)) atk_state_set_add_state(set, ATK_STATE_FOCUSABLE);
  if (gtk_widget_has_focus(widget)) atk_state_set_add_state(set, ATK_STATE_FOCUSED);
  if (gtk_widget_get_visible(widget)) {
    atk_state_set_add_state(set, ATK_STATE_VISIBLE);
    if (gtk_widget_get_mapped(widget)) atk_state_set_add_state(set, ATK_STATE_SHOWING);
  }
  return set;
}

}  // namespace

void give_view_widget_states(WebKitWebView* view) {
  if (!view) return;
  AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(view));
  if (!accessible) return;
  g_object_set_data(G_OBJECT(accessible), kViewKey, view);
  g_signal_connect(view, "destroy",
                   G_CALLBACK(+[](GtkWidget*, gpointer acc) { g_object_set_data(G_OBJECT(acc), kViewKey, nullptr); }),
                   accessible);
  auto* klass = ATK_OBJECT_GET_CLASS(accessible);
  if (klass->ref_state_set == widget_states) return;
  g_own_states = klass->ref_state_set;
  klass->ref_state_set = widget_states;
}

}  // namespace qm::gtk
