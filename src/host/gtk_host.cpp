#include "host/gtk_host.hpp"

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include <random>

#include "platform/system_opener.hpp"
#include "host/ui_thread.hpp"
#include "host/view_accessible.hpp"
#include "platform/build_settings.hpp"
#include "platform/environment.hpp"
#include "platform/log.hpp"
#include "shell/lifecycle.hpp"
#include "storage/app_paths.hpp"
#include "storage/launch_trace.hpp"
#include "trust/updater.hpp"
#include "shell/window_state.hpp"

namespace qm::gtk {

namespace {

std::string random_token() {
  std::random_device rd;
  std::string out;
  static const char* hex = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) out.push_back(hex[rd() & 15]);
  return out;
}

// The application icon among the bundle's resources, when it is there.
std::optional<std::filesystem::path> app_icon_path() {
  auto resources = resources_dir();
  if (!resources) return std::nullopt;
  std::filesystem::path icon = *resources / "icons" / "icon.png";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(icon, ec)) return std::nullopt;
  return icon;
}

const char* predefined_action(MenuItemKind kind) {
  switch (kind) {
    case MenuItemKind::About: return "about";
    case MenuItemKind::Quit: return "quit";
    case MenuItemKind::Undo: return "edit-undo";
    case MenuItemKind::Redo: return "edit-redo";
    case MenuItemKind::Cut: return "edit-cut";
    case MenuItemKind::Copy: return "edit-copy";
    case MenuItemKind::Paste: return "edit-paste";
    case MenuItemKind::SelectAll: return "edit-select-all";
    case MenuItemKind::Minimize: return "minimize";
    default: return nullptr;
  }
}

// Editing shortcuts belong to the focused web content; the menu only shows them.
bool accelerator_is_display_only(MenuItemKind kind) {
  switch (kind) {
    case MenuItemKind::Undo:
    case MenuItemKind::Redo:
    case MenuItemKind::Cut:
    case MenuItemKind::Copy:
    case MenuItemKind::Paste:
    case MenuItemKind::SelectAll: return true;
    default: return false;
  }
}

// What an automation session reports about the application: its name and version.
void set_application_info(WebKitAutomationSession* session, const std::string& name) {
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(built_version(), "%u.%u.%u", &major, &minor, &micro);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, name.c_str());
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
}

// The about box's logo, in logical pixels.
constexpr int kAboutLogoSize = 128;

// Shows the image of pixbuf found inside widget (the about box's logo) at the screen's scale:
// a picture of scale times the logical size drawn in the logical size.
void show_at_scale(GtkWidget* widget, GdkPixbuf* pixbuf, int scale) {
  if (GTK_IS_IMAGE(widget) && gtk_image_get_storage_type(GTK_IMAGE(widget)) == GTK_IMAGE_PIXBUF &&
      gtk_image_get_pixbuf(GTK_IMAGE(widget)) == pixbuf) {
    cairo_surface_t* surface = gdk_cairo_surface_create_from_pixbuf(pixbuf, scale, nullptr);
    gtk_image_set_from_surface(GTK_IMAGE(widget), surface);
    cairo_surface_destroy(surface);
    return;
  }
  if (!GTK_IS_CONTAINER(widget)) return;
  struct Search {
    GdkPixbuf* pixbuf;
    int scale;
  } search{pixbuf, scale};
  gtk_container_forall(
      GTK_CONTAINER(widget),
      +[](GtkWidget* child, gpointer d) {
        auto* s = static_cast<Search*>(d);
        show_at_scale(child, s->pixbuf, s->scale);
      },
      &search);
}

struct ActionBinding {
  GtkHost* host;
  std::string id;
  MenuItemKind kind;
};

}  // namespace

GtkHost::GtkHost(bool automation)
    : automation_(automation), ui_thread_(std::this_thread::get_id()), token_(random_token()) {}

GtkHost::~GtkHost() {
  if (reload_source_) g_source_remove(reload_source_);
  if (focus_owed_timer_) g_source_remove(focus_owed_timer_);
  if (menubar_) g_object_unref(menubar_);
  if (app_) g_object_unref(app_);
}

void GtkHost::install(Registry& registry, AppState& state) {
  registry_ = &registry;
  state_ = &state;
  exits_ = std::make_unique<ExitRequests>([this] { run_exit_cleanup(*state_); });
}

bool session_bus_name_free(const std::string& name) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return true;
  }
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    // A bus that cannot answer cannot tell: the registration that follows decides.
    log::warn("the session bus cannot say whether {} is taken: {}", name, error ? error->message : "no answer");
    g_clear_error(&error);
    return true;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return !owned;
}

