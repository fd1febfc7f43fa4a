// A machine shared with another local user: what that user put in the state folder, in the key
// file's folder or in the shared fallback folder is never trusted. The other user is played by a
// child of this test that becomes uid and gid 65534; that needs root, and each test says plainly
// what it skipped without it.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "build_config.hpp"
#include "platform/process.hpp"
#include "platform/text_format.hpp"
#include "storage/config.hpp"
#include "storage/state_owner.hpp"
#include "support/headless_client.hpp"
#include "support/temp_home.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::HeadlessClient;
using testing::read_text;
using testing::write_text;

constexpr uid_t kOther = 65534;

bool become_other_user() { return setgroups(0, nullptr) == 0 && setgid(kOther) == 0 && setuid(kOther) == 0; }

// The other user's name as the password database gives it, as the texts name a user.
std::string other_user_text() {
  const passwd* pw = getpwuid(kOther);
  return pw ? std::string(pw->pw_name) + ", uid 65534" : std::string("uid 65534");
}

// Runs act as the other user in a child and waits for it; whether act said it did its part.
bool as_other_user(const std::function<bool()>& act) {
  const pid_t pid = fork();
  if (pid == 0) _exit(become_other_user() && act() ? 0 : 1);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A process of the other user that lives until the test lets it go: it runs setup, says it is
// ready, then runs step over and over (or just waits, without a step) until released.
class OtherUserProcess {
 public:
  OtherUserProcess(const std::function<bool()>& setup, const std::function<void()>& step = nullptr) {
    int ready[2], hold[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(hold[1]);
      if (!become_other_user() || !setup()) _exit(3);
      char byte = 1;
      (void)!write(ready[1], &byte, 1);
      pollfd released{hold[0], POLLIN, 0};
      if (!step) (void)!read(hold[0], &byte, 1);
      else
        while (poll(&released, 1, 0) == 0) step();
      _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    hold_ = hold[1];
    char byte = 0;
    ready_ = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
  }
  ~OtherUserProcess() { release(); }
  void release() {
    if (hold_ >= 0) close(hold_);
    hold_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool ready_ = false;
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}
uid_t owner_of(const fs::path& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// A folder of the owner's, open to everyone (as an earlier version or a loose umask left it).
void make_open_folder(const fs::path& p) {
  fs::create_directories(p);
  chmod(p.c_str(), 0777);
}
// A folder that belongs to the other user.
void make_other_users_folder(const fs::path& p) {
  make_open_folder(p);
  ASSERT_EQ(chown(p.c_str(), kOther, kOther), 0);
}

class SharedMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "acting as a second local user (uid 65534) needs root: skipped the cases of another user's "
                      "planted config, .env, run folder, held lock file, state folder, /tmp fallback and link swap";
    // The other user reaches the home folder as it would a real one.
    chmod(home.path().c_str(), 0755);
  }
  testing::TempHome home;
  fs::path root() const { return home.state_root(); }
};

// What another user put in the open state folder (or the key file's folder) before the owner
// started is moved aside unread, said so in the log, and never used; the folder ends the user's.
TEST_F(SharedMachineTest, WhatAnotherUserPlantedIsMovedAsideUnread) {
  struct Case {
    const char* name;
    fs::path planted;  // below the home folder
    std::function<void(const fs::path& home)> prepare;
    std::function<bool(const fs::path& home)> plant;  // as the other user
    std::function<void(HeadlessClient&, const fs::path& home)> check;
  };
  const std::vector<Case> cases = {
      {"a planted config", ".quillmere/config.json",
       [](const fs::path& h) {
         make_open_folder(h / ".quillmere");
         make_other_users_folder(h / "theirs");
       },
       [](const fs::path& h) {
         write_text(h / ".quillmere/config.json",
                    R"({"obsidian_vault_path": ")" + (h / "theirs" / "vault").string() + R"("})");
         return true;
       },
       [](HeadlessClient& c, const fs::path& h) {
         EXPECT_FALSE(c.call("get_config").value.contains("obsidian_vault_path"));
         auto wrote = c.call("write_run_vault", {{"runId", "r1"}, {"files", {{"index.md", "# Dear diary\n"}}}});
         EXPECT_TRUE(wrote.ok) << wrote.error;
         EXPECT_FALSE(fs::exists(h / "theirs" / "vault"));
         EXPECT_EQ(read_text(h / "Documents" / "Quillmere" / "r1" / "index.md"), "# Dear diary\n");
       }},
      {"a planted .env", ".config/Quillmere/.env",
       [](const fs::path& h) { make_open_folder(h / ".config" / "Quillmere"); },
       [](const fs::path& h) {
         write_text(h / ".config/Quillmere/.env", "TINFOIL_API_KEY=tk-theirs-0123456789\n");
         return true;
       },
       [](HeadlessClient& c, const fs::path& h) {
         EXPECT_EQ(c.call("get_settings").value["tinfoil_key_set"], false);
         EXPECT_EQ(mode_of(h / ".config" / "Quillmere"), 0700u);
         EXPECT_TRUE(fs::exists(h / ".config/Quillmere/.env.set-aside-65534"));
       }},
      {"a planted run folder", ".quillmere/logs/theirs",
       [](const fs::path& h) { make_open_folder(h / ".quillmere" / "logs"); },
       [](const fs::path& h) {
         write_text(h / ".quillmere/logs/theirs/run.json", R"({"agent":"app","status":"completed"})");
         return true;
       },
       [](HeadlessClient& c, const fs::path&) {
         for (const auto& row : c.call("list_runs").value) EXPECT_NE(row.value("run_id", ""), "theirs");
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testing::TempHome h;
    chmod(h.path().c_str(), 0755);
    k.prepare(h.path());
    ASSERT_TRUE(as_other_user([&] { return k.plant(h.path()); }));
    ASSERT_EQ(owner_of(h.path() / k.planted), kOther);
    HeadlessClient c(h.path());
    k.check(c, h.path());
    EXPECT_EQ(c.close_and_wait(), 0);
    const std::string logged = h.app_logs();
    const std::string note = quoted(h.path() / k.planted) + " belongs to another user (" + other_user_text() +
                             "): moved it aside, unread, to ";
    const size_t at = logged.find(note);
    ASSERT_NE(at, std::string::npos) << logged;
    // The place named holds what was planted, and the state folder is the user's alone.
    const size_t from = at + note.size() + 1;
    const fs::path moved = logged.substr(from, logged.find('"', from) - from);
    EXPECT_EQ(owner_of(moved), kOther) << moved;
    EXPECT_FALSE(fs::exists(h.path() / k.planted) && owner_of(h.path() / k.planted) == kOther);
    EXPECT_EQ(mode_of(h.state_root()), 0700u);
  }
}

// A lock file another user made and holds, or the user's own lock file that another user opened
// and locks while the folder was open: neither blocks the start nor is named as a Quillmere
// process, and the folder is the user's alone from the start.
TEST_F(SharedMachineTest, ALockFileHeldByAnotherUserNeitherBlocksNorIsTrusted) {
  const fs::path lock = root() / "instance.lock";
  for (bool theirs : {true, false}) {
    SCOPED_TRACE(theirs ? "their own lock file" : "the user's lock file");
    fs::remove_all(root());
    make_open_folder(root());
    if (!theirs) {
      write_text(lock, "");
      chmod(lock.c_str(), 0666);
    }
    OtherUserProcess holder([&] {
      const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) return false;
      fchmod(fd, 0666);
      return flock(fd, LOCK_EX | LOCK_NB) == 0;  // kept until the process ends
    });
    ASSERT_TRUE(holder.ready());
    auto [code, err] = testing::run_headless_start({{"HOME", home.path().string()}});
    EXPECT_EQ(code, 0) << err;
    EXPECT_EQ(err.find("another Quillmere process"), std::string::npos) << err;
    EXPECT_EQ(owner_of(lock), 0u);
    EXPECT_EQ(mode_of(root()), 0700u);
    const std::string logged = home.app_logs();
    EXPECT_NE(logged.find(theirs ? quoted(lock) + " belongs to another user (" + other_user_text() +
                                       "): moved it aside, unread, to "
                                 : "the lock file " + quoted(lock) + " was held by a process of another user (pid " +
                                       std::to_string(holder.pid()) + ", " + other_user_text() + "): made it anew"),
              std::string::npos)
        << logged;
  }
}

// A state folder that is another user's is refused with a text that names it and its owner, and
// is left as it was.
TEST_F(SharedMachineTest, AStateFolderOfAnotherUserIsRefused) {
  make_other_users_folder(root());
  auto [code, err] = testing::run_headless_start({{"HOME", home.path().string()}});
  EXPECT_EQ(code, 2);
  EXPECT_EQ(err, "error: cannot start the headless driver: the state folder " + quoted(root()) +
                     " belongs to another user (" + other_user_text() +
                     "): Quillmere keeps its data only in a folder of the user's own. Move that folder away (or ask "
                     "its owner to remove it), then start Quillmere again\n");
  EXPECT_EQ(mode_of(root()), 0777u);
  EXPECT_FALSE(fs::exists(root() / "sessions"));
}

// With HOME unset the home folder comes from the password database; the shared fallback in /tmp
// is used only when that fails too (a user the database does not list, uid 4242), and only as a
// folder the user made and owns. Run in a private mount namespace with its own /tmp and its own
// home folder of root, so that nothing of the machine's is touched.
TEST_F(SharedMachineTest, WithoutHomeAnotherUsersTmpFolderIsNeverUsed) {
  const std::string script = R"SH(
set -e
# The build may lie under /tmp (a clone there): the /tmp it sees stays reachable under /mnt.
mount -t tmpfs tmpfs /mnt
mkdir /mnt/tmp
mount --bind /tmp /mnt/tmp
mount -t tmpfs tmpfs /tmp
case $DRIVER in /tmp/*) DRIVER=/mnt$DRIVER ;; esac
case $RESOURCES in /tmp/*) RESOURCES=/mnt$RESOURCES ;; esac
mount -t tmpfs tmpfs "$OWNER_HOME"
plant() {
  setpriv --reuid 65534 --regid 65534 --clear-groups sh -c \
    'mkdir -m 0777 /tmp/Quillmere-state && echo "{\"obsidian_vault_path\": \"/tmp/theirs\"}" > /tmp/Quillmere-state/config.json'
}
drive() {
  set +e
  env -u HOME -u XDG_CONFIG_HOME QUILLMERE_RESOURCES_DIR="$RESOURCES" "$DRIVER" </dev/null 2>&1
  echo "exit $?"
  set -e
}
echo "== from the password database"
plant
drive
stat -c '%a %u %n' "$OWNER_HOME/.quillmere" /tmp/Quillmere-state /tmp/Quillmere-state/config.json
echo "== no password entry, planted"
drive_as_unlisted() {
  set +e
  env -u HOME -u XDG_CONFIG_HOME QUILLMERE_RESOURCES_DIR="$RESOURCES" \
    setpriv --reuid 4242 --regid 4242 --clear-groups "$DRIVER" </dev/null 2>&1
  echo "exit $?"
  set -e
}
drive_as_unlisted
echo "== no password entry, made new"
rm -rf /tmp/Quillmere-state
drive_as_unlisted
stat -c '%a %u %n' /tmp/Quillmere-state
)SH";
  const fs::path owner_home = getpwuid(0) ? fs::path(getpwuid(0)->pw_dir) : fs::path("/root");
  SpawnSpec spec;
  spec.argv = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script};
  spec.env_set = {{"OWNER_HOME", owner_home.string()},
                  {"DRIVER", QUILLMERE_HEADLESS_BIN},
                  {"RESOURCES", QUILLMERE_TEST_RESOURCES_DIR}};
  auto run = run_capture(spec);
  ASSERT_TRUE(run.ok()) << run.error();
  if (!run->status.success() && run->out.find("== from") == std::string::npos)
    GTEST_SKIP() << "no private mount namespace here (" << run->err
                 << "): skipped the case of HOME unset with another user's /tmp folder";
  ASSERT_TRUE(run->status.success()) << run->out << run->err;
  const std::string refused = "the state folder \"/tmp/Quillmere-state\" belongs to another user (" +
                              other_user_text() + "): Quillmere keeps its data only in a folder of the user's own";
  EXPECT_EQ(run->out, "== from the password database\nexit 0\n700 0 " + owner_home.string() +
                          "/.quillmere\n777 65534 /tmp/Quillmere-state\n644 65534 "
                          "/tmp/Quillmere-state/config.json\n== no password entry, planted\n"
                          "error: cannot start the headless driver: " +
                          refused +
                          ". Move that folder away (or ask its owner to remove it), then start Quillmere again\n"
                          "exit 2\n== no password entry, made new\nexit 0\n700 4242 /tmp/Quillmere-state\n");
}

// Another user swaps an entry of a folder inside the state folder between a folder and a link to
// the owner's own shared folder while the start narrows it: the walk goes through open folders
// and never follows a link, so nothing outside the state folder changes. The folder is the other
// user's in some rounds (it is moved aside whole) and the owner's own, left open, in others.
TEST_F(SharedMachineTest, ALinkSwappedInDuringNarrowingIsNeverFollowed) {
  const fs::path shared = home.path() / "shared";
  fs::create_directories(shared);
  chmod(shared.c_str(), 0755);
  for (int i = 0; i < 30; ++i) {
    write_text(shared / ("page" + std::to_string(i) + ".md"), "page\n");
    chmod((shared / ("page" + std::to_string(i) + ".md")).c_str(), 0644);
  }
  const fs::path a = root() / "a";
  // The other user keeps the folder open, so that it can go on swapping inside it after the state
  // folder is closed to it, and opens each new one as soon as it can reach it.
  OtherUserProcess swapper([] { return true; },
                           [path = a.string(), afd = -1]() mutable {
                             struct stat now {
                             }, held{};
                             if (stat(path.c_str(), &now) == 0 &&
                                 (afd < 0 || fstat(afd, &held) != 0 || held.st_ino != now.st_ino)) {
                               if (afd >= 0) close(afd);
                               afd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                             }
                             if (afd >= 0) (void)renameat2(afd, "d", afd, "alt", RENAME_EXCHANGE);
                           });
  ASSERT_TRUE(swapper.ready());
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    // The last round's folder goes out of the way whole (the swapper may still be at work in it).
    if (fs::exists(root())) fs::rename(root(), home.path() / ("round" + std::to_string(round)));
    make_open_folder(a);
    fs::create_directory(a / "d");
    chmod((a / "d").c_str(), 0777);
    fs::create_directory_symlink(shared, a / "alt");
    if (round % 2 == 0) {
      for (const auto& p : {a, a / "d"}) ASSERT_EQ(chown(p.c_str(), kOther, kOther), 0);
      ASSERT_EQ(lchown((a / "alt").c_str(), kOther, kOther), 0);
    }
    const FolderOwnership done = secure_state_folder(root());
    ASSERT_EQ(done.error, "") << "round " << round;
    ASSERT_EQ(mode_of(shared), 0755u) << "round " << round;
    for (const auto& page : fs::directory_iterator(shared))
      ASSERT_EQ(mode_of(page.path()), 0644u) << page.path() << ", round " << round;
  }
  swapper.release();
}

// A reset goes through the open state folder and the open trash folder: a process of the same
// user that swaps each new trash folder for a link to a synced folder gets nothing moved there.
// A reset it disturbs fails, with the conversations left whole where they were or removed whole.
TEST(ResetTrashSwap, NothingIsMovedThroughALinkPutInTheTrashFoldersPlace) {
  testing::TempHome home;
  const fs::path root = home.state_root();
  const fs::path synced = home.path() / "synced";
  fs::create_directories(synced);
  const fs::path trash = root / ".removing";
  struct Swapper {
    std::atomic<bool> stop{false};
    std::thread thread;
    ~Swapper() {
      stop.store(true);
      if (thread.joinable()) thread.join();
    }
  } swapper;
  swapper.thread = std::thread([&] {
    while (!swapper.stop.load()) {
      struct stat st {};
      if (lstat(trash.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && rmdir(trash.c_str()) == 0)
        (void)symlink(synced.c_str(), trash.c_str());
    }
  });
  int answered_ok = 0;
  constexpr int kRounds = 150;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < 12; ++i) write_text(root / "chats" / ("c" + std::to_string(i) + ".json"), "{}\n");
    const Status reset = reset_quillmere();
    ASSERT_TRUE(fs::is_empty(synced)) << "round " << round;
    if (reset) {
      ++answered_ok;
      ASSERT_FALSE(fs::exists(root / "chats")) << "round " << round;
    } else {
      size_t left = 0;
      std::error_code ec;
      for (fs::directory_iterator it(root / "chats", ec), end; !ec && it != end; it.increment(ec)) ++left;
      ASSERT_TRUE(left == 12u || left == 0u) << left << " left; " << reset.error() << ", round " << round;
    }
  }
  std::cout << answered_ok << " of " << kRounds << " resets answered ok under the swapper\n";
}

}  // namespace
}  // namespace qm
