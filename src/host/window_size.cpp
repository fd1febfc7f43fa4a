// The size and place of the window "main": its minimum on the screen it is on, the size it opens
// at, and what of its geometry is kept for the next launch. The decisions themselves are in
// shell/window_sizing; this file asks the display.
#include <algorithm>
#include <cstring>
#include <optional>

#include "host/gtk_host.hpp"
#include "platform/log.hpp"

// From GDK's X11 and Wayland backends, declared here: the X11 backend's header brings Xlib's macros
// (Status, None) along.
extern "C" const char* gdk_x11_screen_get_window_manager_name(GdkScreen* screen);
extern "C" gboolean gdk_wayland_display_query_registry(GdkDisplay* display, const char* global);

namespace qm::gtk {

namespace {

// The part of a monitor that panels and docks leave free: of the monitor nearest to the point
// when one is given, else of the one the window is on (or opens on); empty when there is no
// monitor to ask.
ScreenArea monitor_work_area(GtkWidget* window, std::optional<ScreenPoint> point = std::nullopt) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkMonitor* monitor = nullptr;
  if (point) monitor = gdk_display_get_monitor_at_point(display, point->x, point->y);
  if (GdkWindow* gdk = gtk_widget_get_window(window); !monitor && gdk) {
    monitor = gdk_display_get_monitor_at_window(display, gdk);
  }
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return {};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return {area.x, area.y, area.width, area.height};
}

WindowSize size_of(const ScreenArea& area) { return {area.width, area.height}; }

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

// Whether the X window has the property set.
bool has_property(GdkWindow* window, const char* name) {
  GdkAtom type = GDK_NONE;
  int format = 0, length = 0;
  guchar* data = nullptr;
  const gboolean found = gdk_property_get(window, gdk_atom_intern_static_string(name), GDK_NONE, 0, 1, FALSE, &type,
                                          &format, &length, &data);
  g_free(data);
  return found && length > 0;
}

GdkWindow* root_window(GdkDisplay* display) {
  return gdk_screen_get_root_window(gdk_display_get_default_screen(display));
}

// Whether a window manager runs on this display: it names itself on the root window
// (_NET_SUPPORTING_WM_CHECK). Only an X display is asked.
bool window_manager_runs(GdkDisplay* display) { return has_property(root_window(display), "_NET_SUPPORTING_WM_CHECK"); }

// Whether the window manager maximizes a window it shows for the first time that covers most of
// the work area: GNOME's, mutter, which on X11 names itself "Mutter" (or "GNOME Shell", as the
// shell that runs it) and on Wayland offers its own GTK protocol (gtk_shell1).
bool maximizes_large_windows(GdkDisplay* display) {
  const GType x11 = g_type_from_name("GdkX11Display");
  if (x11 && G_TYPE_CHECK_INSTANCE_TYPE(display, x11)) {
    const char* name = gdk_x11_screen_get_window_manager_name(gdk_display_get_default_screen(display));
    return name && (std::strcmp(name, "Mutter") == 0 || std::strcmp(name, "GNOME Shell") == 0);
  }
  const GType wayland = g_type_from_name("GdkWaylandDisplay");
  return wayland && G_TYPE_CHECK_INSTANCE_TYPE(display, wayland) &&
         gdk_wayland_display_query_registry(display, "gtk_shell1");
}

// Whether i3 holds the window in a tile: i3 (which names its socket on the root window) marks the
// windows it lets float, and tells no state of the others, whose size is the tile's.
bool tiled_by_i3(GdkWindow* gdk) {
  GdkDisplay* display = gdk_window_get_display(gdk);
  const GType x11 = g_type_from_name("GdkX11Display");
  if (!x11 || !G_TYPE_CHECK_INSTANCE_TYPE(display, x11) || !gdk_window_is_visible(gdk)) return false;
  return has_property(root_window(display), "I3_SOCKET_PATH") && !has_property(gdk, "I3_FLOATING_WINDOW");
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
    // In logical pixels, rounded up: a frame of an odd number of device pixels takes the half
    // pixel too.
    const auto logical = [scale](long device) { return static_cast<int>((device + scale - 1) / scale); };
    frame = WindowSize{logical(edges[0] + edges[1]), logical(edges[2] + edges[3])};
    if (frame->height <= 0) frame.reset();
  }
  g_free(data);
  return frame;
}

bool in_normal_state(GtkWidget* window);

}  // namespace

