#include "platform/http_fetch.hpp"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(FetchUrl, HttpsEverywherePlainHttpOnlyToThisComputer) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://releases.example.org/quillmere/latest.json", true},
      {"http://127.0.0.1:8123/latest.json", true},
      {"http://127.8.9.10/latest.json", true},
      {"http://localhost:9/latest.json", true},
      {"http://[::1]:9/latest.json", true},
      {"http://releases.example.org/latest.json", false},
      {"http://127.0.0.1.example.org/latest.json", false},
      {"http://[::ffff:10.0.0.1]/latest.json", false},
      {"ftp://127.0.0.1/latest.json", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) {
    Status s = check_fetch_url(c.url);
    EXPECT_EQ(s.ok(), c.allowed) << c.url << ": " << (s.ok() ? "" : s.error());
  }
}

TEST(FetchUrl, SiblingReplacesTheLastPathSegment) {
  EXPECT_EQ(*sibling_url("https://h.example/a/b/latest.json", "latest-rc.json"),
            "https://h.example/a/b/latest-rc.json");
  EXPECT_EQ(*sibling_url("http://127.0.0.1:5/latest.json?x=1#f", "latest-rc.json"),
            "http://127.0.0.1:5/latest-rc.json");
  EXPECT_FALSE(sibling_url("::", "latest-rc.json").ok());
}

}  // namespace
}  // namespace qm
