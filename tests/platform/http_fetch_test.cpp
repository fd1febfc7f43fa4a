/*
 * Checks the fetch layer from outside: which URLs check_fetch_url admits, how sibling_url swaps
 * the last path segment, and that http_download refuses an error status before it writes or
 * reports any body. Each test runs a table of cases through one call and prints the failing input
 * with its error text. The download test starts one FakeKeyService per status inside a TempHome
 * and points the download at its router list.
 */
#include "platform/http_fetch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/fake_key_service.hpp"
#include "support/temp_home.hpp"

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

// The query and fragment belong to the old segment and are dropped with it, as "?x=1#f" shows;
// text that is not a URL gives an error result.
TEST(FetchUrl, SiblingReplacesTheLastPathSegment) {
  EXPECT_EQ(*sibling_url("https://h.example/a/b/latest.json", "latest-rc.json"),
            "https://h.example/a/b/latest-rc.json");
  EXPECT_EQ(*sibling_url("http://127.0.0.1:5/latest.json?x=1#f", "latest-rc.json"),
            "http://127.0.0.1:5/latest-rc.json");
  EXPECT_FALSE(sibling_url("::", "latest-rc.json").ok());
}

TEST(HttpDownload, AnErrorStatusFailsBeforeAnyOfItsBodyIsTaken) {
  testing::TempHome home;
  struct Case {
    int status;
    bool ok;
  } cases[] = {{200, true}, {404, false}, {500, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Its router list stands in for an archive that answers the status.
    testing::FakeKeyService server(home.path() / "served.log", {"--routers-status", std::to_string(c.status)});
    const std::string url = server.endpoint() + "/routers";
    const auto file = home.path() / "download.tar.gz";
    // Sums the lengths each progress call reports; the optional second argument is ignored here.
    uint64_t pieces = 0;
    Status s = http_download(
        url, file, [&](uint64_t length, std::optional<uint64_t>) { pieces += length; }, 1 << 20);
    EXPECT_EQ(s.ok(), c.ok) << (s.ok() ? "" : s.error());
    if (c.ok) {
      EXPECT_GT(pieces, 0u);
      continue;
    }
    // For an error status the message names the URL and the code, no progress is reported, and the
    // target file exists but is empty (file_size would throw if it were absent).
    EXPECT_EQ(s.error(), "request to " + url + " failed: HTTP status " + std::to_string(c.status));
    EXPECT_EQ(pieces, 0u) << "progress was reported on the error's body";
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
  }
}

}  // namespace
}  // namespace qm
