/*
 * Checks which install work folders the start-up sweep removes. Each case is made first. The sweep
 * then runs with no bundle path, when nothing may go, and with the bundle's path, when the test
 * expects it to remove only a real folder beside the bundle, named by the prefix plus a suffix,
 * that no install holds locked and that runs no program. A last pass, after the running copy is
 * killed and the lock let go, expects those two folders to go as well.
 */
#include "trust/install_leftovers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "platform/process.hpp"
#include "support/temp_home.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

TEST(InstallLeftovers, FoldersNothingUsesAreRemovedAndTheOthersKept) {
  testing::TempHome home;
  const auto apps = home.path() / "app";
  const auto bundle = apps / "Quillmere.app";
  const auto target = home.path() / "target";
  fs::create_directories(bundle);
  fs::create_directories(target);
  testing::write_text(target / "keep.txt", "x");
  const std::string prefix = kInstallWorkPrefix;
  // Set by the case lambdas below and released only at the end, so the lock and the process
  // outlive the table.
  int busy_lock = -1;
  pid_t running = -1;
  // Kept outside the table because folder_runs_a_process is asked about it both before and after
  // the process ends.
  const auto running_dir = apps / (prefix + "Run123");
  struct Case {
    const char* name;
    fs::path path;
    std::function<void(const fs::path&)> make;
    bool removed;
  } cases[] = {
      {"the replaced copy of an install cut short", apps / (prefix + "Ab12Cd"),
       [](const fs::path& p) { fs::create_directories(p / "Quillmere.app" / "Contents" / "MacOS"); }, true},
      {"an install still at work", apps / (prefix + "Busy99"),
       [&](const fs::path& p) {
         fs::create_directories(p);
         // An exclusive non-blocking flock on the folder itself stands for an install still at
         // work; the descriptor stays open until the close after the kill.
         busy_lock = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         ASSERT_EQ(flock(busy_lock, LOCK_EX | LOCK_NB), 0);
       },
       false},
      {"a replaced copy that still runs", running_dir,
       [&](const fs::path& p) {
         const auto exe = p / "Quillmere.app" / "Contents" / "MacOS" / "quillmere";
         fs::create_directories(exe.parent_path());
         // A copy of sleep placed where the bundle's program lives, so a real process runs an
         // executable inside the folder; 600 seconds keeps it alive for the whole test.
         fs::copy_file("/bin/sleep", exe);
         fs::permissions(exe, fs::perms::owner_all);
         SpawnSpec spec;
         spec.argv = {exe.native(), "600"};
         auto child = spawn_process(spec);
         ASSERT_TRUE(child.ok()) << child.error();
         running = child->pid;
       },
       false},
      {"a link", apps / (prefix + "Link00"), [&](const fs::path& p) { fs::create_directory_symlink(target, p); },
       false},
      {"a file", apps / (prefix + "File00"), [](const fs::path& p) { testing::write_text(p, "x"); }, false},
      {"the prefix alone", apps / prefix, [](const fs::path& p) { fs::create_directories(p); }, false},
      {"beside another folder", home.path() / (prefix + "Ab12Cd"), [](const fs::path& p) { fs::create_directories(p); },
       false},
  };
  // Every case is built before any sweep, so each sweep meets all of them at once.
  for (const auto& c : cases) c.make(c.path);
  // A process started from a copy runs it from the moment spawn returns: its program is mapped.
  ASSERT_TRUE(folder_runs_a_process(running_dir));
  // With no bundle path the sweep has no folder to look beside; the next line expects every case
  // to survive.
  remove_install_leftovers(std::nullopt);
  for (const auto& c : cases) EXPECT_TRUE(fs::exists(fs::symlink_status(c.path))) << c.name << ": outside a bundle";
  remove_install_leftovers(bundle);
  // symlink_status tests the link itself rather than the folder it points to; keep.txt surviving
  // in the target shows that the link was not followed.
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(fs::symlink_status(c.path)), c.removed) << c.name;
  EXPECT_TRUE(fs::exists(bundle));
  EXPECT_TRUE(fs::exists(target / "keep.txt"));

  // Once the copy has ended and the install has let go, the next start removes both.
  ::kill(running, SIGKILL);
  // Reaping the killed child lets its mapping of the program go before the folder is asked about
  // again.
  wait_child(running);
  ::close(busy_lock);
  EXPECT_FALSE(folder_runs_a_process(running_dir));
  remove_install_leftovers(bundle);
  EXPECT_FALSE(fs::exists(running_dir));
  EXPECT_FALSE(fs::exists(apps / (prefix + "Busy99")));
}

}  // namespace
}  // namespace qm
