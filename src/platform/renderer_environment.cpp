#include "platform/renderer_environment.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>

namespace qm {

bool has_gpu_render_node() {
  DIR* dir = ::opendir("/dev/dri");
  if (!dir) return false;
  bool found = false;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strncmp(e->d_name, "renderD", 7) != 0) continue;
    if (::faccessat(::dirfd(dir), e->d_name, R_OK | W_OK, 0) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

std::vector<std::string> software_rendering_settings(bool gpu, const std::function<bool(const char*)>& is_set) {
  std::vector<std::string> out;
  if (gpu) return out;
  for (const char* name : {"WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE"})
    if (!is_set(name)) out.emplace_back(name);
  return out;
}

bool window_paints_without_gl(bool gpu, const std::function<const char*(const char*)>& value) {
  if (gpu) return false;
  for (const char* name : {"WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE"}) {
    const char* v = value(name);
    if (!v || std::strcmp(v, "0") == 0) return false;
  }
  return true;
}

namespace {

// The GL library (libglvnd) picks its drivers once, at its first call, from the driver list the
// environment names. That first call is made here with a list naming no driver, so that the
// library of this process has none; the environment is put back at once, so the web process,
// started later, finds the drivers as usual. A library that is not loaded is left alone.
void keep_gl_drivers_out_of_this_process() {
  void* egl = ::dlopen("libEGL.so.1", RTLD_LAZY | RTLD_NOLOAD);
  if (!egl) return;
  using QueryString = const char* (*)(void* display, int32_t name);
  constexpr int32_t kEglExtensions = 0x3055;
  if (auto query = reinterpret_cast<QueryString>(::dlsym(egl, "eglQueryString"))) {
    constexpr const char* kDriverList = "__EGL_VENDOR_LIBRARY_FILENAMES";
    const char* own = ::getenv(kDriverList);
    const std::optional<std::string> saved = own ? std::optional<std::string>(own) : std::nullopt;
    ::setenv(kDriverList, "/dev/null", 1);
    query(nullptr, kEglExtensions);
    if (saved) ::setenv(kDriverList, saved->c_str(), 1);
    else ::unsetenv(kDriverList);
  }
  ::dlclose(egl);
}

}  // namespace

void apply_renderer_environment() {
  auto is_set = [](const char* name) { return ::getenv(name) != nullptr; };
  const bool gpu = has_gpu_render_node();
  for (const std::string& name : software_rendering_settings(gpu, is_set)) ::setenv(name.c_str(), "1", 0);
  if (window_paints_without_gl(gpu, [](const char* name) { return ::getenv(name); })) {
    // GDK would open GL on the display only to pick a visual for GL drawing.
    ::setenv("GDK_GL", "disable", 0);
    keep_gl_drivers_out_of_this_process();
  }
}

}  // namespace qm
