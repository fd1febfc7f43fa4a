#include "platform/process.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <iostream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/environment.hpp"
#include "support/temp_home.hpp"

namespace qm {
namespace {

TEST(Process, ChildrenStartWithDefaultSigpipeAndAnEmptyMask) {
  ignore_sigpipe();
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  SpawnSpec spec;
  spec.argv = {"/bin/sh", "-c", "grep -E '^Sig(Blk|Ign):' /proc/self/status"};
  auto run = run_capture(spec);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_NE(run->out.find("SigBlk:\t0000000000000000"), std::string::npos) << run->out;
  // SIGPIPE is signal 13: bit 12 of the ignore mask must be clear.
  auto pos = run->out.find("SigIgn:\t");
  ASSERT_NE(pos, std::string::npos);
  uint64_t ign = std::stoull(run->out.substr(pos + 8, 16), nullptr, 16);
  EXPECT_EQ(ign & (1ULL << (SIGPIPE - 1)), 0u);
}

// A child asked to make its files private starts with 077 added to the umask, while this process
// (whose other threads go on writing with the user's umask) and other children keep theirs.
TEST(Process, PrivateFilesAddToTheChildsUmaskOnly) {
  const mode_t was = umask(022);
  for (bool private_files : {true, false}) {
    SpawnSpec spec;
    spec.argv = {"/bin/sh", "-c", "umask"};
    spec.private_files = private_files;
    auto run = run_capture(spec);
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run->out, private_files ? "0077\n" : "0022\n");
  }
  EXPECT_EQ(umask(was), 022u);
}

TEST(Process, EnvironmentCwdPipesAndExitStatus) {
  testing::TempHome home;
  SpawnSpec spec;
  spec.argv = {"/bin/sh", "-c", "pwd; echo \"$QM_A-$QM_GONE\"; echo err >&2; exit 3"};
  spec.cwd = home.path();
  spec.env_set = {{"QM_A", "a"}};
  setenv("QM_GONE", "present", 1);
  spec.env_unset = {"QM_GONE"};
  auto run = run_capture(spec);
  unsetenv("QM_GONE");
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->out, home.path().string() + "\na-\n");
  EXPECT_EQ(run->err, "err\n");
  EXPECT_TRUE(run->status.exited);
  EXPECT_EQ(run->status.code, 3);
  EXPECT_EQ(run->status.code_debug(), "Some(3)");
}

// Every child gets the home folder this process resolved in HOME, whatever HOME this process was
// given (the password database's for one that is no usable absolute path or is a folder of
// another user's); a caller may still name one of its own.
TEST(Process, EveryChildGetsTheResolvedHome) {
  testing::TempHome home;
  const passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  const std::string listed = pw->pw_dir;
  const std::filesystem::path theirs = home.path() / "theirs";
  std::filesystem::create_directory(theirs);
  // A link another user made in a shared folder with the sticky bit, which they can point elsewhere.
  const std::filesystem::path shared = home.path() / "shared";
  std::filesystem::create_directory(shared);
  chmod(shared.c_str(), 01777);
  const std::filesystem::path their_link = shared / "their-link";
  std::filesystem::create_directory_symlink(home.path(), their_link);
  const bool as_root =
      geteuid() == 0 && chown(theirs.c_str(), 65534, 65534) == 0 && lchown(their_link.c_str(), 65534, 65534) == 0;
  struct Case {
    const char* name;
    std::optional<std::string> home;  // nothing: unset
    std::string seen;
  };
  std::vector<Case> cases = {{"the user's own", home.path().string(), home.path().string()},
                             {"unset", std::nullopt, listed},
                             {"empty", "", listed},
                             {"relative", "rel", listed},
                             {"not UTF-8", "/tmp/\xff", listed}};
  if (as_root) {
    cases.push_back({"a folder of another user", theirs.string(), listed});
    cases.push_back({"a link another user made in a shared folder, to the user's own", their_link.string(), listed});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.home) setenv("HOME", c.home->c_str(), 1);
    else unsetenv("HOME");
    SpawnSpec spec;
    spec.argv = {"/bin/sh", "-c", "printf %s \"${HOME-unset}\""};
    auto run = run_capture(spec);
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run->out, c.seen);
    spec.env_set = {{"HOME", "/named"}};
    run = run_capture(spec);
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run->out, "/named");
  }
  if (!as_root) std::cout << "not root: skipped the HOME of another user's folder\n";
}

