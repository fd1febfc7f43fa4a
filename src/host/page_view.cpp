// The web view of the window "main": the embedded page served from app://localhost, the
// navigation policy, and the page's bridge (commands in, replies and events out).
#include <brotli/decode.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "host/bridge_script.hpp"
#include "host/page_link_opener.hpp"
#include "host/gtk_host.hpp"
#include "host/reply_handle.hpp"
#include "host/ui_thread.hpp"
#include "platform/log.hpp"
#include "storage/launch_trace.hpp"
#include "shell/window_state.hpp"
#include "trust/updater.hpp"

namespace qm::gtk {

namespace {

// Most events kept while the page is not listening yet; flush_events drops the oldest beyond this,
// so 20005 held events lose their first 5.
constexpr size_t kHeldEventLimit = 20000;

// Matches by prefix against the page's own origin, computed once on first use from page_url with
// an empty path; a null uri is never a page uri.
bool is_page_uri(const char* uri) {
  static const std::string prefix = page_url("");
  return uri && std::strncmp(uri, prefix.c_str(), prefix.size()) == 0;
}

}  // namespace

namespace {

// Wraps a reply handle for the command registry, which may answer from another thread: the answer
// is always given on the UI thread, and the shared handle lives until then, so a responder that is
// never called still answers through the handle's destructor.
Responder responder_for(GtkHost* host, std::shared_ptr<ReplyHandle> handle) {
  return [host, handle](Outcome outcome) {
    if (host->on_ui_thread()) {
      handle->answer(outcome);
    } else {
      host->run_on_ui([handle, outcome = std::move(outcome)] { handle->answer(outcome); });
    }
  };
}

}  // namespace

// Builds the single web view: the bridge script runs at document start in the top frame only,
// developer tools, pop-ups, back/forward gestures, page cache and HTML5 databases are off, and
// every signal the host needs is connected before the view is returned.
WebKitWebView* GtkHost::create_view() {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string source = bridge_script(token_);
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  g_object_set(settings, "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
               "enable-back-forward-navigation-gestures", FALSE, "enable-page-cache", FALSE, "enable-html5-database",
               FALSE, nullptr);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                            ucm, "settings", settings, "is-controlled-by-automation",
                                            automation_ ? TRUE : FALSE, nullptr));
  g_object_unref(settings);

  // The handler finds its host through the "qm-host" data on the view, set below; a view without
  // it answers FALSE, leaving the message unhandled.
  g_signal_connect(ucm, "script-message-with-reply-received::__quillmere",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer v) -> gboolean {
                     auto* view = WEBKIT_WEB_VIEW(v);
                     auto* host = static_cast<GtkHost*>(g_object_get_data(G_OBJECT(view), "qm-host"));
                     return host ? host->on_script_message(view, value, reply) : FALSE;
                   }),
                   view);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kBridgeHandler, nullptr);
  // The view now holds the content manager, so this reference can go.
  g_object_unref(ucm);
  g_object_set_data(G_OBJECT(view), "qm-host", this);

  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer self)
                                  -> gboolean { return static_cast<GtkHost*>(self)->on_decide_policy(v, d, t); }),
                   this);
  // Every request for a new window is refused here; returning no view makes WebKit open nothing.
  g_signal_connect(view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer) -> GtkWidget* {
                     WebKitURIRequest* r = webkit_navigation_action_get_request(action);
                     log::info("new window refused: {}", r ? webkit_uri_request_get_uri(r) : "");
                     return nullptr;
                   }),
                   this);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer self) {
                     static_cast<GtkHost*>(self)->on_load_changed(v, e);
                   }),
                   this);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason r, gpointer self) {
                     static_cast<GtkHost*>(self)->on_web_process_terminated(v, r);
                   }),
                   this);
  g_signal_connect(view, "close",
                   G_CALLBACK(+[](WebKitWebView* v, gpointer self) { static_cast<GtkHost*>(self)->on_view_close(v); }),
                   this);
  g_signal_connect(view, "drag-motion",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, int x, int y, guint t, gpointer self) -> gboolean {
                     return static_cast<GtkHost*>(self)->on_drag_motion(c, x, y, t);
                   }),
                   this);
  g_signal_connect(view, "drag-drop",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, int x, int y, guint t, gpointer self) -> gboolean {
                     return static_cast<GtkHost*>(self)->on_drag_drop(c, x, y, t);
                   }),
                   this);
  // When the host has taken the drag over, the view's own drag-leave handling is stopped so the
  // page does not see it.
  g_signal_connect(view, "drag-leave", G_CALLBACK(+[](GtkWidget* w, GdkDragContext* c, guint t, gpointer self) {
                     if (static_cast<GtkHost*>(self)->on_drag_leave(c, t))
                       g_signal_stop_emission_by_name(w, "drag-leave");
                   }),
                   this);
  g_signal_connect(view, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget* w, GdkDragContext* c, int x, int y, GtkSelectionData* d, guint i, guint t,
                                  gpointer self) {
                     if (static_cast<GtkHost*>(self)->on_drag_data_received(c, x, y, d, i, t)) {
                       g_signal_stop_emission_by_name(w, "drag-data-received");
                     }
                   }),
                   this);
  return view;
}

