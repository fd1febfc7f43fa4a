#pragma once
// What the window says to a screen reader without moving the focus: a status line of the window
// (a label the reader treats as a notification) that is shown with each message. The web view's
// own live regions send the reader nothing on this desktop, so the page hands its messages here
// as well.
#include <gtk/gtk.h>

#include <array>
#include <string>
#include <vector>

namespace qm::gtk {

class Announcer {
 public:
  Announcer() = default;
  Announcer(const Announcer&) = delete;
  Announcer& operator=(const Announcer&) = delete;
  ~Announcer();

  // Wraps the window's content in a layer that carries the status lines; the widget to put in the
  // window in its place.
  GtkWidget* wrap(GtkWidget* content);
  // Forgets the widgets of a window that is gone.
  void detach();
  // Says text (UI thread). Messages given in one turn of the main loop are said together, alerts
  // first.
  void say(const std::string& text, bool alert = false);

  // A line is hidden once the next message replaces it, and at the latest this long after it was
  // shown; its text leaves the window's tree then. A screen reader does not tell the window when
  // it has finished speaking (nothing in the accessibility interfaces carries that), so a line
  // nothing replaces stays for this upper bound: long enough for a reader busy with the focus.
  static constexpr guint kShownMs = 10000;

 private:
  struct Line {
    GtkWidget* label = nullptr;
    guint hide_source = 0;
  };
  void flush();
  static void hide(Line& line);

  // Lines taken in turn: each message is shown by a label that was hidden, so that the reader hears
  // each showing, the same text twice too.
  std::array<Line, 3> lines_{};
  size_t next_ = 0;
  std::vector<std::string> pending_;
  size_t pending_alerts_ = 0;  // the first of pending_ that are alerts
  guint flush_source_ = 0;
};

}  // namespace qm::gtk