// What the frame adds to the window in its normal state: measured on X11 once the window manager
// has framed the window in that state (no window manager: no frame); else, as on Wayland, where a
// client cannot see a frame the compositor draws, a title bar of the theme's height and a thin
// border. A guess a little high only makes the minimum a little smaller. A maximized or tiled
// frame is never taken for it: it lacks the borders, so a minimum that left room for it only would
// be more than the room a normal frame leaves, and the window manager would hold the window
// maximized.
WindowSize GtkHost::frame_size() {
  constexpr int kBorder = 4;
  const WindowSize guess{2 * kBorder, title_bar_height() + kBorder};
  if (!window_ || !display_gives_position()) return guess;
  GdkDisplay* display = gtk_widget_get_display(window_);
  if (!window_manager_runs(display)) return {};
  const auto frame = frame_extents(gtk_widget_get_window(window_));
  const auto larger = [](WindowSize a, WindowSize b) {
    return WindowSize{std::max(a.width, b.width), std::max(a.height, b.height)};
  };
  if (frame && in_normal_state(window_)) {
    // The largest seen: a window manager may tell the frame of the state it is going to before it
    // tells the state.
    const WindowSize normal = frame_measured_ ? larger(normal_frame_, *frame) : *frame;
    if (!frame_measured_ || normal != normal_frame_) {
      log::info("window main: its frame adds {}x{}", normal.width, normal.height);
    }
    normal_frame_ = normal;
    frame_measured_ = true;
  }
  if (frame_measured_) return normal_frame_;
  // Framed only maximized or tiled so far (a maximized start): the normal frame is at least that.
  return frame ? larger(*frame, guess) : guess;
}

// The room the window itself may take on its monitor; empty when there is no monitor to ask.
WindowSize GtkHost::space_for_window() {
  if (!window_) return {};
  // A Wayland compositor gives its whole output as the work area: its panels are not told.
  return qm::space_for_window(size_of(monitor_work_area(window_)), frame_size(), display_gives_position());
}

std::optional<ScreenPoint> GtkHost::place_on_screen(ScreenPoint place, WindowSize page) {
  if (!window_ || !display_gives_position()) return std::nullopt;
  const WindowSize frame = frame_size();
  const WindowSize framed{page.width + frame.width, page.height + menu_bar_height_ + frame.height};
  const ScreenPoint fitted = place_in_work_area(place, framed, monitor_work_area(window_, place));
  // A place the screen forced is not the user's: the one asked for is kept for the next launch.
  if (fitted != place) forced_place_ = fitted;
  return fitted;
}

// Native dialogs (file choosers, questions, the About box) open no larger than the room the work
// area of their parent's screen leaves them with a frame like the window's: a file chooser asks
// for a size of its own, kept from its last use, that may be taller than a laptop's screen.
void GtkHost::fit_dialog_to_screen(GtkWindow* dialog) {
  if (!window_ || !dialog || GTK_WIDGET(dialog) == window_) return;
  // A little less than the room, so that a window manager that places it a few pixels off the
  // area's edge, or draws a border around its frame, still shows it whole.
  constexpr int kMargin = 24;
  const WindowSize room =
      qm::space_for_window(size_of(monitor_work_area(window_)), frame_size(), display_gives_position());
  if (room.width <= kMargin || room.height <= kMargin) return;
  const WindowSize space{room.width - kMargin, room.height - kMargin};
  // The room is the dialog's largest size: GTK holds its own requests to it too (a file chooser
  // resizes itself to its remembered size once shown), and the window manager the user's.
  GdkGeometry hints{};
  hints.max_width = space.width;
  hints.max_height = space.height;
  gtk_window_set_geometry_hints(dialog, nullptr, &hints, GDK_HINT_MAX_SIZE);
  int width = 0, height = 0;
  gtk_window_get_default_size(dialog, &width, &height);
  const WindowSize fitted = fit_within({width, height}, space);
  if (width <= 0 || height <= 0 || fitted == WindowSize{width, height}) return;
  log::info("dialog {}x{}: made {}x{} to fit its screen", width, height, fitted.width, fitted.height);
  gtk_window_set_default_size(dialog, fitted.width, fitted.height);
}

