#include "platform/renderer_environment.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>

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

void apply_renderer_environment() {
  auto is_set = [](const char* name) { return ::getenv(name) != nullptr; };
  for (const std::string& name : software_rendering_settings(has_gpu_render_node(), is_set))
    ::setenv(name.c_str(), "1", 0);
}

}  // namespace qm
