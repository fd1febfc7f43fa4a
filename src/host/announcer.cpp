#include "host/announcer.hpp"

namespace qm::gtk {

Announcer::~Announcer() {
  if (flush_source_) g_source_remove(flush_source_);
  for (auto& line : lines_) {
    if (line.hide_source) g_source_remove(line.hide_source);
    if (line.label) g_signal_handlers_disconnect_by_data(line.label, &line.label);
  }
}

GtkWidget* Announcer::wrap(GtkWidget* content) {
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), content);
  for (auto& line : lines_) {
    line.label = gtk_label_new("");
    // Out of sight and out of the pointer's way: only a screen reader reads it.
    gtk_widget_set_opacity(line.label, 0.0);
    gtk_widget_set_halign(line.label, GTK_ALIGN_START);
    gtk_widget_set_valign(line.label, GTK_ALIGN_END);
    gtk_widget_set_can_focus(line.label, FALSE);
    gtk_widget_set_no_show_all(line.label, TRUE);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), line.label);
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), line.label, TRUE);
    // A notification is presented when it appears (an object's text or name change is presented
    // only for the object with the focus).
    atk_object_set_role(gtk_widget_get_accessible(line.label), ATK_ROLE_NOTIFICATION);
    g_signal_connect(line.label, "destroy", G_CALLBACK(gtk_widget_destroyed), &line.label);
  }
  return overlay;
}

void Announcer::detach() {
  for (auto& line : lines_) {
    if (line.hide_source) g_source_remove(line.hide_source);
    line = Line{};
  }
  pending_.clear();
  pending_alerts_ = 0;
}

void Announcer::say(const std::string& text, bool alert) {
  if (text.empty()) return;
  if (alert) pending_.insert(pending_.begin() + static_cast<std::ptrdiff_t>(pending_alerts_++), text);
  else pending_.push_back(text);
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

void Announcer::hide(Line& line) {
  if (line.hide_source) g_source_remove(line.hide_source);
  line.hide_source = 0;
  if (!line.label) return;
  gtk_widget_hide(line.label);
  gtk_label_set_text(GTK_LABEL(line.label), "");
  atk_object_set_name(gtk_widget_get_accessible(line.label), "");
}

void Announcer::flush() {
  std::string text;
  for (const auto& p : pending_) {
    if (!text.empty()) text += ' ';
    text += p;
  }
  pending_.clear();
  pending_alerts_ = 0;
  if (text.empty()) return;
  Line& line = lines_[next_];
  next_ = (next_ + 1) % lines_.size();
  // The messages before are replaced: their lines are no longer shown, the new one is the only
  // one. Their texts stay on the hidden labels until their time is up (or the label is taken
  // again): a reader still behind reads a label's text when it comes to its showing, and would
  // find it empty.
  for (auto& other : lines_) {
    if (&other != &line && other.label) gtk_widget_hide(other.label);
  }
  hide(line);
  if (!line.label) return;
  gtk_label_set_text(GTK_LABEL(line.label), text.c_str());
  atk_object_set_name(gtk_widget_get_accessible(line.label), text.c_str());
  gtk_widget_show(line.label);
  line.hide_source = g_timeout_add(
      kShownMs,
      [](gpointer data) -> gboolean {
        auto* l = static_cast<Line*>(data);
        l->hide_source = 0;
        hide(*l);
        return G_SOURCE_REMOVE;
      },
      &line);
}

}  // namespace qm::gtk