std::string GtkHost::application_id(const AppContext& context) const {
  // One instance per session bus: a second launch activates the first (the reopen event).
  // Automated instances have an identity of their own, so that they never take over, or are
  // taken over by, the user's instance; a second automated launch reopens them.
  return automation_ ? context.identifier + ".Automation" : context.identifier;
}

int GtkHost::run(const AppContext& context) {
  context_ = &context;
  const std::string id = application_id(context);
  // The window's identity is the application id, as the launcher entry is named: the Wayland app
  // id and the X11 instance come from the program name, which GTK reads when it starts, so it is
  // set first; the X11 class is set once GTK has started (on_startup), since starting resets it.
  g_set_prgname(context.identifier.c_str());
  app_ = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app_, "startup",
                   G_CALLBACK(+[](GApplication*, gpointer self) { static_cast<GtkHost*>(self)->on_startup(); }), this);
  g_signal_connect(app_, "activate",
                   G_CALLBACK(+[](GApplication*, gpointer self) { static_cast<GtkHost*>(self)->on_activate(); }), this);
  g_unix_signal_add(
      SIGTERM,
      +[](gpointer self) -> gboolean {
        static_cast<GtkHost*>(self)->request_exit(std::nullopt);
        return G_SOURCE_CONTINUE;
      },
      this);
  g_unix_signal_add(
      SIGINT,
      +[](gpointer self) -> gboolean {
        static_cast<GtkHost*>(self)->request_exit(std::nullopt);
        return G_SOURCE_CONTINUE;
      },
      this);

  char arg0[] = "quillmere";
  char* argv[] = {arg0, nullptr};
  int rc = g_application_run(G_APPLICATION(app_), 1, argv);
  if (g_application_get_is_remote(G_APPLICATION(app_)) && update_trial_pending()) {
    log::error("update: another process took the name {} on the session bus first; the version on trial ends and "
               "the next launch keeps the installed version",
               id);
  }
  // The exit event: the clean-up has usually run already with the exit request.
  if (exits_ && state_) exits_->exiting();
  return rc != 0 ? rc : exit_status_;
}

void GtkHost::on_startup() {
  ltrace_backend("host: startup");
  gdk_set_program_class(g_get_prgname());
  if (owner_start_) {
    if (auto refusal = owner_start_()) refuse_start(*refusal);
  }
  if (!g_application_get_dbus_connection(G_APPLICATION(app_))) {
    // Without a session bus no later launch can reach this instance to reopen its window, so
    // closing the last window quits.
    log::info("no session bus: closing the last window quits the application");
    if (exits_) exits_->set_reopenable(false);
  }
  g_application_hold(G_APPLICATION(app_));
  // The menu bar is installed empty so that every window, including the first, tracks it; the
  // setup hook fills it.
  menubar_ = g_menu_new();
  gtk_application_set_menubar(app_, G_MENU_MODEL(menubar_));

  // The web view's folders are those the installer and uninstall name: resolved by the XDG
  // rules, never relative to the working folder. Without a home folder nothing is kept.
  const auto data_dir = webview_data_dir();
  const auto cache_dir = webview_cache_dir();
  WebKitWebsiteDataManager* data =
      data_dir && cache_dir ? webkit_website_data_manager_new("base-data-directory", data_dir->c_str(),
                                                              "base-cache-directory", cache_dir->c_str(), nullptr)
                            : webkit_website_data_manager_new_ephemeral();
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(
      web_context_, "app",
      +[](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkHost*>(self)->serve_asset(request); }, this,
      nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");

  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       set_application_info(session, static_cast<GtkHost*>(self)->context_name());
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer s) -> WebKitWebView* {
                                          return static_cast<GtkHost*>(s)->on_automation_create_view();
                                        }),
                                        self);
                     }),
                     this);
  }
}

void GtkHost::refuse_start(const OwnerRefusal& refusal) {
  const RefusalTexts texts = refusal_texts(refusal);
  const std::string& line = texts.line;
  const char* title = texts.title.c_str();
  const std::string& detail = texts.detail;
  std::fflush(nullptr);
  (void)!write(STDERR_FILENO, line.data(), line.size());
  // A version on trial has its log in the updater's folder: the refusal is kept there too.
  if (update_trial_pending()) log::error("{}", line.substr(0, line.size() - 1));
  if (gdk_display_get_default()) {
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", title);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
  }
  std::fflush(nullptr);
  _exit(1);
}

void GtkHost::tell_at_start(const std::string& text) {
  GtkWidget* dialog =
      gtk_message_dialog_new(window_ ? GTK_WINDOW(window_) : nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
                             GTK_MESSAGE_WARNING, GTK_BUTTONS_CLOSE, "%s", "The update was not installed");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "The update was not installed");
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

