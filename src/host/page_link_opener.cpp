/*
 * Accepts any address that parses as a URI and launches it asynchronously; failures after the
 * launch are logged, not returned.
 */
#include "host/page_link_opener.hpp"

#include <gio/gio.h>

#include "platform/log.hpp"

namespace qm::gtk {

Status open_page_link(const std::string& url) {
  if (url.empty() || !g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    return Err{"Not allowed to open url " + url};
  }
  // The heap copy outlives url until the callback deletes it.
  g_app_info_launch_default_for_uri_async(
      url.c_str(), nullptr, nullptr,
      +[](GObject*, GAsyncResult* res, gpointer data) {
        auto* u = static_cast<std::string*>(data);
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri_finish(res, &error)) {
          log::warn("open_url: {}: {}", *u, error ? error->message : "failed");
          if (error) g_error_free(error);
        }
        delete u;
      },
      new std::string(url));
  return ok_status();
}

}  // namespace qm::gtk
