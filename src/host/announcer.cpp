#include "host/announcer.hpp"

namespace qm::gtk {

Announcer::~Announcer() {
  if (flush_source_) g_source_remove(flush_source_);
  for (auto& line : lines_)
    if (line) g_signal_handlers_disconnect_by_data(line, &line);
}

GtkWidget* Announcer::wrap(GtkWidget* content) {
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), content);
  for (auto& line : lines_) {
    line = gtk_label_new("");
    // Out of sight and out of the pointer's way: only a screen reader reads it.
    gtk_widget_set_opacity(line, 0.0);
    gtk_widget_set_halign(line, GTK_ALIGN_START);
    gtk_widget_set_valign(line, GTK_ALIGN_END);
    gtk_widget_set_can_focus(line, FALSE);
    gtk_widget_set_no_show_all(line, TRUE);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), line);
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), line, TRUE);
    // A notification is presented when it appears (an object's text or name change is presented
    // only for the object with the focus).
    atk_object_set_role(gtk_widget_get_accessible(line), ATK_ROLE_NOTIFICATION);
    g_signal_connect(line, "destroy", G_CALLBACK(gtk_widget_destroyed), &line);
  }
  return overlay;
}

void Announcer::detach() {
  for (auto& line : lines_) line = nullptr;
  pending_.clear();
}

void Announcer::say(const std::string& text) {
  if (text.empty()) return;
  pending_.push_back(text);
  if (flush_source_) return;
  flush_source_ = g_idle_add(
      [](gpointer self) -> gboolean {
        auto* a = static_cast<Announcer*>(self);
        a->flush_source_ = 0;
        a->flush();
        return G_SOURCE_REMOVE;
      },
      this);
}

void Announcer::flush() {
  std::string text;
  for (const auto& p : pending_) {
    if (!text.empty()) text += ' ';
    text += p;
  }
  pending_.clear();
  GtkWidget* line = lines_[next_];
  next_ = (next_ + 1) % lines_.size();
  if (!line || text.empty()) return;
  // Hidden, then shown with the new text: the reader hears each showing, the same text twice too.
  gtk_widget_hide(line);
  gtk_label_set_text(GTK_LABEL(line), text.c_str());
  atk_object_set_name(gtk_widget_get_accessible(line), text.c_str());
  gtk_widget_show(line);
}

}  // namespace qm::gtk
