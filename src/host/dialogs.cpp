// Native dialogs for the page and the backend: file and folder choosers and confirmations, each
// answered from its "response" signal (no nested main loop).
#include <filesystem>
#include <unordered_map>

#include "host/gtk_host.hpp"
#include "host/reply_handle.hpp"
#include "platform/files.hpp"

namespace qm::gtk {

namespace {

std::optional<std::string> text_option(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool bool_option(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// A pattern that matches the extension in any letter case: "md" -> "*.[mM][dD]".
std::string extension_pattern(const std::string& ext) {
  std::string p = "*.";
  for (unsigned char c : ext) {
    if (std::isalpha(c)) {
      p += '[';
      p += static_cast<char>(std::tolower(c));
      p += static_cast<char>(std::toupper(c));
      p += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      p += '[';
      p += static_cast<char>(c);
      p += ']';
    } else {
      p += static_cast<char>(c);
    }
  }
  return p;
}

// Opens the chooser at the stored path, or in the home folder when none is stored (or it is
// gone): GTK would otherwise open "Recent", where a typed path cannot be chosen.
void set_default_path(GtkFileChooser* chooser, const std::optional<std::string>& path, bool directory) {
  if (path && !path->empty()) {
    if (is_dir_following_links(*path)) {
      gtk_file_chooser_set_current_folder(chooser, path->c_str());
      return;
    }
    if (!directory && path_exists(*path)) {
      gtk_file_chooser_set_filename(chooser, path->c_str());
      return;
    }
    std::filesystem::path parent = std::filesystem::path(*path).parent_path();
    if (!parent.empty() && is_dir_following_links(parent)) {
      gtk_file_chooser_set_current_folder(chooser, parent.c_str());
      return;
    }
  }
  gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
}

struct ChooserJob {
  std::function<void(GtkFileChooserNative*, gint)> done;
  GtkHost* host;
};

void run_chooser(GtkHost* host, GtkFileChooserNative* native, std::function<void(GtkFileChooserNative*, gint)> done) {
  auto* job = new ChooserJob{std::move(done), host};
  g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     auto* j = static_cast<ChooserJob*>(data);
                     auto native = GTK_FILE_CHOOSER_NATIVE(d);
                     try {
                       j->done(native, response);
                     } catch (...) {
                     }
                     j->host->give_focus_to_page();
                     delete j;
                     g_object_unref(native);
                   }),
                   job);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

// The keys held down, by hardware key code: the time of their last press (the event's, in ms) and
// the window the first press went to. A key held repeats as presses without releases, and a repeat
// carries no mark of its own here: a press of a key pressed before and not let go since is a
// repeat. A release can go to no window of ours: a dialog closed by the press itself (Escape) is
// gone when the key is let go, so the keys first pressed in a dialog are forgotten as it goes; and
// a press that comes long after the last (the focus left meanwhile) is a new one.
struct HeldKey {
  guint32 last_press;
  GtkWidget* pressed_in;
};
std::unordered_map<guint16, HeldKey> held_keys;
constexpr guint32 kRepeatGapMs = 1000;

// Notes a press in window; whether it is a repeat of a key held down.
bool note_press(GtkWidget* window, const GdkEventKey* e) {
  auto [it, fresh] = held_keys.try_emplace(e->hardware_keycode, HeldKey{e->time, window});
  if (fresh) return false;
  const guint32 gap = e->time - it->second.last_press;
  it->second.last_press = e->time;
  if (gap < kRepeatGapMs) return true;
  it->second.pressed_in = window;
  return false;
}

gboolean note_release(GtkWidget*, GdkEventKey* e, gpointer) {
  held_keys.erase(e->hardware_keycode);
  return FALSE;
}

// Forgets the keys first pressed in a window that goes: their release may reach none of ours.
void forget_keys_pressed_in(GtkWidget* window) {
  std::erase_if(held_keys, [window](const auto& k) { return k.second.pressed_in == window; });
}

// The keys that answer a dialog: Enter presses its focused (or default) button, Space its focused
// one, Escape closes it. Space in a field is typed.
bool answers(GtkWidget* dialog, const GdkEventKey* e) {
  switch (e->keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
    case GDK_KEY_Escape: return true;
    case GDK_KEY_space:
    case GDK_KEY_KP_Space: {
      GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog));
      return !(focus && GTK_IS_EDITABLE(focus));
    }
    default: return false;
  }
}

