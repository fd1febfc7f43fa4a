#pragma once
// How the web view renders where no GPU is at hand. Without a GPU, WebKit's accelerated
// compositing and its DMA-BUF renderer run on a software GL stack in the web process, which costs
// about a third of the window's memory at idle and draws no faster than plain CPU painting; with
// a GPU they are what keeps scrolling and animation smooth, so they stay on.
#include <functional>
#include <string>
#include <vector>

namespace qm {

// Whether this machine has a GPU render node the process may open (/dev/dri/renderD*).
bool has_gpu_render_node();

// The variables to set to 1 before the web view starts: none with a GPU; without one, those of
// WEBKIT_DISABLE_DMABUF_RENDERER and WEBKIT_DISABLE_COMPOSITING_MODE that the user has not set
// (a value of their own, "0" included, always wins).
std::vector<std::string> software_rendering_settings(bool gpu, const std::function<bool(const char*)>& is_set);

// Whether the window's own process paints without GL: no GPU, and the DMA-BUF renderer and
// compositing both off (value is getenv; WebKit takes any value but "0" as off).
bool window_paints_without_gl(bool gpu, const std::function<const char*(const char*)>& value);

// Applies them to the process environment; call before any thread or web view starts. When the
// window then paints without GL, the GL drivers are also kept out of this process (not out of
// the web process): GDK and WebKit still ask the GL libraries about themselves here at start,
// which would load the software driver and the compiler it brings, some 25 MB that nothing here
// uses. GDK's GL is turned off ("GDK_GL=disable", unless the user set GDK_GL). The home and XDG
// folders are adopt_resolved_folders' business (platform/environment.hpp), which runs first.
void apply_renderer_environment();

}  // namespace qm
