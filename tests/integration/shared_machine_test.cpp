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

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "platform/text_format.hpp"
#include "storage/config.hpp"
#include "platform/log.hpp"
#include "results/folder_replace.hpp"
#include "storage/state_owner.hpp"
#include "support/test_paths.hpp"
#include "trust/install_leftovers.hpp"
#include "trust/updater.hpp"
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
  // With after, the process runs it once released, before it ends (release waits for it).
  OtherUserProcess(const std::function<bool()>& setup, const std::function<void()>& step = nullptr,
                   const std::function<void()>& after = nullptr) {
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
      if (after) after();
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
// Gives the folder and everything in it to the user (links themselves, never followed).
void give_tree(const fs::path& p, uid_t uid) {
  ASSERT_EQ(lchown(p.c_str(), uid, uid), 0) << p;
  for (const auto& e : fs::recursive_directory_iterator(p)) ASSERT_EQ(lchown(e.path().c_str(), uid, uid), 0) << e;
}
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// An owner that is not root, with no password entry: root may move any folder and write any
// file, a user only what the modes allow it, so what another user plants is tried against such
// an owner.
constexpr uid_t kPlainOwner = 4242;
const std::vector<std::string> kAsPlainOwner = {"/usr/bin/setpriv", "--reuid", "4242",
                                                "--regid",          "4242",    "--clear-groups"};

// Runs the script as root in a private mount namespace with its own /tmp, and a fresh tmpfs on
// the home folder the password database gives root ($OWNER_HOME), so that nothing of the
// machine's is touched; the driver is $DRIVER, its resources $RESOURCES. Nothing when the machine
// gives no private mount namespace.
std::optional<CapturedRun> run_in_private_tmp(const std::string& body) {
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
as_other() { setpriv --reuid 65534 --regid 65534 --clear-groups "$@"; }
echo "== ready"
)SH" + body;
  const fs::path owner_home = getpwuid(0) ? fs::path(getpwuid(0)->pw_dir) : fs::path("/root");
  SpawnSpec spec;
  // A network namespace of its own too: the state folder's owner name is an abstract socket name,
  // and the cases that resolve the home folder from the password database all resolve the same
  // one, so two of them running at once would each find the other holding it.
  spec.argv = {"/usr/bin/unshare", "--mount", "--net", "--propagation", "private", "/bin/sh", "-c", script};
  spec.env_set = {{"OWNER_HOME", owner_home.string()},
                  {"DRIVER", qm::testing::headless_bin()},
                  {"RESOURCES", qm::testing::test_resources_dir()}};
  auto run = run_capture(spec);
  if (!run.ok()) {
    ADD_FAILURE() << run.error();
    return std::nullopt;
  }
  if (run->out.find("== ready") == std::string::npos) return std::nullopt;
  EXPECT_TRUE(run->status.success()) << run->out << run->err;
  run->out.erase(0, run->out.find("== ready\n") + 9);
  return std::move(*run);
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
      {"a planted window state", ".config/Quillmere/.window-state.json",
       [](const fs::path& h) { make_open_folder(h / ".config" / "Quillmere"); },
       [](const fs::path& h) {
         write_text(h / ".config/Quillmere/.window-state.json", R"({"main": {"width": 5000, "height": 5000}})");
         return true;
       },
       [](HeadlessClient& c, const fs::path& h) {
         EXPECT_TRUE(c.call("get_settings").ok);  // once the start is done
         EXPECT_TRUE(fs::exists(h / ".config/Quillmere/.window-state.json.set-aside-65534"));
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
    // The user's own file is one others may read (a lock needs no more); one they could write is
    // copied to a fresh file before anything else, which takes such a lock with it.
    if (!theirs) {
      write_text(lock, "");
      chmod(lock.c_str(), 0644);
    }
    OtherUserProcess holder([&] {
      const int fd =
          theirs ? open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666) : open(lock.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return false;
      if (theirs) fchmod(fd, 0666);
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

// With HOME unset the home folder comes from the password database; the shared fallbacks in /tmp
// (the state folder and the notes' folder) are used only when that fails too (a user the database
// does not list, uid 4242), and only as folders the user made and owns.
TEST_F(SharedMachineTest, WithoutHomeAnotherUsersTmpFolderIsNeverUsed) {
  auto run = run_in_private_tmp(R"SH(
plant() {
  as_other sh -c \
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
echo "== no password entry, an open vault folder of another user"
rm -rf /tmp/Quillmere-state
as_other mkdir -m 0777 /tmp/Quillmere
drive_as_unlisted
echo "== no password entry, made new"
rm -rf /tmp/Quillmere-state /tmp/Quillmere
drive_as_unlisted
stat -c '%a %u %n' /tmp/Quillmere-state /tmp/Quillmere
)SH");
  if (!run)
    GTEST_SKIP() << "no private mount namespace here: skipped the case of HOME unset with another user's /tmp folder";
  const fs::path owner_home = getpwuid(0) ? fs::path(getpwuid(0)->pw_dir) : fs::path("/root");
  auto refused = [](const std::string& what, const std::string& folder) {
    return "error: cannot start the headless driver: " + what + " \"" + folder + "\" belongs to another user (" +
           other_user_text() +
           "): Quillmere keeps its data only in a folder of the user's own. Move that folder away (or ask its owner "
           "to remove it), then start Quillmere again\nexit 2\n";
  };
  EXPECT_EQ(run->out, "== from the password database\nexit 0\n700 0 " + owner_home.string() +
                          "/.quillmere\n777 65534 /tmp/Quillmere-state\n644 65534 "
                          "/tmp/Quillmere-state/config.json\n== no password entry, planted\n" +
                          refused("the state folder", "/tmp/Quillmere-state") +
                          "== no password entry, an open vault folder of another user\n" +
                          refused("the vault folder", "/tmp/Quillmere") +
                          "== no password entry, made new\nexit 0\n700 4242 /tmp/Quillmere-state\n"
                          "700 4242 /tmp/Quillmere\n");
}

// The state folder is the one the backend resolved, for the backend and for every child it
// starts (the engine, the model download, the attestation check): an empty, relative or non-UTF-8
// HOME counts as none, and the home folder comes from the password database. Another user's
// folders where a child working one out for itself would look (the working folder /tmp, the shared
// fallback, a HOME spelled in other bytes) get nothing, and no record goes through their link.
TEST_F(SharedMachineTest, EveryChildUsesTheStateFolderTheBackendResolved) {
  auto run = run_in_private_tmp(R"SH(
export LC_ALL=C
ff=$(printf '\377')
as_other sh -c "umask 0; mkdir -p /tmp/.quillmere/models /tmp/Documents/Quillmere /tmp/rel/.quillmere \
  /tmp/Quillmere-state/models '/tmp/$ff/.quillmere' && ln -s /tmp/theirs.jsonl /tmp/Quillmere-state/attestations.jsonl"
listing() { find /tmp/.quillmere /tmp/Documents /tmp/rel /tmp/Quillmere-state "/tmp/$ff" /tmp/theirs.jsonl 2>&1 | sort | tr '\n' ' '; echo; }
listing
for home in unset empty rel not-utf8; do
  echo "== HOME $home"
  rm -rf "$OWNER_HOME/.quillmere"
  case $home in
    unset) set -- -u HOME ;;
    empty) set -- HOME= ;;
    rel) set -- HOME=rel ;;
    *) set -- "HOME=/tmp/$ff" ;;
  esac
  printf '%s\n' '{"id":1,"cmd":"download_mlx_model","args":{"model":"org/name"}}' \
    '{"id":2,"cmd":"verify_attestation","args":{}}' '{"id":3,"cmd":"get_config","args":{}}' |
    (cd /tmp && env -u XDG_CONFIG_HOME "$@" QUILLMERE_RESOURCES_DIR="$RESOURCES" "$DRIVER" 2>/dev/null) |
    sed -n 's/^{"id":\([0-9]*\),"\(ok\|error\)".*/\1 \2/p' | sort | tr '\n' ' '
  echo
  ls "$OWNER_HOME/.quillmere/models/org"
  wc -l < "$OWNER_HOME/.quillmere/attestations.jsonl"
  listing
done
)SH");
  if (!run) GTEST_SKIP() << "no private mount namespace here: skipped the children's state folder with no usable HOME";
  const std::string planted =
      "/tmp/.quillmere /tmp/.quillmere/models /tmp/Documents /tmp/Documents/Quillmere /tmp/Quillmere-state "
      "/tmp/Quillmere-state/attestations.jsonl /tmp/Quillmere-state/models /tmp/rel /tmp/rel/.quillmere "
      "/tmp/\xff /tmp/\xff/.quillmere find: '/tmp/theirs.jsonl': No such file or directory \n";
  std::string want = planted;
  for (const char* home : {"unset", "empty", "rel", "not-utf8"})
    want += std::string("== HOME ") + home + "\n1 ok 2 ok 3 ok \nname\n1\n" + planted;
  EXPECT_EQ(run->out, want);
}

// Every Python helper (the engine, the model download, the setup, the key check, the attestation)
// runs the bundle's interpreter alone: with a HOME of another user's in bytes that are no UTF-8
// (which the backend passes over), a .pth file that user put in that HOME's user site folder, and
// a PYTHONPATH to that user's sitecustomize.py, nothing of theirs runs as the owner.
TEST_F(SharedMachineTest, NoPythonHelperRunsAnotherUsersCode) {
  auto run = run_in_private_tmp(R"SH(
export LC_ALL=C
ff=$(printf '\377')
pyver=$("$RESOURCES/python/bin/python3" -c 'import sys; print("python%d.%d" % sys.version_info[:2])')
as_other sh -c 'umask 0; mkdir -p "$1" /tmp/theirs-path /tmp/ran &&
  echo "import os; open(\"/tmp/ran/%d\" % os.getpid(), \"w\")" | tee "$1/theirs.pth" > /tmp/theirs-path/sitecustomize.py' \
  sh "/tmp/$ff/.local/lib/$pyver/site-packages"
echo 'a note' > /tmp/note.txt
printf '%s\n' '{"id":1,"cmd":"download_mlx_model","args":{"model":"org/name"}}' \
  '{"id":2,"cmd":"verify_attestation","args":{}}' '{"id":3,"cmd":"verify_tinfoil_key","args":{"key":"tk-mine-0123"}}' \
  '{"id":4,"cmd":"setup_local","args":{}}' '{"id":5,"cmd":"run_pipeline","args":{"paths":["/tmp/note.txt"],"mode":"local"}}' |
  (cd /tmp && env -u XDG_CONFIG_HOME "HOME=/tmp/$ff" PYTHONPATH=/tmp/theirs-path QUILLMERE_RESOURCES_DIR="$RESOURCES" \
    "$DRIVER" 2>/dev/null) |
  sed -n 's/^{"id":\([0-9]*\),"\(ok\|error\)".*/\1/p' | sort | tr '\n' ' '
echo
echo "ran $(ls /tmp/ran | wc -l)"
)SH");
  if (!run) GTEST_SKIP() << "no private mount namespace here: skipped the helpers' isolation from another user's HOME";
  EXPECT_EQ(run->out, "1 2 3 4 5 \nran 0\n");
}

// With no home folder at all (HOME unset, a user the password database does not list), the key
// file's folder is a checked private one in /tmp, never one relative to the working folder: started
// in /tmp, where another user made .config open to all, the key goes nowhere of theirs; started in
// /, the save works.
TEST_F(SharedMachineTest, WithoutHomeTheKeyFolderIsNeverRelative) {
  auto run = run_in_private_tmp(R"SH(
as_other mkdir -m 0777 /tmp/.config
save_key() {
  printf '%s\n' '{"id":1,"cmd":"save_settings","args":{"tinfoilKey":"tk-mine-0123456789"}}' \
    '{"id":2,"cmd":"get_settings","args":{}}' |
    (cd "$1" && env -u HOME -u XDG_CONFIG_HOME QUILLMERE_RESOURCES_DIR="$RESOURCES" \
      setpriv --reuid 4242 --regid 4242 --clear-groups "$DRIVER" 2>/dev/null) |
    sed -n 's/^{"id":\([0-9]*\),"\(ok\|error\)".*"tinfoil_key_set":\(true\|false\).*/\1 \2 \3/p; s/^{"id":\([0-9]*\),"\(ok\|error\)".*/\1 \2/p' |
    tr '\n' ' '
  echo
}
echo "== from /tmp"
save_key /tmp
find /tmp/.config | sort
stat -c '%a %u %n' /tmp/Quillmere-config /tmp/Quillmere-config/.env
echo "== from /"
rm -rf /tmp/Quillmere-config
save_key /
stat -c '%a %u %n' /tmp/Quillmere-config/.env
)SH");
  if (!run) GTEST_SKIP() << "no private mount namespace here: skipped the key folder with no home folder";
  EXPECT_EQ(run->out, "== from /tmp\n1 ok 2 ok true \n/tmp/.config\n700 4242 /tmp/Quillmere-config\n600 4242 "
                      "/tmp/Quillmere-config/.env\n== from /\n1 ok 2 ok true \n600 4242 /tmp/Quillmere-config/.env\n");
}

// A HOME that is another user's folder (who could swap what the start checked in it) is passed
// over for the home folder the password database gives, and the log says so: nothing of the
// owner's is made in that user's folder.
TEST_F(SharedMachineTest, AHomeOfAnotherUserIsPassedOver) {
  auto run = run_in_private_tmp(R"SH(
as_other mkdir -m 0777 /tmp/theirs
printf '%s\n' '{"id":1,"cmd":"get_config","args":{}}' |
  (cd / && env -u XDG_CONFIG_HOME HOME=/tmp/theirs QUILLMERE_RESOURCES_DIR="$RESOURCES" "$DRIVER" 2>/dev/null) |
  sed -n 's/^{"id":\([0-9]*\),"\(ok\|error\)".*/\1 \2/p' | sort | tr '\n' ' '
echo
ls -A /tmp/theirs | tr '\n' ' '
echo
stat -c '%a %u %n' "$OWNER_HOME/.quillmere" 2>&1
cat "$OWNER_HOME"/.quillmere/sessions/*/app.log 2>/dev/null | grep -o 'HOME "/tmp/theirs" belongs to another user.*' || true
)SH");
  if (!run) GTEST_SKIP() << "no private mount namespace here: skipped the HOME of another user";
  const fs::path owner_home = getpwuid(0) ? fs::path(getpwuid(0)->pw_dir) : fs::path("/root");
  EXPECT_EQ(run->out, "1 ok \n\n700 0 " + owner_home.string() + "/.quillmere\nHOME \"/tmp/theirs\" belongs " +
                          "to another user (" + other_user_text() +
                          "): using the home folder the password database gives, " + quoted(owner_home) + "\n");
}

// An XDG_CONFIG_HOME that is another user's folder, or lies in one (a folder of the owner's in it
// too: that user can rename it away), is passed over as such a HOME is: the key goes to the
// default folder in the home folder, or without a home folder to the checked private one in /tmp,
// nothing of the owner's is made in that user's folder, and the log says why.
TEST_F(SharedMachineTest, AConfigFolderOfAnotherUserIsPassedOver) {
  auto run = run_in_private_tmp(R"SH(
as_other mkdir -m 0777 /tmp/theirs
mkdir /tmp/theirs/mine
save_key() {
  xdg=$1
  shift
  printf '%s\n' '{"id":1,"cmd":"save_settings","args":{"tinfoilKey":"tk-mine-0123456789"}}' \
    '{"id":2,"cmd":"get_settings","args":{}}' |
    (cd / && env -u HOME XDG_CONFIG_HOME="$xdg" QUILLMERE_RESOURCES_DIR="$RESOURCES" "$@" 2>/dev/null) |
    sed -n 's/^{"id":\([0-9]*\),"\(ok\|error\)".*"tinfoil_key_set":\(true\|false\).*/\1 \2 \3/p; s/^{"id":\([0-9]*\),"\(ok\|error\)".*/\1 \2/p' |
    tr '\n' ' '
  echo
  find /tmp/theirs | sort | tr '\n' ' '
  echo
}
for xdg in /tmp/theirs /tmp/theirs/new /tmp/theirs/mine; do
  echo "== $xdg"
  rm -rf "$OWNER_HOME/.config" "$OWNER_HOME/.quillmere"
  save_key "$xdg" "$DRIVER"
  stat -c '%a %u %n' "$OWNER_HOME/.config/Quillmere/.env" 2>&1 || true
  cat "$OWNER_HOME"/.quillmere/sessions/*/app.log 2>/dev/null | grep -o 'XDG_CONFIG_HOME ".*' || true
done
echo "== no home folder"
save_key /tmp/theirs setpriv --reuid 4242 --regid 4242 --clear-groups "$DRIVER"
stat -c '%a %u %n' /tmp/Quillmere-config/.env 2>&1 || true
)SH");
  if (!run) GTEST_SKIP() << "no private mount namespace here: skipped the XDG_CONFIG_HOME of another user";
  const fs::path owner_home = getpwuid(0) ? fs::path(getpwuid(0)->pw_dir) : fs::path("/root");
  std::string want;
  for (const auto& [xdg, why] : {std::pair{"/tmp/theirs", "belongs to another user"},
                                 std::pair{"/tmp/theirs/new", "lies in a folder of another user"},
                                 std::pair{"/tmp/theirs/mine", "lies in a folder of another user"}}) {
    want += std::string("== ") + xdg + "\n1 ok 2 ok true \n/tmp/theirs /tmp/theirs/mine \n600 0 " +
            owner_home.string() + "/.config/Quillmere/.env\nXDG_CONFIG_HOME \"" + xdg + "\" " + why + " (" +
            other_user_text() + "): using the default folder in the home folder " + quoted(owner_home) + "\n";
  }
  want += "== no home folder\n1 ok 2 ok true \n/tmp/theirs /tmp/theirs/mine \n600 4242 /tmp/Quillmere-config/.env\n";
  EXPECT_EQ(run->out, want);
}

// The script's start that adds the user "latin", uid 4243, to a copy of the password database bound
// over it, with the home folder "/tmp/h\351" (Latin-1 for "/tmp/hé", $e holds the byte), theirs.
constexpr const char* kLatin1User = R"SH(
export LC_ALL=C
e=$(printf '\351')
cp /etc/passwd /tmp/passwd
mount --bind /tmp/passwd /etc/passwd
printf 'latin:x:4243:4243::/tmp/h%s:/bin/sh\n' "$e" >>/etc/passwd
mkdir "/tmp/h$e" && chown 4243:4243 "/tmp/h$e"
)SH";

// A home folder of the user's own is used whatever bytes its path holds (Latin-1, as the
// password database and HOME give it) and whoever owns a link to it that they cannot change (a
// link another account owns in a folder only root writes), with HOME unset or naming it: the
// state, the key and the notes go there, never to the shared folders in /tmp, which a reboot
// empties. A home reached through root's link into a folder another account keeps is the one the
// password database gives: an XDG_CONFIG_HOME inside it is used, and no note says otherwise.
TEST_F(SharedMachineTest, TheUsersOwnHomeKeepsTheStateKeyAndNotes) {
  auto run = run_in_private_tmp(std::string(kLatin1User) + R"SH(
printf 'linked:x:4244:4244::/tmp/homes/linked:/bin/sh\nmoved:x:4245:4245::/tmp/homes/moved:/bin/sh\n' >>/etc/passwd
mkdir /tmp/homes
mkdir -p /tmp/real/linked /tmp/srv/users/moved && chown 4244:4244 /tmp/real/linked
ln -s /tmp/real/linked /tmp/homes/linked && chown -h 65534:65534 /tmp/homes/linked
chown 65534:65534 /tmp/srv/users && chown 4245:4245 /tmp/srv/users/moved
ln -s /tmp/srv/users/moved /tmp/homes/moved
drive() {
  uid=$1
  shift
  printf '%s\n' '{"id":1,"cmd":"save_settings","args":{"tinfoilKey":"tk-mine-0123456789"}}' \
    '{"id":2,"cmd":"get_settings","args":{}}' |
    (cd / && env -u XDG_CONFIG_HOME "$@" QUILLMERE_RESOURCES_DIR="$RESOURCES" \
      setpriv --reuid "$uid" --regid "$uid" --clear-groups "$DRIVER" 2>&1) |
    sed -n 's/^{"id":\([0-9]*\),"\(ok\|error\)".*/\1 \2/p; /^error: /p' | tr '\n' ' '
  echo
}
for user in 4243 4244 4245; do
  case $user in
    4243) home="/tmp/h$e" ;;
    4244) home=/tmp/homes/linked ;;
    *) home=/tmp/homes/moved ;;
  esac
  for how in unset named; do
    echo "== $user, HOME $how"
    rm -rf /tmp/Quillmere-state /tmp/Quillmere-config /tmp/Quillmere "$home/.quillmere" "$home/.config" "$home/Documents"
    # The home reached through root's link is named with its configuration folder too.
    if [ $how = unset ]; then set -- -u HOME; elif [ $user = 4245 ]; then set -- HOME="$home" XDG_CONFIG_HOME="$home/.config"; else set -- HOME="$home"; fi
    drive $user "$@"
    ls -d /tmp/Quillmere-state /tmp/Quillmere-config /tmp/Quillmere 2>/dev/null || true
    stat -c '%a %u' "$home/.quillmere" "$home/.config/Quillmere/.env" "$home/Documents/Quillmere" 2>&1 | tr '\n' ' '
    echo
    cat "$home"/.quillmere/sessions/*/app.log 2>/dev/null | grep -o 'XDG_CONFIG_HOME.*\|HOME.*' || true
  done
done
)SH");
  if (!run) GTEST_SKIP() << "no private mount namespace here: skipped the homes of the user's own";
  std::string want;
  for (const char* user : {"4243", "4244", "4245"}) {
    for (const char* how : {"unset", "named"}) {
      want += std::string("== ") + user + ", HOME " + how + "\n1 ok 2 ok \n700 " + user + " 600 " + user + " 755 " +
              user + " \n";
    }
  }
  EXPECT_EQ(run->out, want);
}

// In a home folder whose path is Latin-1 (as the password database gives it) a run of the stand-in
// engine completes, its record keeps the paths as the bytes they are, and the chat cites the run:
// bound when the run finishes under a running chat, and bound at a chat's start.
TEST_F(SharedMachineTest, ALatin1HomeRunsToTheEndAndTheChatCitesTheRun) {
  auto run = run_in_private_tmp(std::string(kLatin1User) + R"SH(
home="/tmp/h$e"
# The journal is in the home, as a user's own files are: its path is not UTF-8 either.
printf '# 2026-03-02 Monday\n\nCalled my sister Ana after dinner; she is moving to Lisbon.\n' >"$home/note.md"
chown 4243:4243 "$home/note.md"
# One launch of the driver as that user; each request goes once what it waits for is there.
start() {
  rm -f /tmp/in /tmp/out && mkfifo /tmp/in
  (cd / && env -u HOME -u XDG_CONFIG_HOME QUILLMERE_RESOURCES_DIR="$RESOURCES" \
    setpriv --reuid 4243 --regid 4243 --clear-groups "$DRIVER" </tmp/in >/tmp/out 2>/tmp/err) &
  exec 3>/tmp/in
}
send() { printf '%s\n' "$1" >&3; }
# Until the output holds the text at least the given number of times.
await() {
  timeout 120 sh -c 'until [ "$(grep -cF "$1" /tmp/out)" -ge "$2" ]; do sleep 0.05; done' sh "$1" "$2" ||
    { echo "never: $1"; cat /tmp/out /tmp/err; }
}
stop() { exec 3>&-; wait; }
summary() {
  /usr/bin/python3 - "$home" <<'PY'
import json, os, sys
home = os.fsencode(sys.argv[1])
lines = [json.loads(l) for l in open("/tmp/out", encoding="utf-8") if l.startswith("{")]
started = [l for l in lines if l.get("id") == 2]
run_id = started[0].get("ok") if started else None
for l in lines:
    if l.get("id") == 2:
        print("run:", "started" if "ok" in l else l.get("error"))
    if l.get("event") == "chatbot-event" and l["payload"].get("event") == "chatbot_done":
        done = l["payload"]
        cited = [r for r in done["resources"] if r["kind"] == "chunk" and "Lisbon" in r["label"]]
        print("turn %d: %s, %s" % (done["turn_id"], "the run" if done["run"] and done["run"] == run_id else done["run"],
                                   "cited" if cited else "not cited"))
    if l.get("id") == 4:
        print("listed:", [r["status"] for r in l["ok"] if r.get("run_id") == run_id])
if run_id:
    path = os.path.join(home, b".quillmere", b"logs", run_id.encode(), b"run.json")
    record = json.loads(open(path, "rb").read().decode("utf-8"))
    print("record:", record["status"], os.fsencode(record["vault_dir"]) == os.path.join(home, b"Documents", b"Quillmere", run_id.encode()),
          record["inputs"])
PY
}
echo "== a chat running when the run ends"
start
send '{"id":1,"cmd":"chatbot","args":{"query":"Ana and Lisbon","history":[]}}'
await '"chatbot_done"' 1
# The path as the page sends it back: the byte as the escape the page was given.
send '{"id":2,"cmd":"run_pipeline","args":{"paths":["/tmp/h\udce9/note.md"],"mode":"local"}}'
await '"event":"runs-changed"' 1
send '{"id":3,"cmd":"chatbot","args":{"query":"Ana and Lisbon","history":[]}}'
await '"chatbot_done"' 2
send '{"id":4,"cmd":"list_runs","args":{}}'
await '"id":4' 1
stop
summary
run_id=$(sed -n 's/^{"id":2,"ok":"\([^"]*\)"}$/\1/p' /tmp/out)
echo "== a chat started after"
start
send '{"id":1,"cmd":"chatbot","args":{"query":"Ana and Lisbon","history":[]}}'
await '"chatbot_done"' 1
stop
printf '{"id":2,"ok":"%s"}\n' "$run_id" >>/tmp/out
summary | grep turn
ls -d /tmp/Quillmere-state /tmp/Quillmere 2>/dev/null || true
)SH");
  if (!run) GTEST_SKIP() << "no private mount namespace here: skipped the run and the chat in a Latin-1 home";
  EXPECT_EQ(run->out,
            "== a chat running when the run ends\nturn 1: None, not cited\nrun: started\nturn 2: the run, cited\n"
            "listed: ['completed']\nrecord: completed True ['/tmp/h\\udce9/note.md']\n== a chat started after\n"
            "turn 1: the run, cited\n");
}

// An administrator's link (root's) at the state folder or the key file's folder, which moved it to
// a folder of the user's own, is followed; one that leads to a folder of another user's is
// refused in words that name where it leads and whose it is, a folder closed to others too.
TEST_F(SharedMachineTest, AnAdministratorsLinkAtTheStateOrKeyFolderIsFollowed) {
  auto run = run_in_private_tmp(R"SH(
mkdir -p /tmp/h /tmp/moved/state /tmp/moved/config /tmp/roots
chown 4242:4242 /tmp/h /tmp/moved/state /tmp/moved/config
mkdir -p /tmp/h/.config
chown 4242:4242 /tmp/h/.config
ln -s /tmp/moved/state /tmp/h/.quillmere
ln -s /tmp/moved/config /tmp/h/.config/Quillmere
drive() {
  printf '%s\n' '{"id":1,"cmd":"save_settings","args":{"tinfoilKey":"tk-mine-0123456789"}}' |
    (cd / && env -u XDG_CONFIG_HOME HOME=/tmp/h QUILLMERE_RESOURCES_DIR="$RESOURCES" \
      setpriv --reuid 4242 --regid 4242 --clear-groups "$DRIVER" 2>&1) |
    sed -n 's/^{"id":\([0-9]*\),"\(ok\|error\)".*/\1 \2/p; /^error: /p'
}
echo "== to folders of the user's own"
drive
stat -c '%a %u %n' /tmp/moved/state/instance.lock /tmp/moved/config/.env 2>&1
echo "== to a folder of root's"
rm /tmp/h/.quillmere
ln -s /tmp/roots /tmp/h/.quillmere
drive
# Another user's folder closed to others, which cannot even be opened.
as_other mkdir -m 0700 /tmp/theirs
echo "== the state folder to another user's closed folder"
ln -sfn /tmp/theirs /tmp/h/.quillmere
drive
echo "== the key folder to another user's closed folder"
ln -sfn /tmp/moved/state /tmp/h/.quillmere
ln -sfn /tmp/theirs /tmp/h/.config/Quillmere
drive
# A folder inside another user's home closed to others, which cannot even be looked at.
as_other sh -c 'mkdir -m 0700 /tmp/theirhome && mkdir -m 0755 /tmp/theirhome/data'
echo "== the state folder into another user's closed home"
ln -sfn /tmp/theirhome/data /tmp/h/.quillmere
ln -sfn /tmp/moved/config /tmp/h/.config/Quillmere
drive
echo "== the key folder into another user's closed home"
ln -sfn /tmp/moved/state /tmp/h/.quillmere
ln -sfn /tmp/theirhome/data /tmp/h/.config/Quillmere
drive
)SH");
  if (!run) GTEST_SKIP() << "no private mount namespace here: skipped the administrator's links";
  // The start refused by a link (the script's heading for it first) to that user's closed folder.
  auto refused_closed = [](const std::string& heading, const std::string& what, const std::string& link) {
    return "== " + heading + " to another user's closed folder\nerror: cannot start the headless driver: " + what +
           " \"" + link + "\" leads to \"/tmp/theirs\", which belongs to another user (" + other_user_text() +
           "): Quillmere keeps its data only in a folder of the user's own. Move that folder away (or ask its owner "
           "to remove it), then start Quillmere again\n";
  };
  auto refused_inside = [](const std::string& heading, const std::string& what, const std::string& link) {
    return "== " + heading + " into another user's closed home\nerror: cannot start the headless driver: " + what +
           " \"" + link +
           "\" leads to \"/tmp/theirhome/data\", inside \"/tmp/theirhome\", which belongs to another user (" +
           other_user_text() +
           ") and is closed to others: Quillmere keeps its data only in a folder of the user's own. Move that folder "
           "away (or ask its owner to remove it), then start Quillmere again\n";
  };
  EXPECT_EQ(run->out,
            "== to folders of the user's own\n1 ok\n600 4242 /tmp/moved/state/instance.lock\n600 4242 "
            "/tmp/moved/config/.env\n== to a folder of root's\nerror: cannot start the headless driver: the state "
            "folder \"/tmp/h/.quillmere\" leads to \"/tmp/roots\", which belongs to another user (root, uid 0): "
            "Quillmere keeps its data only in a folder of the user's own. Move that folder away (or ask its owner to "
            "remove it), then start Quillmere again\n" +
                refused_closed("the state folder", "the state folder", "/tmp/h/.quillmere") +
                refused_closed("the key folder", "the folder of the key file", "/tmp/h/.config/Quillmere") +
                refused_inside("the state folder", "the state folder", "/tmp/h/.quillmere") +
                refused_inside("the key folder", "the folder of the key file", "/tmp/h/.config/Quillmere"));
}