// A descriptor named in keep_fds reaches the child under its number although it is close-on-exec
// here; any other close-on-exec descriptor does not.
TEST(Process, TheChildKeepsOnlyTheDescriptorsItIsGiven) {
  int kept[2], other[2];
  ASSERT_EQ(pipe2(kept, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(other, O_CLOEXEC), 0);
  SpawnSpec spec;
  spec.argv = {"/bin/sh", "-c",
               "for fd in " + std::to_string(kept[1]) + " " + std::to_string(other[1]) +
                   "; do test -e /proc/self/fd/$fd && echo $fd; done"};
  spec.keep_fds = {kept[1]};
  auto run = run_capture(spec);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->out, std::to_string(kept[1]) + "\n");
  // Still close-on-exec in this process.
  EXPECT_EQ(fcntl(kept[1], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  for (int fd : {kept[0], kept[1], other[0], other[1]}) close(fd);
}

TEST(Process, SignalledChildAndMissingProgram) {
  SpawnSpec spec;
  spec.argv = {"/bin/sh", "-c", "kill -9 $$"};
  auto run = run_capture(spec);
  ASSERT_TRUE(run.ok());
  EXPECT_FALSE(run->status.exited);
  EXPECT_EQ(run->status.signal, SIGKILL);
  EXPECT_EQ(run->status.code_debug(), "None");

  spec.argv = {"/nonexistent/program"};
  auto missing = spawn_process(spec);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
}

TEST(Process, PidsFromFilesAreCheckedBeforeProbingOrSignalling) {
  const int64_t refused[] = {-1, 0, 1, int64_t(INT32_MAX) + 1, INT64_MIN, getpid()};
  for (int64_t pid : refused) {
    EXPECT_FALSE(pid_is_signalable(pid)) << pid;
    EXPECT_FALSE(pid_alive(pid)) << pid;
    EXPECT_FALSE(send_signal(pid, 0)) << pid;
  }
  SpawnSpec spec;
  spec.argv = {"/bin/sleep", "30"};
  auto child = spawn_process(spec);
  ASSERT_TRUE(child.ok());
  EXPECT_TRUE(pid_alive(child->pid));
  EXPECT_TRUE(send_signal(child->pid, SIGTERM));
  auto st = wait_child(child->pid);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGTERM);
  EXPECT_FALSE(pid_alive(child->pid));
  EXPECT_FALSE(wait_child(child->pid).has_value()) << "a reaped child cannot be waited for again";
}

TEST(Environment, BundleOfExecutable) {
  struct Case {
    const char* exe;
    const char* bundle;
  };
  const Case cases[] = {
      {"/Applications/Quillmere.app/Contents/MacOS/quillmere", "/Applications/Quillmere.app"},
      {"/x/Q.app/contents/MacOS/quillmere", nullptr},
      {"/x/Q.APP/Contents/MacOS/quillmere", nullptr},
      {"/x/Q.app/Contents/macos/quillmere", nullptr},
      {"/work/build/quillmere", nullptr},
      {"quillmere", nullptr},
      {"MacOS/quillmere", nullptr},
      {"/x/.app/Contents/MacOS/quillmere", nullptr},
      {"/x/Q.tar.app/Contents/MacOS/quillmere", "/x/Q.tar.app"},
  };
  for (const auto& c : cases) {
    auto b = bundle_of_executable(c.exe);
    if (c.bundle) {
      ASSERT_TRUE(b.has_value()) << c.exe;
      EXPECT_EQ(b->string(), c.bundle);
    } else {
      EXPECT_FALSE(b.has_value()) << c.exe;
    }
  }
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

TEST(Process, WaitProcessEndSeesRunningEndedAndRefusedPids) {
  SpawnSpec sleeper;
  sleeper.argv = {"/bin/sleep", "30"};
  auto running = spawn_process(sleeper);
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(wait_process_end(running->pid, 100));
  send_signal(running->pid, SIGKILL);
  // Ended but not yet reaped: a zombie counts as ended.
  EXPECT_TRUE(wait_process_end(running->pid, 5000));
  wait_child(running->pid);
  EXPECT_TRUE(wait_process_end(running->pid, 0));
  EXPECT_TRUE(wait_process_end(getpid(), 0));  // never waits for itself
  EXPECT_TRUE(wait_process_end(1, 0));
}

// SIGKILL follows SIGTERM only for a child that outlives its grace; one that ends on SIGTERM
// but is not reaped yet (its owner waits after the stop) has ended and gets no SIGKILL.
TEST(Process, StopWithGraceKillsOnlyAChildThatIgnoresTheRequest) {
  const struct {
    const char* name;
    const char* script;
    bool killed;
    int end_signal;
  } cases[] = {
      {"ends on request", "echo ready; exec sleep 30", false, SIGTERM},
      {"ignores the request", "trap '' TERM; echo ready; exec sleep 30", true, SIGKILL},
  };
  for (const auto& c : cases) {
    SpawnSpec spec;
    spec.argv = {"/bin/sh", "-c", c.script};
    spec.out = Stdio::Pipe;
    auto child = spawn_process(spec);
    ASSERT_TRUE(child.ok()) << c.name;
    char byte = 0;
    ASSERT_EQ(read(child->out_fd, &byte, 1), 1) << c.name;  // the trap is in place
    EXPECT_EQ(stop_with_grace(child->pid, std::chrono::milliseconds(1500)), c.killed) << c.name;
    auto status = wait_child(child->pid);
    close(child->out_fd);
    ASSERT_TRUE(status) << c.name;
    EXPECT_FALSE(status->exited) << c.name;
    EXPECT_EQ(status->signal, c.end_signal) << c.name;
  }
  EXPECT_FALSE(stop_with_grace(getpid(), std::chrono::milliseconds(0)));  // never signals itself
}

}  // namespace
}  // namespace qm
