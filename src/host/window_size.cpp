// The size and place of the window "main": its minimum on the screen it is on, the size it opens
// at, and what of its geometry is kept for the next launch. The decisions themselves are in
// shell/window_sizing; this file asks the display.
#include <algorithm>
#include <cstring>
#include <optional>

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

// The height of a title bar in the current theme: what a frame adds above a window until the
// window can measure its frame. The bar is measured as it is shown, its title included: hidden,
// its parts measure nothing.
int title_bar_height() {
  static const int height = [] {
    GtkWidget* bar = gtk_header_bar_new();
    g_object_ref_sink(bar);
    gtk_header_bar_set_title(GTK_HEADER_BAR(bar), "Quillmere");
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    gtk_style_context_add_class(gtk_widget_get_style_context(bar), "titlebar");
    gtk_widget_show_all(bar);
    int minimum = 0, natural = 0;
    gtk_widget_get_preferred_height(bar, &minimum, &natural);
    gtk_widget_destroy(bar);
    g_object_unref(bar);
    return std::max(minimum, natural);
  }();
  return height;
}

// Whether a window manager runs on this display: it names itself on the root window
// (_NET_SUPPORTING_WM_CHECK). Only an X display is asked.
bool window_manager_runs(GdkDisplay* display) {
  GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
  GdkAtom type = GDK_NONE;
  int format = 0, length = 0;
  guchar* data = nullptr;
  const gboolean found = gdk_property_get(root, gdk_atom_intern_static_string("_NET_SUPPORTING_WM_CHECK"), GDK_NONE, 0,
                                          1, FALSE, &type, &format, &length, &data);
  g_free(data);
  return found && length > 0;
}

// What the window manager's frame adds to the window in each direction, as it tells it on the
// window (_NET_FRAME_EXTENTS: left, right, top, bottom); none before it framed the window. The
// property is read rather than the frame's rectangle, which lags behind the window while it is
// being resized.
std::optional<WindowSize> frame_extents(GdkWindow* gdk) {
  if (!gdk) return std::nullopt;
  GdkAtom type = GDK_NONE;
  int format = 0, length = 0;
  guchar* data = nullptr;
  const gboolean found =
      gdk_property_get(gdk, gdk_atom_intern_static_string("_NET_FRAME_EXTENTS"),
                       gdk_atom_intern_static_string("CARDINAL"), 0, 16, FALSE, &type, &format, &length, &data);
  std::optional<WindowSize> frame;
  // Asked for 16 bytes (four 32-bit items), which come as longs.
  if (found && format == 32 && data && length >= static_cast<int>(4 * sizeof(long))) {
    long edges[4];
    std::memcpy(edges, data, sizeof edges);
    const int scale = std::max(gdk_window_get_scale_factor(gdk), 1);
    frame =
        WindowSize{static_cast<int>((edges[0] + edges[1]) / scale), static_cast<int>((edges[2] + edges[3]) / scale)};
    if (frame->height <= 0) frame.reset();
  }
  g_free(data);
  return frame;
}

bool in_normal_state(GtkWidget* window);

}  // namespace

// What the frame adds to the window: measured on X11 once the window manager has framed the mapped
// window (no window manager: no frame); else, as on Wayland, where a client cannot see a frame the
// compositor draws, a title bar of the theme's height and a thin border. A guess a little high only
// makes the minimum a little smaller.
WindowSize GtkHost::frame_size() {
  constexpr int kBorder = 4;
  const WindowSize guess{2 * kBorder, title_bar_height() + kBorder};
  if (!window_ || !display_gives_position()) return guess;
  GdkDisplay* display = gtk_widget_get_display(window_);
  if (!window_manager_runs(display)) return {};
  if (const auto frame = frame_extents(gtk_widget_get_window(window_))) {
    if (!frame_measured_) log::info("window main: its frame adds {}x{}", frame->width, frame->height);
    frame_measured_ = true;
    return *frame;
  }
  return guess;
}

// The room the window itself may take on its monitor; empty when there is no monitor to ask.
WindowSize GtkHost::space_for_window() {
  if (!window_) return {};
  // A Wayland compositor gives its whole output as the work area: its panels are not told.
  return qm::space_for_window(monitor_work_area(window_), frame_size(), display_gives_position());
}

namespace {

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
  const WindowSize space = space_for_window();
  const WindowSize minimum = minimum_window_size({c.min_width, c.min_height}, space);
  // A size the desktop gives the window itself (a tile, the whole screen) is taken as it comes:
  // the minimum bounds the sizes the user chooses.
  const bool hold = in_normal_state(window_);
  if (minimum == minimum_window_ && hold == minimum_held_) return;
  const bool changed = minimum != minimum_window_;
  minimum_window_ = minimum;
  minimum_held_ = hold;
  if (!hold) {
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, nullptr, GdkWindowHints(0));
    return;
  }
  GdkGeometry hints{};
  // The minimum holds the menu bar, so that the smallest window fits a screen of that size.
  hints.min_width = minimum.width;
  hints.min_height = minimum.height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (changed && minimum != WindowSize{c.min_width, c.min_height}) {
    log::info("window main: the screen holds {}x{} at most: minimum size {}x{}", space.width, space.height,
              minimum.width, minimum.height);
  }
}

WindowSize GtkHost::smallest_page() const { return minimum_page_size(minimum_window_, menu_bar_height_); }

WindowSize GtkHost::open_page_size() {
  const WindowSize page =
      fit_page_to_work_area(wanted_page_size_, smallest_page(), menu_bar_height_, space_for_window());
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
  // The first window is shown only now, so that its size is the one it returns to from a
  // maximized or full-screen start too. A window shown already keeps the size the desktop gave it.
  if (gtk_widget_get_mapped(window_) && !in_normal_state(window_)) return;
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
  const bool frame_was_measured = frame_measured_;
  // The window may have moved to another screen, the screen changed its size, the window manager
  // framed the window, or the window left its normal state or came back to it.
  set_minimum_size();
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  const WindowSize now{width, height - menu_bar_height_};
  const bool normal = in_normal_state(window_);
  if (!frame_was_measured && frame_measured_ && normal) {
    // The window opened with a title bar's height guessed for its frame; the frame the window
    // manager made may be taller: the window gets the size it was made for again, as far as the
    // room holds it with that frame.
    const WindowSize page = open_page_size();
    if (page != now) {
      resize_page_area(page.width, page.height);
      return;
    }
  }
  normal_size_.observe(now, normal);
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
