/*
 * Checks that parse_release_version takes major.minor.patch with an optional leading v, a
 * pre-release and build data, and that compare_release_versions orders the results. Each pair is
 * checked both ways.
 */
#include "trust/update_version.hpp"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(ReleaseVersion, OrderFollowsSemanticVersioning) {
  // Each row: a is older than b.
  const std::pair<const char*, const char*> older[] = {
      {"0.2.2", "0.2.3"},           {"0.2.9", "0.10.0"},           {"0.9.9", "1.0.0"},      {"0.3.0-rc.1", "0.3.0"},
      {"0.3.0-rc.1", "0.3.0-rc.2"}, {"0.3.0-rc.2", "0.3.0-rc.10"}, {"0.3.0-1", "0.3.0-rc"}, {"0.3.0-rc", "0.3.0-rc.1"},
      {"0.2.2", "0.3.0-rc.1"},      {"1.0.0-alpha", "1.0.0-beta"},
  };
  // Numeric identifiers compare as numbers (rc.2 before rc.10) and before alphanumeric ones (1
  // before rc); a shorter pre-release that is a prefix comes first.
  for (auto [a, b] : older) {
    auto va = parse_release_version(a), vb = parse_release_version(b);
    ASSERT_TRUE(va && vb) << a << " " << b;
    EXPECT_LT(compare_release_versions(*va, *vb), 0) << a << " < " << b;
    EXPECT_GT(compare_release_versions(*vb, *va), 0) << b << " > " << a;
  }
  // A leading v and build data after + do not affect order.
  const std::pair<const char*, const char*> same[] = {{"0.2.2", "v0.2.2"}, {"1.2.3+build.5", "1.2.3"}};
  for (auto [a, b] : same) {
    EXPECT_EQ(compare_release_versions(*parse_release_version(a), *parse_release_version(b)), 0) << a << " " << b;
  }
}

TEST(ReleaseVersion, NonVersionsAreRefused) {
  // Refused: missing or extra parts, leading zeros, empty identifiers, trailing space, a part too
  // large to hold, and a + or - with nothing after it.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-rc..1", "1.2.3-01", "a.b.c", "1.2.3 ",
                          "-1.2.3", "99999999999999999999.0.0", "1.2.3+"}) {
    EXPECT_FALSE(parse_release_version(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace qm
