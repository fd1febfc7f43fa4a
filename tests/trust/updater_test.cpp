#include "trust/updater.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <functional>

#include "platform/process.hpp"
#include "support/small_filesystem.hpp"
#include "support/temp_home.hpp"
#include "support/update_signing.hpp"
#include "trust/update_manifest.hpp"

namespace qm {
namespace {

TEST(UpdateChannel, ReleaseCandidatesOnlyWhenTheKeyIsTrue) {
  const std::string stable = "https://releases.example.org/q/latest.json";
  struct Case {
    Json config;
    const char* manifest;
  };
  const Case cases[] = {
      {Json{{"include_release_candidates", true}}, "https://releases.example.org/q/latest-rc.json"},
      {Json{{"include_release_candidates", "true"}}, "https://releases.example.org/q/latest.json"},
      {Json{{"include_release_candidates", false}}, "https://releases.example.org/q/latest.json"},
      {Json::object(), "https://releases.example.org/q/latest.json"},
      {Json(nullptr), "https://releases.example.org/q/latest.json"},
  };
  for (const auto& c : cases) {
    auto url = channel_manifest_url(c.config, stable);
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(*url, c.manifest) << c.config.dump();
  }
  auto none = channel_manifest_url(Json::object(), "");
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().find("no release manifest address"), std::string::npos) << none.error();
  EXPECT_FALSE(channel_manifest_url(Json::object(), "http://releases.example.org/latest.json").ok());
}

TEST(UpdateManifest, ReadsThisPlatformsEntry) {
  const std::string key = update_platform_key();
  auto m = parse_update_manifest(R"({"version":"0.3.0","pub_date":"2026-01-01T00:00:00Z","platforms":{")" + key +
                                 R"(":{"url":"https://h/a.tar.gz","signature":"sig"}}})");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->version, "0.3.0");
  EXPECT_FALSE(m->notes.has_value());
  EXPECT_EQ(m->url, "https://h/a.tar.gz");
  EXPECT_EQ(m->signature, "sig");
  EXPECT_EQ(*parse_update_manifest(R"({"version":"1.0.0","notes":"n","platforms":{")" + key +
                                   R"(":{"url":"u","signature":"s"}}})")
                 ->notes,
            "n");
  for (const std::string& bad :
       {std::string("[]"), std::string("{"), std::string(R"({"platforms":{}})"),
        std::string(R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})"),
        R"({"version":"1.0.0","platforms":{")" + key + R"(":{"url":"u"}}})"}) {
    EXPECT_FALSE(parse_update_manifest(bad).ok()) << bad;
  }
}

TEST(UpdateArchiveSignature, TrustedCommentMustNameTheOfferedNewerVersion) {
  testing::TempHome home;
  auto key = testing::minisign_keypair(home.path(), "release");
  auto other = testing::minisign_keypair(home.path(), "other");
  auto archive = home.path() / "u.tar.gz";
  testing::write_text(archive, "archive bytes");
  struct Case {
    const char* name;
    const testing::MinisignKeyPair* signer;
    const char* comment;
    const char* offered;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"matching", &key, "timestamp:1\tfile:u.tar.gz version:0.3.0", "0.3.0", nullptr},
      {"release candidate", &key, "version:0.3.0-rc.1", "0.3.0-rc.1", nullptr},
      {"no version", &key, "timestamp:1", "0.3.0", "names no version"},
      {"other version", &key, "version:0.4.0", "0.3.0", "not for the offered version"},
      {"older, replayed", &key, "version:0.2.1", "0.2.1", "not newer"},
      {"same as running", &key, "version:0.2.2", "0.2.2", "not newer"},
      {"other key", &other, "version:0.3.0", "0.3.0", "not with the update key"},
  };
  for (const auto& c : cases) {
    std::string sig = testing::minisign_sign(*c.signer, archive, c.comment);
    Status s = verify_update_archive(key.key_line, sig, archive, c.offered, "0.2.2");
    if (!c.error) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.error();
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_NE(s.error().find(c.error), std::string::npos) << c.name << ": " << s.error();
    }
  }
  Status no_key =
      verify_update_archive("", testing::minisign_sign(key, archive, "version:0.3.0"), archive, "0.3.0", "0.2.2");
  ASSERT_FALSE(no_key.ok());
  EXPECT_NE(no_key.error().find("no update public key"), std::string::npos) << no_key.error();
}

TEST(Relaunch, WaitsForTheReplacedProcessAndRemovesOnlyItsOwnLeftover) {
  testing::TempHome home;
  const auto bundle = home.path() / "apps" / "Quillmere.app";
  const auto leftover = home.path() / "apps" / (std::string(kUpdateStagingPrefix) + "abc123");
  const auto elsewhere = home.path() / (std::string(kUpdateStagingPrefix) + "abc123");
  const auto unrelated = home.path() / "apps" / "Documents";
  for (const auto& d : {bundle, leftover / "unpacked" / "Quillmere.app", elsewhere, unrelated}) {
    std::filesystem::create_directories(d);
  }
  // A child that has ended but is not reaped yet counts as ended.
  SpawnSpec spec;
  spec.argv = {"/bin/true"};
  auto child = spawn_process(spec);
  ASSERT_TRUE(child.ok());
  usleep(100 * 1000);

  for (const auto& [dir, removed] :
       {std::pair{leftover, true}, std::pair{elsewhere, false}, std::pair{unrelated, false}}) {
    setenv(kRelaunchWaitPidVar, std::to_string(child->pid).c_str(), 1);
    setenv(kRelaunchLeftoverVar, dir.c_str(), 1);
    finish_relaunch_after_update(bundle);
    EXPECT_EQ(std::filesystem::exists(dir), !removed) << dir;
    EXPECT_EQ(getenv(kRelaunchWaitPidVar), nullptr);
    EXPECT_EQ(getenv(kRelaunchLeftoverVar), nullptr);
  }
  EXPECT_TRUE(std::filesystem::exists(bundle));
  wait_child(child->pid);
}