void GtkHost::on_load_changed(WebKitWebView* view, WebKitLoadEvent event) {
  // Load events of any other view leave the page state alone.
  if (view != view_) return;
  if (event == WEBKIT_LOAD_STARTED) {
    // A new document (first load, reload after a crash): it listens again once it says so.
    page_ready_ = false;
    log::info("page load started");
    ltrace_backend("host: page load started");
  }
}

gboolean GtkHost::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  // Response decisions and other types keep WebKit's default handling by returning FALSE.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // Only same-window navigation to the page's own origin is let through; a new-window request is
  // refused even for a page address.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Everything else stays out of the window. A link the user clicked to an address the opener
  // allows opens in the browser instead.
  std::string target = uri ? uri : "";
  // All three must hold: a link click, made by a user gesture, to an address the opener scope
  // allows; anything else is only logged and ignored.
  if (context_ && webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      webkit_navigation_action_is_user_gesture(action) && opener_scope_allows(*context_, target)) {
    if (auto opened = open_page_link(target); !opened) log::warn("open link: {}", opened.error());
  } else {
    log::info("navigation refused: {}", target);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GtkHost::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason) {
  if (view != view_) return;
  page_ready_ = false;
  // The page is loaded again at once; a web process that keeps ending before the page listens
  // (a broken graphics stack, say) gets a growing pause first, 1 s doubling up to 32 s, rather
  // than a loop that keeps a core busy.
  const int unheard = reloads_unheard_++;
  // Worked values: the first end (unheard 0) reloads at once, then 1 s, 2 s, 4 s, 8 s, 16 s, and
  // from the sixth unheard reload on the shift stays at 5, so 32 s.
  const guint delay_s = unheard == 0 ? 0 : 1u << std::min(unheard - 1, 5);
  log::warn("web process ended ({}); reloading the page{}",
            reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated",
            delay_s == 0 ? std::string() : fmt::format(" in {} s", delay_s));
  // At most one reload is pending: a newer end replaces the timer of an earlier one.
  if (reload_source_) g_source_remove(reload_source_);
  // A timer of milliseconds: one of whole seconds is moved to the session's second mark and may
  // come up to a quarter of a second before the pause it said.
  reload_source_ = g_timeout_add(
      delay_s * 1000u,
      [](gpointer data) -> gboolean {
        auto* host = static_cast<GtkHost*>(data);
        // Cleared first, since returning G_SOURCE_REMOVE ends this source and its id must not be
        // removed again.
        host->reload_source_ = 0;
        // Reloads the URL of the first configured window; with no view, context or window nothing
        // is loaded and the page stays down.
        if (host->view_ && host->context_ && !host->context_->windows.empty())
          webkit_web_view_load_uri(host->view_, page_url(host->context_->windows.front().url).c_str());
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkHost::serve_asset(WebKitURISchemeRequest* request) {
  auto fail = [request](int code, const std::string& text) {
    GError* error = g_error_new_literal(G_IO_ERROR, code, text.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  };
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  const bool local = parsed && g_uri_get_host(parsed) && std::strcmp(g_uri_get_host(parsed), "localhost") == 0;
  std::string path = parsed ? g_uri_get_path(parsed) : "";
  if (parsed) g_uri_unref(parsed);
  if (!local || !context_) return fail(G_IO_ERROR_PERMISSION_DENIED, "not served");
  if (path.empty() || path == "/") path = "/index.html";
  const EmbeddedAsset* asset = context_->find_asset(path);
  if (!asset) return fail(G_IO_ERROR_NOT_FOUND, "not found: " + path);

  // g_malloc returns null for 0 bytes, so an empty asset still gets a one-byte buffer to decode
  // into.
  auto* raw = static_cast<uint8_t*>(g_malloc(asset->raw_size ? asset->raw_size : 1));
  size_t n = asset->raw_size;
  // n goes in as the buffer's capacity and comes back as the decoded length; a success that
  // decodes fewer bytes than raw_size still counts as damage.
  if (BrotliDecoderDecompress(asset->size, asset->data, &n, raw) != BROTLI_DECODER_RESULT_SUCCESS ||
      n != asset->raw_size) {
    g_free(raw);
    log::error("asset {} is damaged", path);
    return fail(G_IO_ERROR_FAILED, "damaged asset: " + path);
  }
  // The bytes object takes over raw, and the stream keeps its own reference, so both local
  // references are dropped at once.
  GBytes* bytes = g_bytes_new_take(raw, n);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(n));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->content_type);
  // The content type is set on the response and repeated in the header set, which also carries the
  // page's content security policy and turns off sniffing, caching and referrers.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->content_type);
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "Referrer-Policy", "no-referrer");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Always reports the message handled; an exception from dispatch becomes a failure answer, and an
// answer already given makes that later one do nothing.
bool GtkHost::on_script_message(WebKitWebView* view, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto handle = std::make_shared<ReplyHandle>(this, reply, jsc_value_get_context(value));
  try {
    dispatch_message(view, value, handle);
  } catch (const std::exception& e) {
    handle->answer(Outcome::failure(e.what()));
  } catch (...) {
    handle->answer(Outcome::failure("request failed"));
  }
  return TRUE;
}

void GtkHost::dispatch_message(WebKitWebView* view, JSCValue* value, std::shared_ptr<ReplyHandle> handle) {
  // Only the page of the window "main", at its own origin, reaches the host.
  if (view != view_ || !is_page_uri(webkit_web_view_get_uri(view)) || !jsc_value_is_string(value)) {
    handle->answer(Outcome::failure("request refused"));
    return;
  }
  char* text = jsc_value_to_string(value);
  std::string err;
  auto message = parse_page_json(text ? text : "", &err);
  g_free(text);
  // Besides a string "cmd", the message must carry the token baked into the bridge script when the
  // view was made; any mismatch gets the same refusal text.
  if (!message || !message->is_object() || !message->contains("t") || (*message)["t"] != token_ ||
      !message->contains("cmd") || !(*message)["cmd"].is_string()) {
    handle->answer(Outcome::failure("request refused"));
    return;
  }
  std::string cmd = (*message)["cmd"].get<std::string>();
  // Missing args become an empty object, not null.
  Json args = message->contains("args") ? (*message)["args"] : Json::object();
  if (is_host_command(cmd)) {
    handle_host_command(cmd, args, handle);
    return;
  }
  if (!registry_) {
    handle->answer(Outcome::failure("Command " + cmd + " not found"));
    return;
  }
  // Registry commands answer through the responder, from whatever thread completes them.
  registry_->invoke(cmd, std::move(args), responder_for(this, handle));
  return;
}

// May be called from any thread: events queue under the mutex, and only the first event after a
// flush schedules one idle call, so a burst of emits costs a single flush.
void GtkHost::emit(const std::string& event, const Json& payload) {
  // Bytes kept: a path dropped in a folder whose name is not UTF-8 comes back whole.
  std::string text = to_compact_keeping_bytes(payload);
  bool schedule = false;
  {
    std::lock_guard<std::mutex> lock(events_mutex_);
    pending_events_.emplace_back(event, std::move(text));
    if (!flush_scheduled_) flush_scheduled_ = schedule = true;
  }
  // Scheduled outside the lock; idle_call never runs the flush inline.
  if (schedule) idle_call([this] { flush_events(); });
}

void GtkHost::flush_events() {
  std::vector<std::pair<std::string, std::string>> batch;
  {
    std::lock_guard<std::mutex> lock(events_mutex_);
    // Swapping under the lock takes the whole queue and lets the next emit schedule a new flush.
    batch.swap(pending_events_);
    flush_scheduled_ = false;
  }
  // The pending batch is dropped too, together with everything held for the page.
  if (!view_) {
    // No window: events go nowhere.
    held_events_.clear();
    return;
  }
  // Events are held in arrival order until the page says it listens; the overflow warning is
  // logged once per wait, reset by shell:ready.
  for (auto& e : batch) held_events_.push_back(std::move(e));
  if (!page_ready_) {
    while (held_events_.size() > kHeldEventLimit) {
      held_events_.pop_front();
      if (!held_overflow_logged_) {
        log::warn("events: the page has not started listening; dropping the oldest held events");
        held_overflow_logged_ = true;
      }
    }
    return;
  }
  if (held_events_.empty()) return;
  // Builds window.__quillmere.__deliver([["name",payload],...]) in one script; the guard makes it
  // a no-op if the bridge object is missing, and payloads are already compact JSON.
  std::string script = "window.__quillmere&&window.__quillmere.__deliver([";
  bool first = true;
  for (const auto& [name, payload] : held_events_) {
    if (!first) script += ',';
    first = false;
    script += '[';
    script += to_compact(Json(name));
    script += ',';
    script += payload;
    script += ']';
  }
  script += "]);";
  held_events_.clear();
  // Fire and forget: no callback, so the script's result and errors are not observed.
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void GtkHost::handle_host_command(const std::string& cmd, const Json& args, std::shared_ptr<ReplyHandle> reply) {
  // shell:ready needs no permission. It marks the page listening, resets the reload backoff, and
  // delivers held events before answering.
  if (cmd == "shell:ready") {
    ltrace_backend("host: page listens");
    log::info("the page listens for events");
    page_ready_ = true;
    reloads_unheard_ = 0;
    // A new version on trial has now shown that it works: it becomes the installed one.
    confirm_update_start();
    held_overflow_logged_ = false;
    flush_events();
    reply->answer(Outcome::success(nullptr));
    return;
  }
  // Every other host command must be allowed for window "main"; a refusal answers with its text.
  if (auto refused = check_host_permission(*context_, "main", cmd)) {
    reply->answer(Outcome::failure(*refused));
    return;
  }
  // The folder a file dialog opens at is a path; every other string of these calls is text.
  static constexpr std::string_view kPathMembers[] = {"defaultPath"};
  // Non-object args become an empty object, so the a.value lookups below fall back to their
  // defaults.
  const Json a = args.is_object() ? taken_page_value(args, kPathMembers) : Json::object();
  try {
    // Dialogs answer through the handle themselves, possibly later.
    if (cmd == "shell:dialog.open") return dialog_open(a, reply);
    if (cmd == "shell:dialog.confirm") return dialog_confirm(a, reply);
    if (cmd == "shell:opener.open_url") {
      std::string url = a.value("url", std::string());
      // The same opener scope as link clicks applies; an empty url is checked like any other.
      if (!opener_scope_allows(*context_, url)) {
        reply->answer(Outcome::failure("Not allowed to open url " + url));
        return;
      }
      Status opened = open_page_link(url);
      reply->answer(opened ? Outcome::success(nullptr) : Outcome::failure(opened.error()));
      return;
    }
    if (cmd == "shell:window_state.filename") {
      reply->answer(Outcome::success(kWindowStateFileName));
      return;
    }
    if (cmd == "shell:window_state.save") {
      save_window_geometry();
      reply->answer(Outcome::success(nullptr));
      return;
    }
    if (cmd == "shell:window_state.restore") {
      if (window_ && !context_->windows.empty()) {
        const WindowConfig& c = context_->windows.front();
        const WindowSize smallest = smallest_page();
        // A saved size is used only if the state file has one for this window's label, and the
        // current smallest page is passed along with it.
        if (auto g = load_window_geometry(window_state_file(), c.label, smallest.width, smallest.height)) {
          resize_page_area(g->width, g->height);
          // Moved only when both coordinates were saved and place_on_screen gives a place, which
          // it does only on displays that report positions.
          if (g->x && g->y) {
            if (const auto place = place_on_screen({*g->x, *g->y}, {g->width, g->height})) {
              gtk_window_move(GTK_WINDOW(window_), place->x, place->y);
            }
          }
        }
      }
      reply->answer(Outcome::success(nullptr));
      return;
    }
  } catch (const std::exception& e) {
    reply->answer(Outcome::failure(e.what()));
    return;
  }
  // Reached by any unknown host command, including ones that passed the permission check.
  reply->answer(Outcome::failure(cmd + " is not supported"));
}

}  // namespace qm::gtk
