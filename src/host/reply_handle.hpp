#pragma once
// One page request waiting for its answer.
#include <string>

#include "host/gtk_host.hpp"
#include "host/ui_thread.hpp"
#include "platform/text_format.hpp"

namespace qm::gtk {

// Answered exactly once, on the UI thread; WebKit
// objects are released only there.
struct ReplyHandle {
  GtkHost* host;
  WebKitScriptMessageReply* reply;
  JSCContext* js;

  ReplyHandle(GtkHost* h, WebKitScriptMessageReply* r, JSCContext* c)
      : host(h), reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}

  void answer(const Outcome& outcome) {
    if (!reply) return;
    if (outcome.ok) {
      std::string text = outcome.text();
      JSCValue* v = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
    } else {
      // The page gets an error text as UTF-8 (a byte of a path that is not is shown as U+FFFD).
      webkit_script_message_reply_return_error_message(reply, utf8_lossy(outcome.error).c_str());
    }
    release(reply, js);
    reply = nullptr;
    js = nullptr;
  }

  static void release(WebKitScriptMessageReply* r, JSCContext* c) {
    webkit_script_message_reply_unref(r);
    g_object_unref(c);
  }

  ~ReplyHandle() {
    if (!reply) return;
    WebKitScriptMessageReply* r = reply;
    JSCContext* c = js;
    auto finish = [r, c] {
      webkit_script_message_reply_return_error_message(r, "the request was dropped without an answer");
      release(r, c);
    };
    if (host->on_ui_thread()) finish();
    else idle_call(finish);
  }
};

}  // namespace qm::gtk
