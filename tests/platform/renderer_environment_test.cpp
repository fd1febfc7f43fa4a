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
    auto is_set = [&](const char* name) { return c.user_set.count(name) > 0; };
    EXPECT_EQ(software_rendering_settings(c.gpu, is_set), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qm
