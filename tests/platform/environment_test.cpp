#include "platform/environment.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "platform/text_format.hpp"
#include "support/temp_home.hpp"
#include "support/test_paths.hpp"

namespace qm {
namespace {

using testing::env_value;
using testing::restore_env;

// The window program's start makes its own environment name the folders the backend resolved, so
// that GTK and WebKit, which read HOME and the XDG folders themselves, use the same ones: HOME
// becomes the home folder where it differs (a relative, empty, unset or non-UTF-8 HOME, another
// user's folder), an XDG variable passed over is removed, and each change is said with its reason.
TEST(ResolvedFolders, TheStartPutsTheResolvedHomeInItsOwnEnvironment) {
  namespace fs = std::filesystem;
  const std::optional<std::string> saved_data = env_value("XDG_DATA_HOME"), saved_cache = env_value("XDG_CACHE_HOME");
  const bool root = geteuid() == 0;
  struct Case {
    const char* name;
    bool needs_root;  // another user's folder is made with chown
    std::function<void(const fs::path& home)> set;
    const char* note;  // a part of the note on HOME; empty: no note
  };
  auto others = [](const fs::path& p) {
    fs::create_directories(p);
    chmod(p.c_str(), 0777);
    ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
  };
  const Case cases[] = {
      {"a usable HOME", false, [](const fs::path&) {}, ""},
      {"HOME relative", false, [](const fs::path&) { setenv("HOME", "rel", 1); }, "HOME \"rel\" is no absolute path"},
      {"HOME empty", false, [](const fs::path&) { setenv("HOME", "", 1); }, "HOME is empty"},
      {"HOME unset", false, [](const fs::path&) { unsetenv("HOME"); }, "HOME is not set"},
      {"HOME not UTF-8", false, [](const fs::path&) { setenv("HOME", "/home/\xff", 1); }, "HOME is not valid UTF-8"},
      {"HOME of another user", true,
       [&](const fs::path& home) {
         others(home / "theirs");
         setenv("HOME", (home / "theirs").c_str(), 1);
       },
       "belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    testing::TempHome home;
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CACHE_HOME");
    c.set(home.path());
    const auto resolved = home_folder();
    const auto notes = adopt_resolved_folders();
    EXPECT_EQ(env_value("HOME"), resolved ? std::optional<std::string>(resolved->native()) : std::nullopt);
    EXPECT_EQ(home_folder(), resolved);
    if (*c.note == '\0') {
      EXPECT_TRUE(notes.empty()) << notes.front();
    } else {
      const std::string note = notes.size() == 1 ? notes[0] : std::string();
      EXPECT_NE(note.find(c.note), std::string::npos) << note;
      EXPECT_NE(note.find("HOME set to match"), std::string::npos) << note;
    }
    EXPECT_EQ(folder_variable_notes(), notes);
  }

  // XDG variables: one in another user's folder goes, the user's own stays.
  if (root) {
    testing::TempHome home;
    others(home.path() / "theirs");
    setenv("XDG_CONFIG_HOME", (home.path() / "theirs" / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    unsetenv("XDG_CACHE_HOME");
    EXPECT_EQ(xdg_config_home(), home.path() / ".config");
    const auto notes = adopt_resolved_folders();
    EXPECT_EQ(env_value("XDG_CONFIG_HOME"), std::nullopt);
    EXPECT_EQ(env_value("XDG_DATA_HOME"), (home.path() / "data").native());
    EXPECT_EQ(env_value("HOME"), home.path().native());
    const std::string note = notes.size() == 1 ? notes[0] : std::string();
    EXPECT_NE(note.find("lies in a folder of another user"), std::string::npos) << note;
    EXPECT_NE(note.find("XDG_CONFIG_HOME removed"), std::string::npos) << note;
  }
  restore_env("XDG_DATA_HOME", saved_data);
  restore_env("XDG_CACHE_HOME", saved_cache);
}

// A home folder of the user's own that others may write to (and rename what lies in it) is used,
// as refusing it would refuse the user's own setup, but the start warns about it, naming it; a
// sticky or closed home folder gives no warning.
TEST(ResolvedFolders, AHomeOthersCanWriteToIsNamedAtStart) {
  struct Case {
    const char* name;
    mode_t mode;
    bool warned;
  } const cases[] = {{"0755", 0755, false}, {"0700", 0700, false}, {"0777", 0777, true},
                     {"0775", 0775, true},  {"0757", 0757, true},  {"1777", 01777, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    ASSERT_EQ(chmod(home.path().c_str(), c.mode), 0);
    std::string warned;
    for (const std::string& note : folder_variable_notes()) {
      if (note.find("can be written by other users") != std::string::npos) warned = note;
    }
    EXPECT_EQ(!warned.empty(), c.warned) << warned;
    if (c.warned) {
      EXPECT_NE(warned.find(quoted(home.path())), std::string::npos) << warned;
    }
    EXPECT_EQ(home_folder(), home.path());
  }
}

namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;

// The folder made, then given to another user (the link itself for a link).
void give_to_other(const fs::path& p) { ASSERT_EQ(lchown(p.c_str(), kOther, kOther), 0) << p; }

// The variables these tests set, put back after each.
class SavedFolderVariables {
 public:
  SavedFolderVariables() {
    for (const char* name : kNames) saved_.push_back(env_value(name));
    for (const char* name : kNames) unsetenv(name);
  }
  ~SavedFolderVariables() {
    for (size_t i = 0; i < std::size(kNames); ++i) restore_env(kNames[i], saved_[i]);
  }

 private:
  static constexpr const char* kNames[] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                                           "XDG_RUNTIME_DIR"};
  std::vector<std::optional<std::string>> saved_;
};

// A folder variable the program does not use (not UTF-8, relative, another user's folder, one in
// another user's folder, a runtime folder of another user's) is removed from the window program's
// own environment before GTK starts, whose modules, opener and settings back end would otherwise
// read that user's files as the owner; each removal is said with its reason. The user's own stay.
TEST(ResolvedFolders, AFolderVariableTheProgramDoesNotUseIsRemovedBeforeGtkStarts) {
  if (geteuid() != 0) GTEST_SKIP() << "another user's folders are made with chown, which needs root";
  struct Case {
    const char* name;
    const char* variable;
    std::function<std::string(const fs::path& home)> value;  // made in the home, then named
    const char* why;                                         // a part of the note; empty: kept
  };
  auto theirs = [](const fs::path& home, const std::string& name) {
    const fs::path p = home / name;
    fs::create_directories(p);
    give_to_other(p);
    return p.native();
  };
  const Case cases[] = {
      {"config, another user's, not UTF-8", "XDG_CONFIG_HOME", [&](const fs::path& h) { return theirs(h, "c\xe9"); },
       "XDG_CONFIG_HOME is not valid UTF-8"},
      {"data, another user's, not UTF-8", "XDG_DATA_HOME", [&](const fs::path& h) { return theirs(h, "d\xe9"); },
       "XDG_DATA_HOME is not valid UTF-8"},
      {"cache, in another user's folder, not UTF-8", "XDG_CACHE_HOME",
       [&](const fs::path& h) { return theirs(h, "t") + "/c\xe9"; }, "XDG_CACHE_HOME is not valid UTF-8"},
      {"runtime, another user's", "XDG_RUNTIME_DIR", [&](const fs::path& h) { return theirs(h, "run"); },
       "XDG_RUNTIME_DIR \"/"},
      {"runtime, in another user's folder", "XDG_RUNTIME_DIR",
       [&](const fs::path& h) { return theirs(h, "t") + "/run"; }, "lies in a folder of another user"},
      {"state, relative", "XDG_STATE_HOME", [](const fs::path&) { return std::string("rel"); },
       "XDG_STATE_HOME \"rel\" is no absolute path"},
      {"config, another user's", "XDG_CONFIG_HOME", [&](const fs::path& h) { return theirs(h, "c"); },
       "belongs to another user"},
      {"runtime, the user's own", "XDG_RUNTIME_DIR",
       [](const fs::path& h) {
         fs::create_directories(h / "run");
         return (h / "run").native();
       },
       ""},
      {"cache, the user's own, not there yet", "XDG_CACHE_HOME", [](const fs::path& h) { return (h / "new").native(); },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SavedFolderVariables saved;
    testing::TempHome home;
    const std::string value = c.value(home.path());
    setenv(c.variable, value.c_str(), 1);
    const auto notes = adopt_resolved_folders();
    if (*c.why == '\0') {
      EXPECT_EQ(env_value(c.variable), value);
      EXPECT_TRUE(notes.empty()) << notes.front();
      continue;
    }
    EXPECT_EQ(env_value(c.variable), std::nullopt);
    const std::string note = notes.size() == 1 ? notes[0] : std::string();
    EXPECT_NE(note.find(c.why), std::string::npos) << note;
    EXPECT_NE(note.find(std::string(c.variable) + " removed"), std::string::npos) << note;
    EXPECT_EQ(env_value("HOME"), home.path().native());
  }
}

// The application and the installer choose the home and XDG folders by one rule, the installer
// through its own copy of it: on each layout both name the same folders. Who can change a path is
// judged by who can write the folders on its way: a link another user made in a shared folder with
// the sticky bit is theirs to point elsewhere, while one they own in a folder only root can write
// is only a name.
TEST(ResolvedFolders, TheInstallerChoosesTheFoldersTheApplicationUses) {
  if (geteuid() != 0) GTEST_SKIP() << "another user's folders and links are made with chown, which needs root";
  struct Case {
    const char* name;
    std::function<void(const fs::path& h)> set;  // sets the variables, after making what they name
    // What the application uses, as a path under the home folder ("" is the home folder itself),
    // or an absolute path: home, data, config, cache.
    std::vector<std::string> want;
  };
  auto set = [](const char* variable, const fs::path& p) { setenv(variable, p.c_str(), 1); };
  const std::vector<std::string> defaults = {"", ".local/share", ".config", ".cache"};
  const Case cases[] = {
      {"the user's own", [](const fs::path&) {}, defaults},
      {"XDG folders of the user's own",
       [&](const fs::path& h) {
         set("XDG_DATA_HOME", h / "d");
         set("XDG_CONFIG_HOME", h / "c");
       },
       {"", "d", "c", ".cache"}},
      {"a data folder reached through a link another user made in a shared folder",
       [&](const fs::path& h) {
         fs::create_directories(h / "shared");
         fs::create_directories(h / "mine");
         chmod((h / "shared").c_str(), 01777);
         fs::create_directory_symlink(h / "mine", h / "shared" / "data");
         give_to_other(h / "shared" / "data");
         set("XDG_DATA_HOME", h / "shared" / "data");
       },
       defaults},
      {"a data folder through a link another user owns in a folder only root writes",
       [&](const fs::path& h) {
         fs::create_directories(h / "fixed");
         fs::create_directories(h / "mine");
         fs::create_directory_symlink(h / "mine", h / "fixed" / "data");
         give_to_other(h / "fixed" / "data");
         set("XDG_DATA_HOME", h / "fixed" / "data");
       },
       {"", "fixed/data", ".config", ".cache"}},
      {"a HOME that is a link another user owns in a folder only root writes",
       [&](const fs::path& h) {
         fs::create_directories(h / "homes");
         fs::create_directories(h / "real");
         fs::create_directory_symlink(h / "real", h / "homes" / "me");
         give_to_other(h / "homes" / "me");
         set("HOME", h / "homes" / "me");
       },
       {"homes/me", "homes/me/.local/share", "homes/me/.config", "homes/me/.cache"}},
      {"a HOME in another user's folder",
       [&](const fs::path& h) {
         fs::create_directories(h / "theirs" / "me");
         give_to_other(h / "theirs");
         set("HOME", h / "theirs" / "me");
       },
       {}},
      {"a config folder of another user, a cache folder not in UTF-8",
       [&](const fs::path& h) {
         fs::create_directories(h / "theirs");
         give_to_other(h / "theirs");
         set("XDG_CONFIG_HOME", h / "theirs");
         setenv("XDG_CACHE_HOME", (h.native() + "/c\xe9").c_str(), 1);
         setenv("XDG_DATA_HOME", "rel", 1);
       },
       defaults},
  };
  const passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  const fs::path listed = pw->pw_dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SavedFolderVariables saved;
    testing::TempHome home;
    c.set(home.path());
    const std::optional<std::string> raw_home = env_value("HOME");
    const auto used = home_folder();
    ASSERT_TRUE(used);
    std::vector<std::string> app = {used->native(), xdg_data_home()->native(), xdg_config_home()->native(),
                                    xdg_cache_home()->native()};
    std::vector<std::string> want;
    for (const std::string& w : c.want)
      want.push_back(w.empty() ? home.path().native() : w[0] == '/' ? w : (home.path() / w).native());
    if (c.want.empty())
      for (const std::string& d : defaults) want.push_back(d.empty() ? listed.native() : (listed / d).native());
    EXPECT_EQ(app, want);

    SpawnSpec spec;
    spec.argv = {"/usr/bin/python3", "-I", std::string(testing::source_dir()) + "/packaging/bundle_files.py",
                 "folders"};
    if (raw_home) spec.env_set = {{"HOME", *raw_home}};
    auto run = run_capture(spec);
    ASSERT_TRUE(run.ok()) << run.error();
    std::vector<std::string> installer;
    for (size_t at = 0, end; (end = run->out.find('\0', at)) != std::string::npos; at = end + 1)
      installer.push_back(run->out.substr(at, end - at));
    EXPECT_EQ(installer, app) << run->err;
  }
}

}  // namespace
}  // namespace qm
