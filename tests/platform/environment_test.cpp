#include "platform/environment.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/text_format.hpp"
#include "support/temp_home.hpp"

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

}  // namespace
}  // namespace qm
