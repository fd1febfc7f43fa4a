// The logging set up at start: info and above to the console and "app.log" in the session
// folder, one line per record, and keep-all rotation before a write would pass the size limit.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "platform/log.hpp"
#include "support/temp_home.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

class LogSettingsTest : public testing::HomeTest {
 protected:
  void SetUp() override {
    dir = home.path() / "session";
    console = std::tmpfile();
    log::init(dir, console);
  }
  void TearDown() override {
    log::shutdown();
    log::set_size_limit(log::kDefaultSizeLimit);
    log::init({}, stdout);
    std::fclose(console);
  }
  std::string console_text() {
    std::fflush(console);
    std::rewind(console);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, console)) > 0) out.append(buf, n);
    return out;
  }
  std::vector<fs::path> dated_files() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename() != "app.log") out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir;
  FILE* console = nullptr;
};

TEST_F(LogSettingsTest, InfoReachesBothTargetsAsOneLineDebugNeither) {
  log::debug("hidden {}", 1);
  log::info("run_pipeline: started {}", "2026-01-01T00-00-00Z-abcd");
  const std::regex line(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[quillmere_lib\]\[INFO\] run_pipeline: started 2026-01-01T00-00-00Z-abcd\n)");
  EXPECT_TRUE(std::regex_match(read_text(dir / "app.log"), line)) << read_text(dir / "app.log");
  EXPECT_TRUE(std::regex_match(console_text(), line)) << console_text();
}

TEST_F(LogSettingsTest, Rotation) {
  log::set_size_limit(200);
  // One write into an empty file never rotates, however long it is.
  log::info("{}", std::string(300, 'a'));
  EXPECT_TRUE(dated_files().empty());
  // The next write would pass the limit: the old contents move to a dated file.
  log::info("second");
  auto dated = dated_files();
  ASSERT_EQ(dated.size(), 1u);
  EXPECT_TRUE(std::regex_match(dated[0].string(), std::regex(R"(app_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.log)")))
      << dated[0];
  EXPECT_NE(read_text(dir / dated[0]).find(std::string(300, 'a')), std::string::npos);
  EXPECT_NE(read_text(dir / "app.log").find("[INFO] second\n"), std::string::npos);
  EXPECT_EQ(read_text(dir / "app.log").find('a' + std::string(20, 'a')), std::string::npos);
}

TEST_F(LogSettingsTest, RotationKeepsEveryOldFile) {
  log::set_size_limit(100);
  for (int i = 0; i < 4; ++i) log::info("{} {}", i, std::string(90, 'x'));
  // Rotations within one second share a dated name; the earlier file is set aside, not lost.
  auto files = dated_files();
  EXPECT_EQ(files.size(), 3u);
  std::string all;
  for (const auto& f : files) all += read_text(dir / f);
  all += read_text(dir / "app.log");
  for (int i = 0; i < 4; ++i) EXPECT_NE(all.find("[INFO] " + std::to_string(i) + " x"), std::string::npos) << i;
}

}  // namespace
}  // namespace qm
