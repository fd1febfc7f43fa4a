/*
 * Checks the generated application context that the shell starts from. It has one main window with
 * fixed sizes, and its embedded assets are found by exact path. Host operations pass only for the
 * "main" window and named grants. The opener accepts only a few URL schemes, and the content
 * security policy is parsed into directives whose sources are all local. build_context_or_exit
 * runs its builder on a thread with an 8 MiB stack and ends the process with code 101 when the
 * builder throws.
 */
#include "shell/app_context.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm {
namespace {

// Both assets point at the same three bytes; the last field differs (10, 20) and is what raw_size
// reports, apart from the stored length 3.
const unsigned char kBytes[] = {1, 2, 3};
const EmbeddedAsset kAssets[] = {
    {"/index.html", "text/html; charset=utf-8", kBytes, 3, 10},
    {"/assets/index-abc.js", "text/javascript; charset=utf-8", kBytes, 3, 20},
};

TEST(AppContext, WindowMainAndAssets) {
  AppContext c = make_generated_context(AssetTable{kAssets, 2});
  EXPECT_EQ(c.product_name, "Quillmere");
  EXPECT_EQ(c.version, "0.2.2");
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Quillmere");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1440, 900));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(1024, 768));
  // find_asset matches the whole path with its leading slash: "/index.htm" (a prefix) and
  // "index.html" (no slash) both give nullptr.
  ASSERT_NE(c.find_asset("/assets/index-abc.js"), nullptr);
  EXPECT_EQ(c.find_asset("/assets/index-abc.js")->raw_size, 20u);
  EXPECT_EQ(c.find_asset("/index.htm"), nullptr);
  EXPECT_EQ(c.find_asset("index.html"), nullptr);
}

TEST(AppContext, HostOperationsNeedAGrantAndTheWindowMain) {
  AppContext c = make_generated_context(AssetTable{});
  // nullopt means allowed. The label must be "main" and the name must be a granted operation, so
  // near names like "shell:dialog.open2" and the bare prefix "shell:" are refused.
  EXPECT_EQ(check_host_permission(c, "main", "shell:dialog.open"), std::nullopt);
  EXPECT_EQ(check_host_permission(c, "main", "shell:opener.open_url"), std::nullopt);
  EXPECT_NE(check_host_permission(c, "other", "shell:dialog.open"), std::nullopt);
  for (const char* refused : {"shell:window.set_size", "shell:window.close", "shell:dialog.open2", "shell:"}) {
    EXPECT_NE(check_host_permission(c, "main", refused), std::nullopt) << refused;
  }
  EXPECT_TRUE(is_host_command("shell:ready"));
  EXPECT_FALSE(is_host_command("app_version"));
}

TEST(AppContext, OpenerScope) {
  AppContext c = make_generated_context(AssetTable{});
  // http and https are accepted in any letter case, along with mailto and tel. Other schemes, a
  // bare file path, a space or newline inside the address, the empty string and a leading "-" are
  // refused.
  for (const char* ok : {"https://example.com/a?b", "http://x", "HTTPS://example.com", "mailto:a@b.c", "tel:+123"}) {
    EXPECT_TRUE(opener_scope_allows(c, ok)) << ok;
  }
  for (const char* refused : {"file:///etc/passwd", "ftp://example.com", "javascript:alert(1)", "obsidian://open",
                              "/usr/bin/xterm", "https://exa mple.com", "https://a\nb", "", "-https://x"}) {
    EXPECT_FALSE(opener_scope_allows(c, refused)) << refused;
  }
}

// Run data can hold addresses (images in captured prompts, links in records): whatever the page
// renders, the policy lets it load nothing from anywhere but its own scheme and inline data.
TEST(AppContext, ThePageLoadsNothingFromElsewhere) {
  std::string policy = kContentSecurityPolicy;
  std::map<std::string, std::vector<std::string>> directives;
  size_t start = 0;
  // Splits the policy at ';' and each piece at whitespace into a name and its sources. An empty
  // piece, such as one after a trailing ';', reads no name and is skipped; start = end + 1 past
  // the last piece ends the loop.
  while (start < policy.size()) {
    size_t end = policy.find(';', start);
    if (end == std::string::npos) end = policy.size();
    std::istringstream words(policy.substr(start, end - start));
    std::string name, source;
    if (words >> name) {
      while (words >> source) directives[name].push_back(source);
    }
    start = end + 1;
  }
  for (const char* needed : {"default-src", "img-src", "connect-src", "script-src", "frame-src", "object-src"}) {
    EXPECT_TRUE(directives.count(needed)) << needed;
  }
  // Every source of every directive must be one of these four, so any host or scheme such as
  // https: fails. connect-src and script-src must be exactly 'self'.
  const std::set<std::string> local = {"'self'", "'none'", "data:", "blob:"};
  for (const auto& [name, sources] : directives) {
    for (const auto& source : sources) EXPECT_TRUE(local.count(source)) << name << " allows " << source;
  }
  EXPECT_EQ(directives["connect-src"], std::vector<std::string>{"'self'"});
  EXPECT_EQ(directives["script-src"], std::vector<std::string>{"'self'"});
}

TEST(AppContext, BuiltOnAThreadWithAnEightMebibyteStack) {
  // New threads would otherwise get the process default, which this test makes small, so the
  // size seen inside the build can only come from the context thread's own setting.
  pthread_attr_t defaults;
  // The current defaults are saved and restored after the build, so later tests get the normal
  // default stack again.
  ASSERT_EQ(pthread_getattr_default_np(&defaults), 0);
  pthread_attr_t small;
  pthread_attr_init(&small);
  pthread_attr_setstacksize(&small, 256 * 1024);
  ASSERT_EQ(pthread_setattr_default_np(&small), 0);
  pthread_attr_destroy(&small);

  size_t stack_size = 0;
  // The builder reads its own thread's stack size. 8388608 is 8 × 1024 × 1024, against the 256 KiB
  // default set above.
  AppContext c = build_context_or_exit([&stack_size] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack_size);
      pthread_attr_destroy(&attr);
    }
    return make_generated_context(AssetTable{kAssets, 2});
  });
  pthread_setattr_default_np(&defaults);
  pthread_attr_destroy(&defaults);
  EXPECT_EQ(stack_size, 8388608u);
  EXPECT_EQ(c.windows.size(), 1u);
}

TEST(AppContextDeathTest, APanicWhileBuildingExitsWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A throw inside the builder must end the process with code 101 and this message on stderr;
  // EXPECT_EXIT matches the message as a regular expression.
  EXPECT_EXIT(build_context_or_exit([]() -> AppContext { throw std::runtime_error("bad version text"); }),
              testing::ExitedWithCode(101),
              "generated application context panicked during creation: bad version text\n");
}

}  // namespace
}  // namespace qm
