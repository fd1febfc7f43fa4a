#pragma once
// The desktop host: a GtkApplication with the window "main" holding a WebKitWebView that shows
// the embedded page, the page's bridge to the command registry, events from any thread, the
// native menu, dialogs, the opener, window-state persistence and drag and drop of files.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/announcer.hpp"
#include "shell/app_context.hpp"
#include "shell/app_state.hpp"
#include "shell/exit_requests.hpp"
#include "shell/host.hpp"
#include "shell/window_sizing.hpp"
#include "shell/window_state.hpp"
#include "shell/lifecycle.hpp"
#include "shell/menu_model.hpp"
#include "shell/registry.hpp"

namespace qm::gtk {

struct ReplyHandle;

// The address of a page file: app://localhost/<path>.
inline std::string page_url(const std::string& path) {
  std::string url(kPageOrigin.data(), kPageOrigin.size());
  url.push_back('/');
  url.append(path);
  return url;
}

// The height of the menu bar a window shows above its content; 0 while it has none.
int measure_menu_bar_height(GtkWidget* window);

// Whether no process owns the name on the session bus (also when there is no session bus, which
// nobody can then own).
bool session_bus_name_free(const std::string& name);

class GtkHost : public Host {
 public:
  explicit GtkHost(bool automation);
  ~GtkHost() override;

  // The registry answers the page's commands; state is handed to the exit clean-up.
  void install(Registry& registry, AppState& state);
  // Runs when this launch turns out to be the primary instance, before anything else: takes the
  // state folder for this process. When it fails, another process owns the state: the launch
  // says so and exits without opening a window.
  void set_owner_start(std::function<std::optional<OwnerRefusal>()> owner_start) {
    owner_start_ = std::move(owner_start);
  }
  // Runs the application from the context until it exits; the exit status.
  int run(const AppContext& context);
  // The name this launch takes on the session bus: the application's id, or that of an automated
  // instance.
  std::string application_id(const AppContext& context) const;

  // Host
  void emit(const std::string& event, const Json& payload) override;
  void run_on_ui(std::function<void()> fn) override;
  bool on_ui_thread() const override;
  void pick_folder(const FolderDialogRequest& request, std::function<void(std::optional<std::string>)> done) override;
  Status open_external(const std::string& target) override;
  Status reset_window_size() override;
  void set_export_menu_enabled(bool enabled) override;
  void announce(const std::string& text, Announcement kind) override;
  void request_exit(std::optional<int> code) override;

  // Used by the GLib callbacks.
  void on_startup();
  void on_activate();
  bool on_script_message(WebKitWebView* view, JSCValue* value, WebKitScriptMessageReply* reply);
  void on_menu_item(const std::string& id);
  void on_predefined(MenuItemKind kind);
  void on_window_delete(GtkWidget* window);
  void on_window_destroy(GtkWidget* window);
  void on_load_changed(WebKitWebView* view, WebKitLoadEvent event);
  gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason);
  void on_view_close(WebKitWebView* view);
  WebKitWebView* on_automation_create_view();
  void serve_asset(WebKitURISchemeRequest* request);

  // Drag and drop of files onto the page.
  gboolean on_drag_motion(GdkDragContext* context, int x, int y, guint time);
  gboolean on_drag_drop(GdkDragContext* context, int x, int y, guint time);
  bool on_drag_leave(GdkDragContext* context, guint time);
  bool on_drag_data_received(GdkDragContext* context, int x, int y, GtkSelectionData* data, guint info, guint time);

