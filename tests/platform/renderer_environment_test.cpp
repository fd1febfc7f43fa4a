/*
 * Checks how renderer settings are chosen from whether a GPU is present and from what the user has
 * already set. One test checks which WebKit variables software_rendering_settings asks to set. The
 * other checks when window_paints_without_gl reports painting without GL. Both receive the
 * environment as a function, so no real environment variables are read or changed.
 */
#include "platform/renderer_environment.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace qm {
namespace {

TEST(RendererEnvironment, SoftwareRenderingOnlyWithoutAGpuAndNeverOverTheUsersValue) {
  struct Case {
    const char* name;
    bool gpu;
    std::set<std::string> user_set;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"GPU: the defaults stay", true, {}, {}},
      {"no GPU: both off", false, {}, {"WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE"}},
      {"no GPU, the user chose compositing",
       false,
       {"WEBKIT_DISABLE_COMPOSITING_MODE"},
       {"WEBKIT_DISABLE_DMABUF_RENDERER"}},
      {"no GPU, the user chose both", false, {"WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE"}, {}},
  };
  for (const Case& c : cases) {
    // A variable counts as set by the user when its name is in the case's set.
    auto is_set = [&](const char* name) { return c.user_set.count(name) > 0; };
    // The expected list is in order: the DMA-BUF variable comes first, and any variable the user
    // already set is left out.
    EXPECT_EQ(software_rendering_settings(c.gpu, is_set), c.expected) << c.name;
  }
}

TEST(RendererEnvironment, TheWindowPaintsWithoutGlOnlyWhenBothGlPathsAreOff) {
  struct Case {
    const char* name;
    bool gpu;
    const char* dmabuf;  // the values of the two variables; null: not set
    const char* compositing;
    bool expected;
  };
  const Case cases[] = {
      {"no GPU, both off", false, "1", "1", true},
      {"no GPU, any value but 0 is off", false, "yes", "1", true},
      {"GPU", true, "1", "1", false},
      {"compositing chosen by the user", false, "1", "0", false},
      {"DMA-BUF renderer chosen by the user", false, "0", "1", false},
      {"a variable not set", false, "1", nullptr, false},
  };
  for (const Case& c : cases) {
    auto value = [&](const char* name) -> const char* {
      // Gives the DMA-BUF value for that name and the compositing value for any other name.
      return std::string(name) == "WEBKIT_DISABLE_DMABUF_RENDERER" ? c.dmabuf : c.compositing;
    };
    // The cases show that only a GPU-less computer with both variables set to something other than
    // "0" paints without GL.
    EXPECT_EQ(window_paints_without_gl(c.gpu, value), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qm