void GtkHost::on_activate() {
  if (window_) {
    // Opening the application again while the window is shown brings it forward.
    gtk_window_present(GTK_WINDOW(window_));
    return;
  }
  if (!setup_done_) {
    if (context_->windows.empty()) {
      log::error("no window config to create the window main from");
    } else {
      create_main_window(context_->windows.front(), false);
    }
    ltrace_backend("host: window created");
    run_setup_hook();
    // The first window was made before the setup hook filled its menu bar: it is sized with the
    // menu bar, then shown.
    fit_new_window_to_menu_bar();
    if (window_) {
      gtk_widget_show_all(window_);
      gtk_widget_grab_focus(GTK_WIDGET(view_));
    }
    if (start_notice_) tell_at_start(*std::exchange(start_notice_, std::nullopt));
    setup_done_ = true;
    ltrace_backend("host: setup hook done");
    return;
  }
  // Reopen: rebuild the window "main" from the configuration.
  if (context_->windows.empty()) {
    log::error("Reopen: no window config to rebuild from");
    return;
  }
  try {
    create_main_window(context_->windows.front());
  } catch (const std::exception& e) {
    log::error("Reopen: failed to recreate window: {}", e.what());
  }
}

std::string GtkHost::context_name() const { return context_ ? context_->product_name : "Quillmere"; }

void GtkHost::create_main_window(const WindowConfig& config, bool show) {
  GtkWidget* window = gtk_application_window_new(app_);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  if (auto icon = app_icon_path()) gtk_window_set_icon_from_file(GTK_WINDOW(window), icon->c_str(), nullptr);
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);

  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<GtkHost*>(self)->on_window_delete(w);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window, "destroy",
                   G_CALLBACK(+[](GtkWidget* w, gpointer self) { static_cast<GtkHost*>(self)->on_window_destroy(w); }),
                   this);

  window_ = window;
  fit_dialogs_to_screen();
  watch_held_keys(window);
  view_ = create_view();
  give_view_widget_states(view_);
  gtk_container_add(GTK_CONTAINER(window), announcer_.wrap(GTK_WIDGET(view_)));

  // The configured and saved sizes are the page's; the window adds its menu bar above it.
  menu_bar_height_ = measure_menu_bar_height(window);
  minimum_window_ = {};
  minimum_held_ = false;
  frame_measured_ = false;
  shown_normal_.reset();
  forced_place_.reset();
  place_at_size_.reset();
  size_asks_ = 0;
  fitted_page_.reset();
  watch_window_focus(window);
  set_minimum_size();
  // The saved size as it was stored: the smallest page is known only once the menu bar is filled.
  auto restored = load_window_geometry(window_state_file(), config.label, 1, 1);
  wanted_page_size_ =
      restored ? WindowSize{restored->width, restored->height} : WindowSize{config.width, config.height};
  wanted_place_.reset();
  if (restored && restored->x && restored->y) wanted_place_ = ScreenPoint{*restored->x, *restored->y};
  // Whether restored or new, the window opens no larger than the screen it opens on.
  const WindowSize page = open_page_size();
  gtk_window_set_default_size(GTK_WINDOW(window), page.width, page.height + menu_bar_height_);
  if (restored) {
    // A place saved on a larger screen (or another monitor) is brought into the work area here.
    if (wanted_place_) {
      if (const auto place = place_on_screen(*wanted_place_, page)) {
        gtk_window_move(GTK_WINDOW(window), place->x, place->y);
      }
    }
    if (restored->maximized) gtk_window_maximize(GTK_WINDOW(window));
    if (restored->fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
    gtk_window_set_decorated(GTK_WINDOW(window), restored->decorated);
  }
  g_signal_connect(window, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<GtkHost*>(self)->on_window_configured();
                     return FALSE;
                   }),
                   this);
  // A window manager may tell the frame it drew after the state and size it goes with.
  gtk_widget_add_events(window, GDK_PROPERTY_CHANGE_MASK);
  g_signal_connect(window, "property-notify-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventProperty* event, gpointer self) -> gboolean {
                     if (event->atom == gdk_atom_intern_static_string("_NET_FRAME_EXTENTS")) {
                       static_cast<GtkHost*>(self)->on_window_configured();
                     }
                     return FALSE;
                   }),
                   this);
  // After GTK's own handler, which notes whether the window is maximized now.
  g_signal_connect_after(window, "window-state-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEventWindowState*, gpointer self) -> gboolean {
                           static_cast<GtkHost*>(self)->on_window_configured();
                           return FALSE;
                         }),
                         this);
  page_ready_ = false;
  if (show) {
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  }
  webkit_web_view_load_uri(view_, page_url(config.url).c_str());
  log::info("window main created");
}