// A dialog of the window takes no repeat of a key that answers it: Enter held on the page's control
// that asked the question (or whose release a loaded machine delivers late) would answer it as it
// opens, before it is read.
void hold_back_repeats(GtkWidget* dialog) {
  // Once per dialog, however often it is realized: a second look at a press would take it for its
  // own repeat.
  if (g_object_get_data(G_OBJECT(dialog), "qm-repeats-held")) return;
  g_object_set_data(G_OBJECT(dialog), "qm-repeats-held", dialog);
  g_signal_connect(dialog, "key-press-event", G_CALLBACK(+[](GtkWidget* w, GdkEventKey* e, gpointer) -> gboolean {
                     return note_press(w, e) && answers(w, e);
                   }),
                   nullptr);
  g_signal_connect(dialog, "key-release-event", G_CALLBACK(note_release), nullptr);
  g_signal_connect(dialog, "unmap", G_CALLBACK(forget_keys_pressed_in), nullptr);
}

}  // namespace

void GtkHost::watch_held_keys(GtkWidget* window) {
  g_signal_connect(window, "key-press-event", G_CALLBACK(+[](GtkWidget* w, GdkEventKey* e, gpointer) -> gboolean {
                     note_press(w, e);
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "key-release-event", G_CALLBACK(note_release), nullptr);
}

void GtkHost::fit_dialogs_to_screen() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  // An emission hook of "realize" runs after the widget's own realize (where a file chooser takes
  // its remembered size) and before the window is sized and shown.
  g_signal_add_emission_hook(
      g_signal_lookup("realize", GTK_TYPE_WIDGET), 0,
      +[](GSignalInvocationHint*, guint count, const GValue* values, gpointer self) -> gboolean {
        if (count < 1) return TRUE;
        GObject* widget = static_cast<GObject*>(g_value_get_object(&values[0]));
        if (!GTK_IS_WINDOW(widget)) return TRUE;
        auto* host = static_cast<GtkHost*>(self);
        GtkWindow* window = GTK_WINDOW(widget);
        if (host->main_window() && gtk_window_get_transient_for(window) == host->main_window()) {
          host->fit_dialog_to_screen(window);
          if (GTK_IS_DIALOG(window)) hold_back_repeats(GTK_WIDGET(window));
          // Where the window manager put it is known once it is shown.
          g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer self) -> gboolean {
                             static_cast<GtkHost*>(self)->keep_dialog_on_screen(GTK_WINDOW(w));
                             return FALSE;
                           }),
                           self);
          // Its frame may be told after it is shown (fluxbox): until then the frame's size is a
          // guess, and a dialog as tall as the room would end below it by the difference.
          gtk_widget_add_events(GTK_WIDGET(window), GDK_PROPERTY_CHANGE_MASK);
          g_signal_connect(window, "property-notify-event",
                           G_CALLBACK(+[](GtkWidget* w, GdkEventProperty* event, gpointer self) -> gboolean {
                             if (gtk_widget_get_mapped(w) &&
                                 event->atom == gdk_atom_intern_static_string("_NET_FRAME_EXTENTS")) {
                               static_cast<GtkHost*>(self)->keep_dialog_on_screen(GTK_WINDOW(w));
                             }
                             return FALSE;
                           }),
                           self);
        }
        return TRUE;
      },
      this, nullptr);
}

void GtkHost::pick_folder(const FolderDialogRequest& request, std::function<void(std::optional<std::string>)> done) {
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(request.title.empty() ? "Choose Folder" : request.title.c_str(), main_window(),
                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                  request.accept_label.empty() ? "_Select" : request.accept_label.c_str(), "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_file_chooser_set_create_folders(chooser, request.can_create_folders);
  set_default_path(chooser, request.default_path, true);
  run_chooser(this, native, [done = std::move(done)](GtkFileChooserNative* n, gint response) {
    std::optional<std::string> choice;
    if (response == GTK_RESPONSE_ACCEPT) {
      if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(n))) {
        choice = f;
        g_free(f);
      }
    }
    done(choice);
  });
}

