// The size and place of the window "main": its minimum on the screen it is on, the size it opens
// at, and what of its geometry is kept for the next launch. The decisions themselves are in
// shell/window_sizing; this file asks the display.
#include <algorithm>

#include "host/gtk_host.hpp"
#include "platform/log.hpp"

namespace qm::gtk {

namespace {

// The part of the monitor the window is on (or opens on) that panels and docks leave free; empty
// when there is no monitor to ask.
WindowSize monitor_work_area(GtkWidget* window) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkMonitor* monitor = nullptr;
  if (GdkWindow* gdk = gtk_widget_get_window(window)) monitor = gdk_display_get_monitor_at_window(display, gdk);
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return {};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return {area.width, area.height};
}

// The height of a title bar in the current theme: what a frame adds above a window when the
// window cannot measure its frame itself.
int title_bar_height() {
  static const int height = [] {
    GtkWidget* bar = gtk_header_bar_new();
    g_object_ref_sink(bar);
    gtk_header_bar_set_title(GTK_HEADER_BAR(bar), "Quillmere");
    gtk_style_context_add_class(gtk_widget_get_style_context(bar), "titlebar");
    int minimum = 0;
    gtk_widget_get_preferred_height(bar, &minimum, nullptr);
    gtk_widget_destroy(bar);
    g_object_unref(bar);
    return minimum;
  }();
  return height;
}

// What a frame (a title bar, drawn by the window manager, the compositor or the window itself)
// adds above the window: a title bar of the theme's height. It is not measured: a Wayland client
// cannot see a frame the compositor draws, and without a window manager the display's answer is
// unusable; a guess that is a little high only makes the minimum a little smaller.
WindowSize frame_size() { return {0, title_bar_height()}; }

// The room the window itself may take on its monitor: the work area less the window's frame;
// empty when there is no monitor to ask.
WindowSize space_for_window(GtkWidget* window) {
  const WindowSize area = monitor_work_area(window);
  if (area.width <= 0 || area.height <= 0) return {};
  const WindowSize frame = frame_size();
  return {std::max(area.width - frame.width, 1), std::max(area.height - frame.height, 1)};
}

bool in_normal_state(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  const int not_normal = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED |
                         GDK_WINDOW_STATE_TOP_TILED | GDK_WINDOW_STATE_RIGHT_TILED | GDK_WINDOW_STATE_BOTTOM_TILED |
                         GDK_WINDOW_STATE_LEFT_TILED;
  return !(state & not_normal) && !gtk_window_is_maximized(GTK_WINDOW(window));
}

}  // namespace

// The height of the menu bar the application window shows above its content (none when the
// desktop shell shows the menu itself). The window makes its menu bar when it is realized.
int measure_menu_bar_height(GtkWidget* window) {
  gtk_widget_realize(window);
  int height = 0;
  gtk_container_forall(
      GTK_CONTAINER(window),
      +[](GtkWidget* child, gpointer out) {
        if (!GTK_IS_MENU_BAR(child) || !gtk_widget_get_visible(child)) return;
        int minimum = 0;
        gtk_widget_get_preferred_height(child, &minimum, nullptr);
        *static_cast<int*>(out) = minimum;
      },
      &height);
  return height;
}

bool GtkHost::display_gives_position() const {
  // Asked by type name: the X11 backend's header brings Xlib's macros (Status, None) along.
  GdkDisplay* display = window_ ? gtk_widget_get_display(window_) : gdk_display_get_default();
  const GType x11 = g_type_from_name("GdkX11Display");
  return display && x11 && G_TYPE_CHECK_INSTANCE_TYPE(display, x11);
}

void GtkHost::set_minimum_size() {
  if (!window_ || !context_ || context_->windows.empty()) return;
  const WindowConfig& c = context_->windows.front();
  const WindowSize space = space_for_window(window_);
  const WindowSize minimum = minimum_window_size({c.min_width, c.min_height}, space);
  if (minimum == minimum_window_) return;
  minimum_window_ = minimum;
  GdkGeometry hints{};
  // The minimum holds the menu bar, so that the smallest window fits a screen of that size.
  hints.min_width = minimum.width;
  hints.min_height = minimum.height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (minimum != WindowSize{c.min_width, c.min_height}) {
    log::info("window main: the screen holds {}x{} at most: minimum size {}x{}", space.width, space.height,
              minimum.width, minimum.height);
  }
}

WindowSize GtkHost::smallest_page() const { return minimum_page_size(minimum_window_, menu_bar_height_); }

WindowSize GtkHost::open_page_size() {
  const WindowSize page = fit_page_to_work_area(wanted_page_size_, smallest_page(), menu_bar_height_,
                                                window_ ? space_for_window(window_) : WindowSize{});
  normal_size_ = NormalPageSize(wanted_page_size_, page);
  return page;
}

void GtkHost::fit_new_window_to_menu_bar() {
  if (!window_) return;
  const int height = measure_menu_bar_height(window_);
  watch_window_focus(window_);
  if (height == menu_bar_height_) return;
  menu_bar_height_ = height;
  set_minimum_size();
  GtkWindow* w = GTK_WINDOW(window_);
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (gtk_window_is_maximized(w) || (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN))) return;
  // The window's own size is not known before the display answers its first configure request,
  // so the page gets the size the window was made for, as far as the screen holds it with the
  // menu bar.
  const WindowSize page = open_page_size();
  resize_page_area(page.width, page.height);
}

void GtkHost::resize_page_area(int width, int height) {
  if (window_) gtk_window_resize(GTK_WINDOW(window_), width, height + menu_bar_height_);
}

void GtkHost::on_window_configured() {
  if (!window_) return;
  // The window may have moved to another screen, or the screen changed its size.
  set_minimum_size();
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  normal_size_.observe({width, height - menu_bar_height_}, in_normal_state(window_));
}

void GtkHost::save_window_geometry() {
  if (!window_ || !context_ || context_->windows.empty()) return;
  const std::string& label = context_->windows.front().label;
  GtkWindow* w = GTK_WINDOW(window_);
  // Without a window manager no configure event comes for the first size: read it now.
  on_window_configured();
  WindowNow now;
  now.normal_page = normal_size_.size();
  now.normal = in_normal_state(window_);
  if (display_gives_position()) {
    int x = 0, y = 0;
    gtk_window_get_position(w, &x, &y);
    now.position = std::pair{x, y};
  }
  now.maximized = gtk_window_is_maximized(w);
  GdkWindow* gdk = gtk_widget_get_window(window_);
  now.fullscreen = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
  now.visible = gtk_widget_get_visible(window_);
  now.decorated = gtk_window_get_decorated(w);
  const WindowGeometry g = geometry_to_save(now, load_window_geometry(window_state_file(), label, 1, 1));
  if (auto saved = qm::save_window_geometry(window_state_file(), label, g); !saved) {
    log::warn("window state: {}", saved.error());
  }
}

}  // namespace qm::gtk