namespace {

bool in_normal_state(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  const int not_normal = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED |
                         GDK_WINDOW_STATE_TOP_TILED | GDK_WINDOW_STATE_RIGHT_TILED | GDK_WINDOW_STATE_BOTTOM_TILED |
                         GDK_WINDOW_STATE_LEFT_TILED;
  return !(state & not_normal) && !gtk_window_is_maximized(GTK_WINDOW(window)) && !(gdk && tiled_by_i3(gdk));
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
  // A size a Wayland compositor gives the window itself (a tile, the whole screen) is taken as it
  // comes: GTK would hold the window at its minimum against the compositor there. On X11 the hint
  // stays in every state: a window manager keeps the window's normal size to return to while it
  // is maximized, and some (icewm) take that size anew when the hints change meanwhile.
  const bool hold = display_gives_position() || in_normal_state(window_);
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

WindowSize GtkHost::fitted_page_size() {
  const WindowSize page =
      fit_page_to_work_area(wanted_page_size_, smallest_page(), menu_bar_height_, space_for_window());
  if (!window_ || !maximizes_large_windows(gtk_widget_get_display(window_))) return page;
  // Under mutter a window that covers most of the work area would open maximized, and restore to a
  // size of mutter's own. A Wayland compositor tells no panel: its work area may be a panel lower.
  WindowSize area = size_of(monitor_work_area(window_));
  if (!display_gives_position()) area.height = std::max(area.height - kUntoldPanelHeight, 1);
  return fit_below_auto_maximize(page, smallest_page(), menu_bar_height_, frame_size(), area);
}

WindowSize GtkHost::open_page_size() {
  const WindowSize page = fitted_page_size();
  normal_geometry_ = NormalGeometry(wanted_page_size_, page);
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

void GtkHost::keep_dialog_on_screen(GtkWindow* dialog) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(dialog));
  if (!window_ || !gdk || !display_gives_position()) return;
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  const ScreenPoint at{frame.x, frame.y};
  const ScreenPoint place =
      place_in_work_area(at, {frame.width, frame.height}, monitor_work_area(GTK_WIDGET(dialog), at));
  if (place != at) gtk_window_move(dialog, place.x, place.y);
}

void GtkHost::keep_in_work_area(WindowSize page) {
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  const ScreenPoint at{x, y};
  const ScreenPoint asked = wanted_place_.value_or(at);
  // Asked for once: a window fitted again later (on another monitor) stays where the user put it.
  wanted_place_.reset();
  const auto place = place_on_screen(asked, page);
  if (place && *place != at) {
    log::info("window main: moved from {},{} to {},{} into the work area", x, y, place->x, place->y);
    gtk_window_move(GTK_WINDOW(window_), place->x, place->y);
  }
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
  // Still the size it was last fitted to (or on its way there): not yet the user's.
  const bool as_fitted = fitted_page_ && (place_at_size_ || now == *fitted_page_);
  if (!as_fitted) fitted_page_.reset();
  // A Wayland client sizes itself when it is restored, and GTK gives a window that started
  // maximized a size with the shadow around it: it gets its normal size again, as far as the screen
  // holds it.
  const bool shown = gtk_widget_get_mapped(window_);
  const bool restored = normal && shown && shown_normal_ == false && !display_gives_position();
  if (shown) shown_normal_ = normal;
  if (restored) wanted_page_size_ = normal_geometry_.size();
  if ((!frame_was_measured && frame_measured_) || restored ||
      (as_fitted && normal && fitted_page_size() != *fitted_page_)) {
    // The window opened with a title bar's height guessed for its frame (or, started maximized,
    // is normal for the first time, with the size and place the window manager chose, which may
    // be its maximized ones), or was fitted to a frame or a minimum the window manager had not
    // told all of yet: the window gets the size and place it was made for again, as far as the
    // room holds it with the frame it has.
    const WindowSize page = open_page_size();
    fitted_page_ = page;
    // Restored, the size GTK tells may not be the one it is about to give the window: asked for
    // all the same, and again should another come.
    if (page != now || restored) {
      // Placed once it has that size: a window manager may refuse a place where the window's
      // size of the moment would not fit (icewm).
      place_at_size_ = page;
      size_asked_over_ = restored ? WindowSize{} : now;
      size_asks_ = 1;
      resize_page_area(page.width, page.height);
      return;
    }
    keep_in_work_area(page);
  }
  if (place_at_size_ && !normal) {
    // Maximized before it got the size: a window manager may show a window that starts maximized
    // as normal for a moment, then restore the size it had in that moment (mutter). Asked again
    // once it is normal.
    size_asked_over_ = {};
  } else if (place_at_size_ && now == *place_at_size_) {
    keep_in_work_area(now);
    place_at_size_.reset();
  } else if (place_at_size_ && now != size_asked_over_ && size_asks_ < 3) {
    // Given a size of the window manager's own after it was asked for this one: fluxbox, asked
    // while it still holds the window maximized, then restores the size it kept from before. Asked
    // again; a window manager that refuses the size answers with the size it has, which is not
    // asked over.
    size_asked_over_ = now;
    ++size_asks_;
    resize_page_area(place_at_size_->width, place_at_size_->height);
  }
  // Before it is shown the window has the size GTK gives a window before its own.
  if (!gtk_widget_get_mapped(window_)) return;
  std::optional<ScreenPoint> place;
  if (display_gives_position()) {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    place = ScreenPoint{x, y};
  }
  normal_geometry_.observe(now, place, normal, g_get_monotonic_time() / 1000);
}

void GtkHost::save_window_geometry() {
  if (!window_ || !context_ || context_->windows.empty()) return;
  const std::string& label = context_->windows.front().label;
  GtkWindow* w = GTK_WINDOW(window_);
  // Without a window manager no configure event comes for the first size: read it now.
  on_window_configured();
  WindowNow now;
  now.normal_page = normal_geometry_.size();
  if (const auto place = normal_geometry_.place()) now.normal_position = std::pair{place->x, place->y};
  if (forced_place_) now.forced_position = std::pair{forced_place_->x, forced_place_->y};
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
