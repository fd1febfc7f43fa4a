/*
 * Turns a target into a URI and hands it to the desktop's default handler without waiting for it.
 * An absolute path must exist and becomes a file URI, any other target must begin with a listed
 * scheme, and anything else is refused with an error.
 */
#include "host/opener.hpp"

#include <gio/gio.h>

#include <filesystem>

#include "platform/log.hpp"

namespace qm::gtk {

namespace {

bool allowed_scheme(const std::string& target) {
  static const char* schemes[] = {"http://", "https://", "mailto:", "tel:", "obsidian://"};
  for (const char* s : schemes) {
    if (g_ascii_strncasecmp(target.c_str(), s, strlen(s)) == 0) return true;
  }
  return false;
}

}  // namespace

Status open_with_default_app(const std::string& target) {
  std::string uri;
  if (!target.empty() && target[0] == '/') {
    std::error_code ec;
    if (!std::filesystem::exists(target, ec)) return Err{"path does not exist: " + target};
    GFile* file = g_file_new_for_path(target.c_str());
    char* u = g_file_get_uri(file);
    uri = u;
    g_free(u);
    g_object_unref(file);
  } else if (allowed_scheme(target)) {
    uri = target;
  } else {
    return Err{"refusing to open " + target + ": not an absolute path or an allowed address"};
  }
  // Returns before the launch ends, so OK means only that it started; the callback logs a failure
  // and deletes the heap copy of the URI it owns.
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), nullptr, nullptr,
      +[](GObject*, GAsyncResult* res, gpointer data) {
        auto* u = static_cast<std::string*>(data);
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri_finish(res, &error)) {
          log::warn("open: {}: {}", *u, error ? error->message : "failed");
          if (error) g_error_free(error);
        }
        delete u;
      },
      new std::string(uri));
  return ok_status();
}

}  // namespace qm::gtk