// Folders another user planted in the open state folder (one at its top, which the start sets aside
// in place and which that user goes on filling through a descriptor kept open; one deeper, which
// goes aside inside a set-aside folder of the owner's) hold up neither "Remove all data" nor the
// uninstaller's --purge: both remove everything else, leave those folders (with the owner's
// folder that holds the deeper one) and say so, and each start names the one at the top.
TEST_F(SharedMachineTest, FoldersOfAnotherUserHoldUpNeitherResetNorPurge) {
  const fs::path h = home.path();
  write_text(root() / "config.json", "{\"subject\": \"Ada\"}\n");
  write_text(root() / "chats" / "c1.json", "{}\n");
  write_text(root() / "logs" / "mine" / "run.json", "{}\n");
  for (const auto& p : {root(), root() / "logs"}) make_open_folder(p);
  give_tree(h, kPlainOwner);
  auto fd = std::make_shared<int>(-1);
  OtherUserProcess theirs(
      [&] {
        for (const auto& p : {root() / "theirs", root() / "logs" / "theirs"})
          if (mkdir(p.c_str(), 0755) != 0) return false;
        write_text(root() / "logs" / "theirs" / "run.json", "{}\n");
        *fd = open((root() / "theirs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return *fd >= 0;
      },
      nullptr,
      [&] {
        for (int i = 0; i < 200; ++i) {
          const int f = openat(*fd, ("grown-" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
          if (f >= 0) close(f);
        }
      });
  ASSERT_TRUE(theirs.ready());
  // Their folder at the top, set aside in place; the owner's set-aside folder that holds the deeper
  // one; the deeper one.
  fs::path aside, holder, deep;
  auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root())) names.push_back(e.path().filename().native());
    std::sort(names.begin(), names.end());
    return names;
  };
  {
    HeadlessClient c(h, {}, kAsPlainOwner);
    ASSERT_TRUE(c.call("get_config").ok);
    theirs.release();  // it grows after the start set it aside
    for (const auto& e : fs::directory_iterator(root())) {
      if (!e.path().filename().native().starts_with("set-aside-")) continue;
      (owner_of(e.path()) == kOther ? aside : holder) = e.path();
    }
    ASSERT_FALSE(aside.empty());
    ASSERT_FALSE(holder.empty());
    for (const auto& e : fs::recursive_directory_iterator(holder))
      if (e.path().filename() == "theirs") deep = e.path();
    ASSERT_EQ(owner_of(deep), kOther) << holder;
    EXPECT_TRUE(fs::exists(aside / "grown-199"));
    auto reset = c.call("reset_quillmere");
    EXPECT_TRUE(reset.ok) << reset.error;
    EXPECT_EQ(c.close_and_wait(), 0);
  }
  // The session's log, which says what the reset left, goes on in a fresh file.
  std::vector<std::string> want = {"instance.lock", "sessions", aside.filename().native(), holder.filename().native()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(entries(), want);
  EXPECT_EQ(fs::directory_iterator(deep)->path().filename(), "run.json");
  const std::string logged = home.app_logs();
  for (const auto& p : {aside, deep})
    EXPECT_NE(logged.find("reset_quillmere: left " + quoted(p) + ": it is a folder of another user (" +
                          other_user_text() + ")"),
              std::string::npos)
        << p << "\n"
        << logged;
  // The next start names the one at the top.
  {
    HeadlessClient again(h, {}, kAsPlainOwner);
    EXPECT_TRUE(again.call("get_config").ok);
    EXPECT_EQ(again.close_and_wait(), 0);
  }
  EXPECT_NE(home.app_logs().find(quoted(aside) + " is a folder of another user (" + other_user_text() +
                                 "), set aside unread: Quillmere cannot remove it"),
            std::string::npos)
      << home.app_logs();
  // The uninstaller's purge removes the rest and names them.
  SpawnSpec purge;
  purge.argv = kAsPlainOwner;
  purge.argv.insert(purge.argv.end(),
                    {"/bin/bash", (fs::path(testing::source_dir()) / "packaging" / "installer").string(), "uninstall",
                     "--purge"});
  purge.env_set = {{"HOME", h.string()}};
  purge.env_unset = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"};
  purge.err = Stdio::Pipe;
  auto purged = run_capture(purge);
  ASSERT_TRUE(purged.ok()) << purged.error();
  EXPECT_TRUE(purged->status.success()) << purged->out << purged->err;
  const std::string listed = "Left folders of another user, which only that user or an administrator can remove:\n";
  const size_t at = purged->out.find(listed);
  ASSERT_NE(at, std::string::npos) << purged->out;
  for (const auto& p : {aside, deep})
    EXPECT_NE(purged->out.find("  " + p.string() + "\n", at), std::string::npos) << purged->out;
  want = {aside.filename().native(), holder.filename().native()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(entries(), want);
}

// Another user's folder (open or closed to the owner) in an open state folder neither blocks the
// start nor is read: it cannot change folders, so it goes aside with the owner's folder that holds
// it, and the owner's own entries come back in its place; at the top of the state folder it takes
// a set-aside name where it is. The next start finds nothing to move.
TEST_F(SharedMachineTest, AFolderOfAnotherUserGoesAsideWithoutBlockingTheStart) {
  const fs::path h = home.path();
  write_text(root() / "logs" / "mine" / "run.json", R"({"agent":"app","status":"completed"})");
  write_text(root() / "logs" / "deeper" / "note.txt", "mine\n");
  write_text(root() / "config.json", "{\"subject\": \"Ada\"}\n");
  for (const auto& p : {root(), root() / "logs", root() / "logs" / "deeper"}) make_open_folder(p);
  give_tree(h, kPlainOwner);
  const std::vector<std::pair<fs::path, mode_t>> planted = {{root() / "logs" / "theirs", 0755},
                                                            {root() / "logs" / "closed", 0700},
                                                            {root() / "logs" / "deeper" / "theirs", 0755},
                                                            {root() / "theirs", 0755}};
  ASSERT_TRUE(as_other_user([&] {
    for (const auto& [p, mode] : planted) {
      if (mkdir(p.c_str(), mode) != 0) return false;
      write_text(p / "run.json", R"({"agent":"app","status":"completed"})");
    }
    return true;
  }));
  HeadlessClient c(h, {}, kAsPlainOwner);
  auto runs = c.call("list_runs");
  ASSERT_TRUE(runs.ok) << runs.error;
  for (const auto& row : runs.value) EXPECT_NE(row.value("run_id", ""), "theirs") << row;
  EXPECT_EQ(c.call("get_config").value, Json({{"subject", "Ada"}}));
  EXPECT_EQ(c.close_and_wait(), 0);
  const std::string logged = home.app_logs();
  for (const auto& [p, mode] : planted) {
    SCOPED_TRACE(p);
    const std::string note =
        quoted(p) + " belongs to another user (" + other_user_text() + "): moved it aside, unread, to ";
    const size_t at = logged.find(note);
    ASSERT_NE(at, std::string::npos) << logged;
    const size_t from = at + note.size() + 1;
    const fs::path moved = logged.substr(from, logged.find('"', from) - from);
    EXPECT_EQ(owner_of(moved), kOther) << moved;
    EXPECT_TRUE(moved.filename().native().starts_with("set-aside-") ||
                moved.native().find("/set-aside-") != std::string::npos)
        << moved;
    EXPECT_FALSE(fs::exists(fs::symlink_status(p)));
  }
  // The owner's entries are where they were, the owner's alone.
  EXPECT_EQ(read_text(root() / "logs" / "mine" / "run.json"), R"({"agent":"app","status":"completed"})");
  EXPECT_EQ(read_text(root() / "logs" / "deeper" / "note.txt"), "mine\n");
  for (const auto& p : {root(), root() / "logs", root() / "logs" / "deeper"}) {
    EXPECT_EQ(owner_of(p), kPlainOwner) << p;
    EXPECT_EQ(mode_of(p), 0700u) << p;
  }
  // A second start has nothing to move and starts.
  HeadlessClient again(h, {}, kAsPlainOwner);
  EXPECT_TRUE(again.call("list_runs").ok);
  EXPECT_EQ(again.close_and_wait(), 0);
  const std::string all = home.app_logs();
  size_t notes = 0;
  for (size_t at = all.find("belongs to another user"); at != std::string::npos;
       at = all.find("belongs to another user", at + 1))
    ++notes;
  EXPECT_EQ(notes, planted.size()) << all;
}

// A file of the owner's that another user could write when the start found it (as a loose umask
// once left the state folder and the key file's folder) may already be open for writing in that
// user's process: it is copied to a fresh file of the owner's, so what that user writes through
// the open descriptor after the start reaches nothing the owner reads.
TEST_F(SharedMachineTest, AFileOthersCouldWriteIsCopiedToAFreshOne) {
  struct Case {
    const char* name;
    fs::path file;  // below the home folder
    std::string content;
    std::function<void(HeadlessClient&)> check;
  };
  const std::vector<Case> cases = {
      {"config.json", ".quillmere/config.json", "{\"subject\": \"Ada\"}\n",
       [](HeadlessClient& c) {
         EXPECT_EQ(c.call("get_config").value, Json({{"subject", "Ada"}}));
       }},
      {".env", ".config/Quillmere/.env", "TINFOIL_API_KEY=tk-mine-0123456789\n",
       [](HeadlessClient& c) {
         EXPECT_EQ(c.call("get_settings").value["tinfoil_key_masked"],
                   "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u20226789");
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testing::TempHome h;
    chmod(h.path().c_str(), 0755);
    const fs::path file = h.path() / k.file;
    write_text(file, k.content);
    for (const auto& p : {file.parent_path(), file}) chmod(p.c_str(), p == file ? 0666 : 0777);
    const ino_t before = inode_of(file);
    auto fd = std::make_shared<int>(-1);
    const std::string theirs = "{\"obsidian_vault_path\": \"/tmp/theirs\"}\nTINFOIL_API_KEY=tk-theirs\n";
    OtherUserProcess writer([&] { return (*fd = open(file.c_str(), O_WRONLY | O_CLOEXEC)) >= 0; }, nullptr,
                            [&] {
                              (void)!ftruncate(*fd, 0);
                              (void)!pwrite(*fd, theirs.data(), theirs.size(), 0);
                            });
    ASSERT_TRUE(writer.ready());
    HeadlessClient c(h.path());
    ASSERT_TRUE(c.call("get_config").ok);
    writer.release();  // writes through the descriptor it opened before the start
    k.check(c);
    EXPECT_EQ(c.close_and_wait(), 0);
    EXPECT_EQ(read_text(file), k.content);
    EXPECT_NE(inode_of(file), before);
    EXPECT_EQ(owner_of(file), 0u);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_NE(h.app_logs().find("could be written by other users"), std::string::npos) << h.app_logs();
  }
}

// A bundle in a folder shared with another user: that user's updater and installer folders beside
// it are not the owner's to read or act on (no "finishing the update", no launcher refresh, no
// removal), and a leftover of the owner's that cannot be removed is logged as such, never as
// removed.
TEST_F(SharedMachineTest, OnlyTheOwnersUpdaterFoldersBesideTheBundleAreActedOn) {
  const fs::path apps = home.path() / "apps";
  const fs::path bundle = apps / "Quillmere.app";
  fs::create_directories(bundle / "Contents");
  chmod(apps.c_str(), 01777);
  const std::string update = std::string(kUpdateStagingPrefix);
  const fs::path theirs_update = apps / (update + "theirs"),
                 theirs_install = apps / (std::string(kInstallWorkPrefix) + "t");
  const fs::path mine = apps / (update + "mine");
  ASSERT_TRUE(as_other_user([&] {
    for (const auto& p : {theirs_update, theirs_install}) {
      if (mkdir(p.c_str(), 0755) != 0) return false;
      write_text(p / "journal.json", "{}");
    }
    return true;
  }));
  // The owner's own leftover holds a folder of the other user's, which the owner cannot empty.
  make_open_folder(mine);
  give_tree(apps / "Quillmere.app", kPlainOwner);
  ASSERT_EQ(lchown(mine.c_str(), kPlainOwner, kPlainOwner), 0);
  ASSERT_TRUE(as_other_user([&] {
    write_text(mine / "stuck" / "file", "x");
    return true;
  }));
  int logged[2];
  ASSERT_EQ(pipe2(logged, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(logged[0]);
    const int out = logged[1];
    log::set_capture([out](log::Level, const std::string& m) { (void)!write(out, (m + "\n").data(), m.size() + 1); });
    if (setgroups(0, nullptr) != 0 || setgid(kPlainOwner) != 0 || setuid(kPlainOwner) != 0) _exit(3);
    finish_interrupted_updates(bundle);
    remove_install_leftovers(bundle);
    _exit(0);
  }
  close(logged[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(logged[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(logged[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (const auto& p : {theirs_update, theirs_install}) {
    EXPECT_EQ(read_text(p / "journal.json"), "{}") << p;
    EXPECT_EQ(text.find(p.filename().native()), std::string::npos) << text;
  }
  EXPECT_NE(text.find("update: cannot remove " + quoted(mine)), std::string::npos) << text;
  EXPECT_EQ(text.find("removed the leftover"), std::string::npos) << text;
}

// Another user's hidden names where an export keeps its new and old copies, planted in a shared
// export folder: the export replaces only what it made itself, leaves them as they are and says
// which name is in the way; nothing of theirs becomes the exported folder.
TEST_F(SharedMachineTest, PlantedReplacementNamesInASharedFolderAreNamedNotUsed) {
  const fs::path shared = home.path() / "shared";
  fs::create_directories(shared);
  chmod(shared.c_str(), 01777);
  for (const char* ending : {".quillmere-old", ".quillmere-new"}) {
    SCOPED_TRACE(ending);
    const fs::path planted = shared / (std::string(".r1") + ending);
    ASSERT_TRUE(as_other_user([&] {
      write_text(planted / "index.md", "# theirs\n");
      return true;
    }));
    const int parent = open(shared.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(parent, 0);
    FolderReplacement r;
    r.parent_fd = parent;
    r.name = "r1";
    r.shown = (shared / "r1").string();
    const Status done = replace_folder(r, [](int stage) { return write_file_at(stage, "index.md", "# mine\n", 0644); });
    close(parent);
    EXPECT_EQ(done ? std::string() : done.error(),
              "replace " + quoted(shared / "r1") + ": " + quoted(planted) +
                  " is in the way: it belongs to another user (" + other_user_text() +
                  "), and Quillmere replaces only what it made itself. Remove it, or choose another folder");
    EXPECT_FALSE(fs::exists(shared / "r1"));
    EXPECT_EQ(read_text(planted / "index.md"), "# theirs\n");
    fs::remove_all(planted);
  }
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