void GtkHost::on_window_delete(GtkWidget* window) {
  // The window-event handler: a close request is noted; the close goes ahead.
  if (window == window_) save_window_geometry();
  if (exits_) exits_->window_close_requested();
}

void GtkHost::on_window_destroy(GtkWidget* window) {
  if (window != window_) return;
  window_ = nullptr;
  view_ = nullptr;
  announcer_.detach();
  page_ready_ = false;
  if (reload_source_) g_source_remove(reload_source_);
  reload_source_ = 0;
  reloads_unheard_ = 0;
  held_events_.clear();
  drag_ = Drag{};
  log::info("window main closed");
  if (quitting_) return;
  // The last window is gone: the shell asks to exit without a code, which a close prevents.
  request_exit(std::nullopt);
}

void GtkHost::run_setup_hook() {
  try {
    start_notice_ = run_backend_setup(*this);
    install_menu();
    // The hourly re-attestation thread starts here once verification is part of the program.
  } catch (const std::exception& e) {
    // A setup that cannot finish leaves no usable application.
    std::string line = fmt::format("Failed to setup app: {}\n", e.what());
    log::error("{}", line.substr(0, line.size() - 1));
    std::fflush(nullptr);
    (void)!write(STDERR_FILENO, line.data(), line.size());
    _exit(101);
  }
}

void GtkHost::install_menu() {
  const std::vector<Submenu> model = build_menu_model();
  GMenu* bar = menubar_;
  for (const Submenu& sub : model) {
    GMenu* menu = g_menu_new();
    GMenu* section = g_menu_new();
    for (const MenuItem& item : sub.items) {
      if (item.kind == MenuItemKind::Separator) {
        g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
        g_object_unref(section);
        section = g_menu_new();
        continue;
      }
      std::string action = item.kind == MenuItemKind::Custom ? item.id : predefined_action(item.kind);
      if (!g_action_map_lookup_action(G_ACTION_MAP(app_), action.c_str())) {
        GSimpleAction* act = g_simple_action_new(action.c_str(), nullptr);
        auto* binding = new ActionBinding{this, item.id, item.kind};
        g_signal_connect_data(
            act, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer d) {
              auto* b = static_cast<ActionBinding*>(d);
              if (b->kind == MenuItemKind::Custom) b->host->on_menu_item(b->id);
              else b->host->on_predefined(b->kind);
            }),
            binding, +[](gpointer d, GClosure*) { delete static_cast<ActionBinding*>(d); }, GConnectFlags(0));
        g_simple_action_set_enabled(act, item.enabled);
        g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(act));
        if (item.id == kMenuExportSelectedId) export_action_ = act;
        g_object_unref(act);
      }
      std::string detailed = "app." + action;
      GMenuItem* mi = g_menu_item_new(mnemonic_label(item.text, item.mnemonic).c_str(), detailed.c_str());
      if (!item.accelerator.empty()) {
        std::string accel = gtk_accelerator_name(item.accelerator);
        if (accelerator_is_display_only(item.kind)) {
          g_menu_item_set_attribute(mi, "accel", "s", accel.c_str());
        } else {
          const char* accels[] = {accel.c_str(), nullptr};
          gtk_application_set_accels_for_action(app_, detailed.c_str(), accels);
        }
      }
      g_menu_append_item(section, mi);
      g_object_unref(mi);
    }
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
    g_object_unref(section);
    g_menu_append_submenu(bar, mnemonic_label(sub.title, sub.mnemonic).c_str(), G_MENU_MODEL(menu));
    g_object_unref(menu);
  }
  export_enabled_ = false;
}

void GtkHost::on_menu_item(const std::string& id) {
  if (auto event = menu_event_for_id(id)) {
    emit(*event, nullptr);
    return;
  }
  if (id == kMenuCloseId) {
    // The same request as the window's own close button.
    if (window_) gtk_window_close(GTK_WINDOW(window_));
  }
}

