#pragma once
// The size decisions of the window "main", kept apart from the display so that they can be
// tested without one: how small the window may be on the screen it is on, what size it opens
// at, and which of its sizes and places is kept for the next launch.
#include <cstdint>
#include <optional>

#include "shell/window_state.hpp"

namespace qm {

// A size in the window's logical pixels.
struct WindowSize {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSize&) const = default;
};

// A place on the screen, in the same pixels.
struct ScreenPoint {
  int x = 0;
  int y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

// A part of the screen: a monitor's work area.
struct ScreenArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// What a panel may take of a monitor where the display does not tell the room panels leave free
// (a Wayland compositor tells a client neither its panels nor its work area): the height of the
// tallest usual desktop panel.
inline constexpr int kUntoldPanelHeight = 48;

// The room the window itself may take on its monitor: the work area less the window's frame (what
// the frame adds to each direction, measured where the display tells it, else a title bar's
// height), and where the display does not tell where its panels are, less a panel as well. An
// empty work area (unknown) gives an empty room.
WindowSize space_for_window(WindowSize work_area, WindowSize frame, bool panels_told);

// A size made smaller in each direction where the space is smaller; an empty space (unknown)
// changes nothing. What a dialog may take of the space its screen leaves.
WindowSize fit_within(WindowSize size, WindowSize space);

// Where a window whose frame is framed large opens when asked to open at place: moved the least
// that brings its frame into the work area (to the area's top left edge where it is larger than
// the area). An empty work area (unknown) changes nothing.
ScreenPoint place_in_work_area(ScreenPoint place, WindowSize framed, ScreenArea work_area);

// The window's minimum on a screen: the configured minimum, made a pixel smaller than the space
// the window may take there (the monitor's work area less the window's frame) in each direction
// where that space is no larger, so that the window can still be maximized. An empty space
// (unknown) changes nothing.
WindowSize minimum_window_size(WindowSize configured, WindowSize space);

// The smallest page: the window's minimum less the menu bar above the page.
WindowSize minimum_page_size(WindowSize minimum_window, int menu_bar);

// The page size a window opens at: the wanted page size, made smaller where the window (the
// page with the menu bar above it) would not fit the monitor's work area, but never below the
// smallest page the window allows. An empty work area (unknown) changes nothing.
WindowSize fit_page_to_work_area(WindowSize wanted, WindowSize minimum_page, int menu_bar, WindowSize work_area);

// The share of a monitor's work area above which GNOME's window manager (mutter) maximizes a
// window it shows for the first time, by the area of the window with its frame; a window that
// covers exactly that share stays as it is.
inline constexpr int kAutoMaximizePercent = 80;

// The page size made small enough that the window (the page with the menu bar above it and the
// frame around it) covers no more than kAutoMaximizePercent of the work area: narrower first, down
// to the smallest page, then lower, never below the smallest page. An empty work area (unknown)
// changes nothing.
WindowSize fit_below_auto_maximize(WindowSize page, WindowSize minimum_page, int menu_bar, WindowSize frame,
                                   WindowSize work_area);

// The page size and place the window returns to when it is neither maximized, tiled nor
// full-screen: the last size and place it had in that state, unless the size is only the one the
// screen made of the size it was opened for (the user's own size is then kept). Before the window
// was ever in that state, the size it was opened for and no place. A window manager may give the
// window its maximized (or tiled, or full-screen) size and place, or a step towards them, before
// it says the window is in that state: sizes and places that came within kStateSettleMs before
// the window left its normal state are not the user's, and the ones it had before them are kept.
class NormalGeometry {
 public:
  static constexpr int64_t kStateSettleMs = 1000;
  NormalGeometry() = default;
  // wanted: the size the window was opened for (restored or configured); opened: the size the
  // screen let it open at.
  NormalGeometry(WindowSize wanted, WindowSize opened)
      : wanted_(wanted), forced_(opened), kept_{wanted, std::nullopt}, before_(kept_) {}
  // The window's page size and place (none where the display does not tell it) at ms (a monotonic
  // clock's milliseconds), and whether the window is in its normal state.
  void observe(WindowSize page, std::optional<ScreenPoint> place, bool normal, int64_t ms) {
    if (page.width <= 0 || page.height <= 0) return;
    if (!normal) {
      if (changed_at_ && ms - *changed_at_ <= kStateSettleMs) kept_ = before_;
      changed_at_.reset();
      return;
    }
    const Kept seen{page == forced_ ? wanted_ : page, place};
    if (seen == kept_) return;
    // Steps in quick succession (a window manager's, or a drag) count from the size before them.
    if (!changed_at_ || ms - *changed_at_ > kStateSettleMs) before_ = kept_;
    kept_ = seen;
    changed_at_ = ms;
  }
  WindowSize size() const { return kept_.page; }
  std::optional<ScreenPoint> place() const { return kept_.place; }

 private:
  struct Kept {
    WindowSize page;
    std::optional<ScreenPoint> place;
    bool operator==(const Kept&) const = default;
  };
  WindowSize wanted_, forced_;
  Kept kept_, before_;
  std::optional<int64_t> changed_at_;  // when the normal size or place last changed, while still normal
};

// What the window is at the moment its state is saved.
struct WindowNow {
  WindowSize normal_page;  // what NormalGeometry keeps
  // The place it keeps: only where the display server says where the window is, and once the
  // window was seen in its normal state.
  std::optional<std::pair<int, int>> normal_position;
  // Where the window was last moved into the work area of a screen too small for the place it was
  // made for: not the user's place while it is still there.
  std::optional<std::pair<int, int>> forced_position;
  bool maximized = false;
  bool fullscreen = false;
  bool visible = true;
  bool decorated = true;
};

// The geometry to store: the normal size, and the normal place (where a maximized or tiled window
// returns to, on the monitor it is on) where it is known and not the place the screen forced;
// otherwise the place stored before (a place from a session that knew it is not lost to one that
// does not, nor one the user chose to a small screen's edge).
WindowGeometry geometry_to_save(const WindowNow& now, const std::optional<WindowGeometry>& stored);

}  // namespace qm