void GtkHost::dialog_open(const Json& args, std::shared_ptr<ReplyHandle> reply) {
  const bool directory = bool_option(args, "directory");
  const bool multiple = bool_option(args, "multiple");
  auto title = text_option(args, "title");
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title ? title->c_str() : (directory ? "Choose Folder" : "Choose File"), main_window(),
                                  directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                                  directory ? "_Select" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (directory) gtk_file_chooser_set_create_folders(chooser, TRUE);
  set_default_path(chooser, text_option(args, "defaultPath"), directory);
  if (auto it = args.find("filters"); !directory && it != args.end() && it->is_array()) {
    for (const Json& f : *it) {
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.value("name", std::string("Files")).c_str());
      if (auto exts = f.find("extensions"); exts != f.end() && exts->is_array()) {
        for (const Json& e : *exts) {
          if (e.is_string()) gtk_file_filter_add_pattern(filter, extension_pattern(e.get<std::string>()).c_str());
        }
      }
      gtk_file_chooser_add_filter(chooser, filter);
    }
  }
  run_chooser(this, native, [reply, multiple](GtkFileChooserNative* n, gint response) {
    if (response != GTK_RESPONSE_ACCEPT) {
      reply->answer(Outcome::success(nullptr));
      return;
    }
    Json chosen = Json::array();
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(n));
    for (GSList* l = files; l; l = l->next) {
      chosen.push_back(static_cast<char*>(l->data));
      g_free(l->data);
    }
    g_slist_free(files);
    if (multiple) reply->answer(Outcome::success(chosen));
    else reply->answer(Outcome::success(chosen.empty() ? Json(nullptr) : chosen[0]));
  });
}

void GtkHost::dialog_confirm(const Json& args, std::shared_ptr<ReplyHandle> reply) {
  const std::string message = text_option(args, "message").value_or("");
  const std::string kind = text_option(args, "kind").value_or("info");
  // A question whose yes destroys something: Enter and Escape both answer no, the yes button
  // says what it does and is drawn as a destructive action.
  const bool destructive = bool_option(args, "destructive");
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                        : kind == "error" ? GTK_MESSAGE_ERROR
                                          : GTK_MESSAGE_QUESTION;
  // The question, then what follows its first blank line as the dialog's secondary text: two labels,
  // each of which a screen reader reads.
  const size_t blank = message.find("\n\n");
  GtkWidget* dialog =
      gtk_message_dialog_new(main_window(), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                             GTK_BUTTONS_NONE, "%s", message.substr(0, blank).c_str());
  if (blank != std::string::npos)
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.substr(blank + 2).c_str());
  const auto title = text_option(args, "title");
  if (title) gtk_window_set_title(GTK_WINDOW(dialog), title->c_str());
  GtkWidget* cancel =
      gtk_dialog_add_button(GTK_DIALOG(dialog), text_option(args, "cancelLabel").value_or("Cancel").c_str(),
                            GTK_RESPONSE_CANCEL);
  GtkWidget* ok =
      gtk_dialog_add_button(GTK_DIALOG(dialog), text_option(args, "okLabel").value_or("OK").c_str(), GTK_RESPONSE_OK);
  if (destructive) {
    gtk_style_context_add_class(gtk_widget_get_style_context(ok), GTK_STYLE_CLASS_DESTRUCTIVE_ACTION);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    gtk_widget_grab_focus(cancel);
  } else {
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  }
  // A screen reader names the dialog by its title and reads its question once, from its labels (a
  // description as well would have it read twice).
  if (title) atk_object_set_name(gtk_widget_get_accessible(dialog), title->c_str());
  auto* held = new std::shared_ptr<ReplyHandle>(std::move(reply));
  g_signal_connect_swapped(dialog, "destroy", G_CALLBACK(+[](GtkHost* host) { host->give_focus_to_page(); }), this);
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* r = static_cast<std::shared_ptr<ReplyHandle>*>(data);
        (*r)->answer(Outcome::success(response == GTK_RESPONSE_OK));
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      held,
      +[](gpointer data, GClosure*) {
        // Destroyed without a response (the window went away): the request
        // is answered as a "no".
        auto* r = static_cast<std::shared_ptr<ReplyHandle>*>(data);
        (*r)->answer(Outcome::success(false));
        delete r;
      },
      GConnectFlags(0));
  gtk_widget_show(dialog);
}

}  // namespace qm::gtk