void GtkHost::on_predefined(MenuItemKind kind) {
  switch (kind) {
    case MenuItemKind::About: {
      AboutInfo about = about_info();
      std::vector<const char*> authors;
      for (const auto& a : about.authors) authors.push_back(a.c_str());
      authors.push_back(nullptr);
      GtkWidget* dialog = gtk_about_dialog_new();
      gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(dialog), about.name.c_str());
      gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(dialog), about.version.c_str());
      gtk_about_dialog_set_comments(GTK_ABOUT_DIALOG(dialog), about.comments.c_str());
      gtk_about_dialog_set_authors(GTK_ABOUT_DIALOG(dialog), authors.data());
      gtk_about_dialog_set_website(GTK_ABOUT_DIALOG(dialog), about.website.c_str());
      // The application's own icon: without a logo the dialog shows the theme's missing-icon image.
      // It is read at the window's scale, so that it is sharp on a HiDPI screen.
      const int scale = window_ ? std::max(gtk_widget_get_scale_factor(window_), 1) : 1;
      const int logo_px = kAboutLogoSize * scale;
      bool logo_set = false;
      if (auto icon = app_icon_path()) {
        if (GdkPixbuf* logo = gdk_pixbuf_new_from_file_at_size(icon->c_str(), logo_px, logo_px, nullptr)) {
          gtk_about_dialog_set_logo(GTK_ABOUT_DIALOG(dialog), logo);
          if (scale > 1) show_at_scale(GTK_WIDGET(dialog), logo, scale);
          g_object_unref(logo);
          logo_set = true;
        }
      }
      if (logo_set) log::info("about box shown with the application icon ({} px at scale {})", logo_px, scale);
      else log::warn("about box shown without the application icon: none could be read from the bundle");
      if (window_) gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(window_));
      g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      // Closed, it gives the focus back to the page's control that had it, as the other dialogs do.
      g_signal_connect_swapped(dialog, "destroy", G_CALLBACK(+[](GtkHost* host) { host->give_focus_to_page(); }), this);
      gtk_widget_show(dialog);
      break;
    }
    case MenuItemKind::Minimize:
      if (window_) gtk_window_iconify(GTK_WINDOW(window_));
      break;
    case MenuItemKind::Quit: request_exit(std::nullopt); break;
    case MenuItemKind::Undo:
      if (view_) webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_UNDO);
      break;
    case MenuItemKind::Redo:
      if (view_) webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_REDO);
      break;
    case MenuItemKind::Cut:
      if (view_) webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_CUT);
      break;
    case MenuItemKind::Copy:
      if (view_) webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_COPY);
      break;
    case MenuItemKind::Paste:
      if (view_) webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_PASTE);
      break;
    case MenuItemKind::SelectAll:
      if (view_) webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_SELECT_ALL);
      break;
    default: break;
  }
}

void GtkHost::run_on_ui(std::function<void()> fn) { idle_call(std::move(fn)); }

bool GtkHost::on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }

Status GtkHost::open_external(const std::string& target) { return open_in_default_app(target); }

Status GtkHost::reset_window_size() {
  if (!window_ || !context_ || context_->windows.empty()) return Err{"main window not found"};
  const WindowConfig& c = context_->windows.front();
  GtkWindow* w = GTK_WINDOW(window_);
  if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
  resize_page_area(c.width, c.height);
  return ok_status();
}

void GtkHost::set_export_menu_enabled(bool enabled) {
  auto apply = [this, enabled] {
    export_enabled_ = enabled;
    if (export_action_) g_simple_action_set_enabled(export_action_, enabled);
  };
  if (on_ui_thread()) apply();
  else run_on_ui(apply);
}

void GtkHost::announce(const std::string& text, Announcement kind) {
  if (!on_ui_thread()) {
    run_on_ui([this, text, kind] { announce(text, kind); });
    return;
  }
  announcer_.say(text, kind == Announcement::Alert);
}

void GtkHost::request_exit(std::optional<int> code) {
  if (!on_ui_thread()) {
    run_on_ui([this, code] { request_exit(code); });
    return;
  }
  if (quitting_ || !exits_) return;
  if (exits_->exit_requested(code) == ExitRequests::Decision::Prevent) {
    log::info("exit request after the window closed: staying alive without a window");
    return;
  }
  log::info("exit request: active runs cleaned up");
  quit(code.value_or(0));
}

void GtkHost::quit(int status) {
  quitting_ = true;
  exit_status_ = status;
  save_window_geometry();
  log::info("exiting with status {}", status);
  g_application_quit(G_APPLICATION(app_));
}

void GtkHost::on_view_close(WebKitWebView* view) {
  // An automated session that ends closes its view: the application ends with it. Pages
  // themselves cannot close the window.
  if (automation_ && view == view_) request_exit(0);
}

WebKitWebView* GtkHost::on_automation_create_view() {
  if (!view_ && context_ && !context_->windows.empty()) create_main_window(context_->windows.front());
  if (window_) gtk_window_present(GTK_WINDOW(window_));
  return view_;
}

}  // namespace qm::gtk
