// Files dragged from other applications onto the page arrive as the events "drag-enter",
// "drag-over", "drag-drop" ({paths, position}) and "drag-leave" (null). Drags inside the page
// stay with the web view.
#include "host/gtk_host.hpp"
#include "host/ui_thread.hpp"

namespace qm::gtk {

namespace {

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool offers_uri_list(GdkDragContext* context) {
  for (GList* l = gdk_drag_context_list_targets(context); l; l = l->next) {
    if (GDK_POINTER_TO_ATOM(l->data) == uri_list_atom()) return true;
  }
  return false;
}

Json drag_payload(const std::vector<std::string>& paths, int x, int y) {
  Json p = Json::object();
  p["paths"] = paths;
  p["position"] = Json{{"x", x}, {"y", y}};
  return p;
}

}  // namespace

// Drags from our own widgets, or offering no URI list, return FALSE and stay with the web view. A
// new drag context resets the state and asks for its data once; until that data arrives no event
// is sent, and on_drag_data_received sends the "drag-enter" instead.
gboolean GtkHost::on_drag_motion(GdkDragContext* context, int x, int y, guint time) {
  if (!view_ || gtk_drag_get_source_widget(context) || !offers_uri_list(context)) return FALSE;
  if (drag_.context != context) {
    drag_ = Drag{};
    drag_.context = context;
    gtk_drag_get_data(GTK_WIDGET(view_), context, uri_list_atom(), time);
  }
  drag_.x = x;
  drag_.y = y;
  if (drag_.have_data) {
    emit(drag_.entered ? "drag-over" : "drag-enter", drag_payload(drag_.paths, x, y));
    drag_.entered = true;
  }
  // Each motion answers with a copy, so the source never moves or deletes its files.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

// With the data already here the drop is reported and finished at once. Otherwise the data is
// requested again and on_drag_data_received completes the drop at the stored x and y.
gboolean GtkHost::on_drag_drop(GdkDragContext* context, int x, int y, guint time) {
  if (!view_ || context != drag_.context) return FALSE;
  drag_.dropping = true;
  drag_.x = x;
  drag_.y = y;
  if (drag_.have_data) {
    emit("drag-drop", drag_payload(drag_.paths, x, y));
    gtk_drag_finish(context, TRUE, FALSE, time);
    drag_ = Drag{};
  } else {
    gtk_drag_get_data(GTK_WIDGET(view_), context, uri_list_atom(), time);
  }
  return TRUE;
}

// GTK sends a leave just before a drop, so the leave is judged on idle. By then a drop has set
// dropping and nothing is sent. "drag-leave" goes out only if "drag-enter" did.
bool GtkHost::on_drag_leave(GdkDragContext* context, guint) {
  if (context != drag_.context) return false;
  // A drop is preceded by a leave; wait to see whether one follows.
  idle_call([this, context] {
    if (drag_.context != context || drag_.dropping) return;
    if (drag_.entered) emit("drag-leave", nullptr);
    drag_ = Drag{};
  });
  return true;
}

// URIs that g_filename_from_uri cannot turn into a local path are skipped. No URIs at all still
// counts as data, with an empty path list.
bool GtkHost::on_drag_data_received(GdkDragContext* context, int, int, GtkSelectionData* data, guint, guint time) {
  if (context != drag_.context) return false;
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u) {
      if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  drag_.paths = std::move(paths);
  drag_.have_data = true;
  if (drag_.dropping) {
    emit("drag-drop", drag_payload(drag_.paths, drag_.x, drag_.y));
    gtk_drag_finish(context, TRUE, FALSE, time);
    drag_ = Drag{};
  } else if (!drag_.entered) {
    emit("drag-enter", drag_payload(drag_.paths, drag_.x, drag_.y));
    drag_.entered = true;
  }
  return true;
}

}  // namespace qm::gtk
