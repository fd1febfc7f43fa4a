// The system opener: what may reach it and how it is started.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/system_opener.hpp"
#include "support/temp_home.hpp"
#include "support/waiting.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// Cases cover absolute paths that must exist, option-like and relative text, and URLs of which
// only the obsidian (in any letter case), https and http schemes pass. A path with an embedded NUL
// is also refused.
TEST(OpenerTargets, OnlyExistingAbsolutePathsAndAllowedLinksPass) {
  testing::TempHome home;
  struct Case {
    std::string target;
    bool accepted;
  } cases[] = {
      {home.path().string(), true},
      {(home.path() / "missing").string(), false},
      {"relative/path", false},
      {"-", false},
      {"--version", false},
      {"", false},
      {"obsidian://open?vault=My%20Vault&file=x/4-insights", true},
      {"OBSIDIAN://open", true},
      {"https://example.org/page", true},
      {"http://example.org", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ssh://host", false},
      {":nothing", false},
      {home.path().string() + std::string("\0/x", 3), false},
  };
  // A NUL inside the string would cut the path short at the C level, so it must be refused, not
  // shortened.
  for (const auto& c : cases) EXPECT_EQ(opener_accepts(c.target), c.accepted) << c.target;
}

class OpenerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program = home.path() / "fake-opener";
    out = home.path() / "args.txt";
    // Records the argument count and each argument, one a line, then the ready marker.
    write_text(program, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" + out.string() + ".tmp\"\nmv \"" + out.string() +
                            ".tmp\" \"" + out.string() + "\"\n");
    // Only the execute bit lets the script run as the opener program.
    chmod(program.c_str(), 0755);
  }

  // Waits for the detached opener to leave its record; the wait has no bearing on the result.
  std::string recorded() {
    // The script writes a .tmp file and then renames it, so once out exists it already holds the
    // complete record.
    testing::wait_until([&] { return fs::exists(out); });
    return read_text(out);
  }

  testing::TempHome home;
  fs::path program, out;
};

TEST_F(OpenerProgramTest, StartsTheOpenerWithExactlyOneArgument) {
  // Semicolons, dollar signs and parentheses would split or substitute if the path went through a
  // shell. The recorded "1" and the unchanged text show that exactly one argument arrived
  // unchanged.
  fs::create_directories(home.path() / "a folder; with $(odd) chars");
  std::string odd = (home.path() / "a folder; with $(odd) chars").string();
  ASSERT_TRUE(open_with_program(program.string(), odd));
  EXPECT_EQ(recorded(), "1\n" + odd + "\n");
}

TEST_F(OpenerProgramTest, RefusedTargetsStartNothing) {
  // The cases are option-like text, a relative path and a file: URL, all refused by
  // opener_accepts.
  for (const char* target : {"--help", "relative", "file:///etc"}) {
    Status s = open_with_program(program.string(), target);
    ASSERT_FALSE(s) << target;
    EXPECT_NE(s.error().find("refusing to open"), std::string::npos);
  }
  // Gives a wrongly started opener 200 ms to leave its record before the test checks that none
  // appeared.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(OpenerProgramTest, AProgramThatCannotStartReportsTheSystemsText) {
  Status s = open_with_program((home.path() / "no-such-opener").string(), home.path().string());
  ASSERT_FALSE(s);
  // The message has the same form as os_error_text, here for error 2.
  EXPECT_EQ(s.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qm
