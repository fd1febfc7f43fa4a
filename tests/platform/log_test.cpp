/*
 * Drives the process-wide logger through init, writes, rotation and capture, with the wall clock
 * pinned so every line carries the same stamp. The fixture puts the log folder under a TempHome,
 * and its TearDown undoes the global state each test changes: it shuts the logger down, restores
 * the default size limit and unpins the clock, so the tests can run in any order. The pinned time
 * 1704164645 is 2024-01-02 03:04:05 UTC, which is where every expected stamp and rotated file name
 * comes from.
 */
#include "platform/log.hpp"

#include <gtest/gtest.h>

#include "platform/clock.hpp"
#include "support/temp_home.hpp"

namespace qm {
namespace {

// Sorted so that comparisons do not depend on the order the directory lists its entries.
std::vector<std::string> files_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = home.path() / "session"; }
  void TearDown() override {
    log::shutdown();
    log::set_size_limit(log::kDefaultSizeLimit);
    set_wall_clock_for_tests(std::nullopt);
  }
  testing::TempHome home;
  std::filesystem::path dir;
};

// Info and error reach app.log while debug and trace are dropped, so records below info are
// filtered out.
TEST_F(LogTest, LineFormatAndLevelFilter) {
  EXPECT_EQ(log::format_line(log::Level::Warn, "quillmere_lib", "x: y", 1704164645),
            "[2024-01-02][03:04:05][quillmere_lib][WARN] x: y\n");
  log::init(dir, nullptr);
  set_wall_clock_for_tests(WallTime{false, 1704164645, 0});
  log::info("hello {}", 1);
  log::debug("quiet");
  log::write(log::Level::Trace, "quieter");
  log::error("bad");
  EXPECT_EQ(testing::read_text(dir / "app.log"), "[2024-01-02][03:04:05][quillmere_lib][INFO] hello 1\n"
                                                 "[2024-01-02][03:04:05][quillmere_lib][ERROR] bad\n");
}

TEST_F(LogTest, TheConsoleAndTheFileGetTheSameLines) {
  FILE* console = tmpfile();
  ASSERT_NE(console, nullptr);
  log::init(dir, console);
  set_wall_clock_for_tests(WallTime{false, 1704164645, 0});
  log::warn("w {}", "x");
  log::debug("dropped");
  log::info("i");
  fflush(console);
  rewind(console);
  std::string seen;
  char buf[256];
  // Reads the tmpfile back in 256-byte chunks until fread returns 0.
  for (size_t n; (n = fread(buf, 1, sizeof buf, console)) > 0;) seen.append(buf, n);
  log::shutdown();
  log::init({}, nullptr);  // the console target must not outlive the file it writes to
  fclose(console);
  EXPECT_EQ(seen, "[2024-01-02][03:04:05][quillmere_lib][WARN] w x\n"
                  "[2024-01-02][03:04:05][quillmere_lib][INFO] i\n");
  EXPECT_EQ(testing::read_text(dir / "app.log"), seen);
}

// With a 200-byte limit, the first 300-byte record still goes into the empty app.log; "second"
// would push it past the limit, so app.log is first renamed with the pinned stamp and "second"
// starts a new file.
TEST_F(LogTest, RotatesBeforeAWriteWouldPassTheLimitAndKeepsEveryFile) {
  log::init(dir, nullptr);
  log::set_size_limit(200);
  set_wall_clock_for_tests(WallTime{false, 1704164645, 0});
  std::string big(300, 'x');
  log::info("{}", big);  // an empty file is never rotated first, even for an oversized line
  EXPECT_EQ(files_in(dir), (std::vector<std::string>{"app.log"}));
  log::info("second");
  EXPECT_EQ(files_in(dir), (std::vector<std::string>{"app.log", "app_2024-01-02_03-04-05.log"}));
  EXPECT_NE(testing::read_text(dir / "app_2024-01-02_03-04-05.log").find(big), std::string::npos);
  // 44 is the length of the prefix "[2024-01-02][03:04:05][quillmere_lib][INFO] ": 12 + 10 + 15 +
  // 6 + 1.
  EXPECT_EQ(testing::read_text(dir / "app.log").find("second"), 44u) << "the new file begins with the new record";

  // Two more rotations within the same second: no rotated file is replaced.
  log::info("{}", big);
  // Each later rotation in the same second finds the stamped name taken and adds ".bak", then
  // ".bak.2".
  log::info("last");
  auto files = files_in(dir);
  EXPECT_EQ(files, (std::vector<std::string>{"app.log", "app_2024-01-02_03-04-05.log",
                                             "app_2024-01-02_03-04-05.log.bak", "app_2024-01-02_03-04-05.log.bak.2"}));
  std::string all;
  for (auto& f : files) all += testing::read_text(dir / f);
  EXPECT_NE(all.find("second"), std::string::npos);
  EXPECT_NE(all.find("last"), std::string::npos);
  // The big record was written twice, so finding exactly two copies across all files shows that
  // rotation neither lost nor duplicated one.
  size_t count = 0;
  for (size_t p = all.find(big); p != std::string::npos; p = all.find(big, p + 1)) ++count;
  EXPECT_EQ(count, 2u);
}

// No init is called here, and the capture callback still sees only what passes the level filter:
// debug is dropped and warn is kept.
TEST_F(LogTest, CaptureSeesOnlyRecordsThatPassTheFilter) {
  std::vector<std::string> seen;
  log::set_capture([&](log::Level, const std::string& m) { seen.push_back(m); });
  log::debug("no");
  log::warn("yes");
  log::set_capture(nullptr);
  EXPECT_EQ(seen, std::vector<std::string>{"yes"});
}

}  // namespace
}  // namespace qm