  GtkWindow* main_window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }
  // Gives the keyboard focus back to the page after a native dialog or a menu (UI thread).
  void give_focus_to_page();
  // Makes a dialog of the window no larger than the room the work area of its screen leaves it.
  void fit_dialog_to_screen(GtkWindow* dialog);
  // Moves a dialog just shown, or whose frame the window manager just told, into the work area of
  // its screen where the window manager put it partly outside.
  void keep_dialog_on_screen(GtkWindow* dialog);
  // Fits each dialog made for the window to its screen as it is realized (file choosers included,
  // which the native dialog makes out of sight), and holds back the repeats of a key held that
  // would answer it.
  void fit_dialogs_to_screen();
  // Follows the keys pressed and let go in the window, so that a dialog it opens knows a key held
  // down since before it opened.
  static void watch_held_keys(GtkWidget* window);
  // Tells the page its focus came back, once the view has it (or after kFocusOwedMs).
  void pay_focus_owed();
  // The view holds the keyboard focus and the window is about to move it away on Tab: the key is
  // handed to the page once more instead (see window_focus.cpp).
  void keep_tab_in_page(GtkWindow* window);
  bool automation() const { return automation_; }
  std::string context_name() const;

 private:
  // Makes the window "main"; show: whether it is shown at once (the first window is shown once
  // its menu bar is filled).
  void create_main_window(const WindowConfig& config, bool show = true);
  WebKitWebView* create_view();
  void run_setup_hook();
  void install_menu();
  void save_window_geometry();
  // Resizes the window so that the page gets width x height (the menu bar comes on top).
  void resize_page_area(int width, int height);
  // The window's minimum: the configured one, as far as the screen the window is on holds it.
  void set_minimum_size();
  // The smallest page: the window's minimum less the menu bar above the page.
  WindowSize smallest_page() const;
  // The page size the window opens at: the size it was made for, as far as the screen holds it;
  // what the window returns to from its maximized, tiled or full-screen state starts there.
  WindowSize open_page_size();
  // The page size the window would open at now (open_page_size without starting its normal size
  // anew).
  WindowSize fitted_page_size();
  // Measures the menu bar of a window just made again; when its height changed, the window is
  // resized so that the page keeps the size the window was made for.
  void fit_new_window_to_menu_bar();
  // The window changed its size, state or screen.
  void on_window_configured();
  // What the frame adds to the window: measured where the display tells it, else guessed.
  WindowSize frame_size();
  // The room the window itself may take on its monitor: the work area less its frame (and a panel
  // where the display does not tell its panels); empty when there is no monitor to ask.
  WindowSize space_for_window();
  // Where the window with a page of that size goes when asked to go to place: into the work area
  // of the monitor nearest to it, its frame included; nothing where the display does not place
  // windows for their clients (Wayland). The window is moved there: a place other than the one
  // asked for is noted as forced (not the user's, see geometry_to_save).
  std::optional<ScreenPoint> place_on_screen(ScreenPoint place, WindowSize page);
  // Moves the window, with a page of that size, to the place it was made for (the first time;
  // else, or when none was saved, where it is), moved the least that brings it into the work area
  // of its monitor.
  void keep_in_work_area(WindowSize page);
  // Whether the display server tells a window where it is (X11 does, Wayland does not).
  bool display_gives_position() const;
  void flush_events();
  void quit(int status);
  [[noreturn]] void refuse_start(const OwnerRefusal& refusal);
  // Shows what the start has to tell the user beside the window, without holding the page.
  void tell_at_start(const std::string& text);
  void dispatch_message(WebKitWebView* view, JSCValue* value, std::shared_ptr<ReplyHandle> reply);
  void handle_host_command(const std::string& cmd, const Json& args, std::shared_ptr<ReplyHandle> reply);
  void dialog_open(const Json& args, std::shared_ptr<ReplyHandle> reply);
  void dialog_confirm(const Json& args, std::shared_ptr<ReplyHandle> reply);
  // Hands the focus back to the page whenever the window's menu bar is left.
  void watch_window_focus(GtkWidget* window);

  const bool automation_;
  const std::thread::id ui_thread_;
  const std::string token_;
  const AppContext* context_ = nullptr;
  Registry* registry_ = nullptr;
  AppState* state_ = nullptr;
  std::unique_ptr<ExitRequests> exits_;
  std::function<std::optional<OwnerRefusal>()> owner_start_;

  GtkApplication* app_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  Announcer announcer_;  // the window's status lines for a screen reader
  GMenu* menubar_ = nullptr;
  int menu_bar_height_ = 0;                  // of the window "main", measured when it is made
  WindowSize minimum_window_;                // the minimum the window "main" has now
  bool minimum_held_ = false;                // whether the window holds it (only in its normal state)
  bool frame_measured_ = false;              // whether its frame was measured in the normal state
  std::optional<bool> shown_normal_;         // whether it was in its normal state when last seen shown
  WindowSize normal_frame_;                  // that frame, once measured
  WindowSize wanted_page_size_;              // the page size it was made for (saved or configured)
  std::optional<ScreenPoint> wanted_place_;  // the place it was made for (saved), until placed
  std::optional<ScreenPoint> forced_place_;  // where it was last moved into the work area
  std::optional<WindowSize> place_at_size_;  // the page size it is to have before it is placed
  WindowSize size_asked_over_;               // the size it had when that size was last asked for
  int size_asks_ = 0;                        // how often it was asked for
  std::optional<WindowSize> fitted_page_;    // the page size it was last fitted to, while it has it
  NormalGeometry normal_geometry_;           // the page size and place it returns to, to be saved
  GSimpleAction* export_action_ = nullptr;
  bool export_enabled_ = false;
  bool setup_done_ = false;
  std::optional<std::string> start_notice_;  // what the setup hook left to tell once the window shows
  // The page is to be told that the focus came back to it (give_focus_to_page); a window not
  // activated again within kFocusOwedMs is presented and the page told then.
  static constexpr guint kFocusOwedMs = 2000;
  bool focus_owed_ = false;
  // The time of the last Tab handed to the page again (keep_tab_in_page).
  guint32 tab_given_to_page_ = 0;
  guint focus_owed_timer_ = 0;
  bool quitting_ = false;
  int exit_status_ = 0;

  // Events: queued from any thread, delivered on the UI thread once the page listens.
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, std::string>> pending_events_;
  bool flush_scheduled_ = false;
  std::deque<std::pair<std::string, std::string>> held_events_;  // UI thread only
  bool page_ready_ = false;                                      // UI thread only
  // Loads of the page after its web process ended, since the page last said it listens, and the
  // pending one (UI thread only).
  int reloads_unheard_ = 0;
  guint reload_source_ = 0;
  bool held_overflow_logged_ = false;

  // The drag in progress over the page (UI thread only).
  struct Drag {
    GdkDragContext* context = nullptr;
    std::vector<std::string> paths;
    bool have_data = false;
    bool entered = false;
    bool dropping = false;
    int x = 0, y = 0;
  } drag_;
};

}  // namespace qm::gtk