TEST(UpdateLeftovers, FoldersNoProcessWorksInAreRemovedBesideTheBundleOnly) {
  testing::TempHome home;
  namespace fs = std::filesystem;
  const auto apps = home.path() / "apps";
  const auto bundle = apps / "Quillmere.app";
  const auto target = home.path() / "target";
  fs::create_directories(bundle);
  fs::create_directories(target);
  testing::write_text(target / "keep.txt", "x");
  const std::string prefix = kUpdateStagingPrefix;
  int busy_lock = -1;
  struct Case {
    const char* name;
    fs::path path;
    std::function<void(const fs::path&)> make;
    bool removed;
  } cases[] = {
      {"replaced bundle of a relaunch that never started", apps / (prefix + "abc123"),
       [](const fs::path& p) { fs::create_directories(p / "unpacked" / "Quillmere.app" / "Contents"); }, true},
      {"an update in progress", apps / (prefix + "busy12"),
       [&](const fs::path& p) {
         fs::create_directories(p);
         busy_lock = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         ASSERT_EQ(flock(busy_lock, LOCK_EX | LOCK_NB), 0);
       },
       false},
      {"the prefix alone", apps / prefix, [](const fs::path& p) { fs::create_directories(p); }, false},
      {"a link", apps / (prefix + "link99"), [&](const fs::path& p) { fs::create_directory_symlink(target, p); },
       false},
      {"a file", apps / (prefix + "file00"), [](const fs::path& p) { testing::write_text(p, "x"); }, false},
      {"another folder", apps / "Documents", [](const fs::path& p) { fs::create_directories(p); }, false},
      {"beside another folder", home.path() / (prefix + "abc123"), [](const fs::path& p) { fs::create_directories(p); },
       false},
  };
  for (const auto& c : cases) c.make(c.path);
  remove_stale_update_folders(std::nullopt);
  for (const auto& c : cases) EXPECT_TRUE(fs::exists(fs::symlink_status(c.path))) << c.name << ": outside a bundle";
  remove_stale_update_folders(bundle);
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(fs::symlink_status(c.path)), c.removed) << c.name;
  EXPECT_TRUE(fs::exists(bundle));
  EXPECT_TRUE(fs::exists(target / "keep.txt"));
  if (busy_lock >= 0) ::close(busy_lock);
}

TEST(UpdateRollback, TheReplacedBundleGoesBackAndTheFailedOneIsRemoved) {
  testing::TempHome home;
  namespace fs = std::filesystem;
  const auto apps = home.path() / "apps";
  const auto bundle = apps / "Quillmere.app";
  const auto leftover = apps / (std::string(kUpdateStagingPrefix) + "abc123");
  // As download_and_install leaves it: the new bundle in place, the old one in its folder.
  fs::create_directories(bundle / "Contents");
  testing::write_text(bundle / "Contents" / "VERSION", "new");
  fs::create_directories(leftover / "unpacked" / "Quillmere.app" / "Contents");
  testing::write_text(leftover / "unpacked" / "Quillmere.app" / "Contents" / "VERSION", "old");

  Status s = restore_replaced_bundle(bundle, leftover);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(testing::read_text(bundle / "Contents" / "VERSION"), "old");
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(std::distance(fs::directory_iterator(apps), fs::directory_iterator()), 1);

  // Nothing to put back: the installed bundle stays as it is.
  EXPECT_FALSE(restore_replaced_bundle(bundle, leftover).ok());
  EXPECT_EQ(testing::read_text(bundle / "Contents" / "VERSION"), "old");
}

TEST(UpdateRollback, NoUpdateWhereTheBundleCannotBeReplaced) {
  testing::TempHome home;
  namespace fs = std::filesystem;
  fs::create_directories(home.path() / "apps" / "Quillmere.app");
  Status writable = check_bundle_replaceable(home.path() / "apps" / "Quillmere.app");
  EXPECT_TRUE(writable.ok()) << writable.error();

  // A system-wide copy: a folder this user cannot write (a read-only mount holds even for root).
  testing::SmallFilesystem fs_ro(1 << 20);
  if (!fs_ro.mounted()) GTEST_SKIP() << fs_ro.why_not();
  const auto bundle = fs_ro.path() / "Quillmere.app";
  fs::create_directories(bundle);
  ASSERT_EQ(mount(nullptr, fs_ro.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
  Status s = check_bundle_replaceable(bundle);
  mount(nullptr, fs_ro.path().c_str(), nullptr, MS_REMOUNT, nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("Updates cannot be installed here"), std::string::npos) << s.error();
  EXPECT_NE(s.error().find("Read-only file system"), std::string::npos) << s.error();
}

}  // namespace
}  // namespace qm
