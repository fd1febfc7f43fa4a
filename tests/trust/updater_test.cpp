/*
 * Tests the updater. It picks the release channel's manifest address, reads this platform's entry,
 * and checks an archive's signature and its trusted comment against the offered and running
 * versions. It also reads and writes the journal an update keeps, and decides what a launch does
 * with a cut-short update from the facts it gathers. make_bundle and make_staged build an
 * installed bundle and, beside it, an updater's folder holding a trial journal.
 * finish_interrupted_updates, begin_update_trial, confirm_update_start and
 * install_confirmed_update are then run from the states an update can stop in.
 */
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

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "support/small_filesystem.hpp"
#include "support/temp_home.hpp"
#include "support/update_signing.hpp"
#include "trust/update_journal.hpp"
#include "trust/update_manifest.hpp"

namespace qm {
namespace {

TEST(UpdateChannel, ReleaseCandidatesOnlyWhenTheKeyIsTrue) {
  const std::string stable = "https://releases.example.org/q/latest.json";
  struct Case {
    Json config;
    const char* manifest;
  };
  // Only the JSON boolean true selects the rc manifest, named by putting -rc before .json in the
  // stable address. The string "true", false, a missing key and a null settings value all keep the
  // stable one.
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
  // An empty stable address is an error, and one over plain http is refused.
  auto none = channel_manifest_url(Json::object(), "");
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().find("no release manifest address"), std::string::npos) << none.error();
  EXPECT_FALSE(channel_manifest_url(Json::object(), "http://releases.example.org/latest.json").ok());
}

TEST(UpdateManifest, ReadsThisPlatformsEntry) {
  // The key names the platform the test runs on, so the manifest built here always carries this
  // platform's entry.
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
  // Refused in turn: not an object, cut-off text, no version, an entry for another platform only,
  // and an entry without a signature.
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
  // The trusted comment may hold other tab- or space-separated fields. Its version: field must
  // equal the offered version, and that version must be newer than the running 0.2.2, so an older
  // signed archive offered again fails.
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
    // Every case is checked against the release key, so an archive signed with the other key must
    // fail even though its comment is right.
    Status s = verify_update_archive(key.key_line, sig, archive, c.offered, "0.2.2");
    if (!c.error) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.error();
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_NE(s.error().find(c.error), std::string::npos) << c.name << ": " << s.error();
    }
  }
  // An empty key line fails before any signature is checked against it.
  Status no_key =
      verify_update_archive("", testing::minisign_sign(key, archive, "version:0.3.0"), archive, "0.3.0", "0.2.2");
  ASSERT_FALSE(no_key.ok());
  EXPECT_NE(no_key.error().find("no update public key"), std::string::npos) << no_key.error();
}

TEST(UpdateJournal, DecidesWhatALaunchDoesWithAnInterruptedUpdate) {
  // Each identity pairs a device with an inode, the same pair the journal stores under installed
  // and fresh.
  const FolderIdentity old_bundle{1, 10}, new_bundle{1, 20}, other{1, 30};
  const UpdateJournal trial{kJournalTrial, "0.3.0", "0.3.1", "Quillmere.app", old_bundle, new_bundle};
  UpdateJournal installed = trial;
  installed.step = kJournalInstalled;
  struct Case {
    const char* name;
    LeftoverFacts facts;
    LeftoverAction action;
  };
  // The facts are, in order: whether a process works in the folder, its journal, the identity now
  // at the installed path, and the identity of a bundle set aside in the folder. A busy folder
  // stays. The fresh bundle at the installed path is finished. The old bundle at the path, another
  // bundle there, or no journal means removal. An empty path is put back only from the set-aside
  // bundle the journal recorded as installed, while the journal is still at its trial step.
  const Case cases[] = {
      {"a process works in it", {true, trial, new_bundle, {}}, LeftoverAction::keep},
      {"download cut short: no journal", {false, std::nullopt, old_bundle, {}}, LeftoverAction::remove},
      {"the new version never confirmed its start", {false, trial, old_bundle, {}}, LeftoverAction::remove},
      {"killed after the swap, before the journal said so", {false, trial, new_bundle, {}}, LeftoverAction::finish},
      {"killed after the journal said installed", {false, installed, new_bundle, {}}, LeftoverAction::finish},
      {"another copy installed meanwhile", {false, installed, other, {}}, LeftoverAction::remove},
      {"killed between the two renames of a swap", {false, trial, std::nullopt, old_bundle}, LeftoverAction::put_back},
      {"the installed copy was removed", {false, trial, std::nullopt, {}}, LeftoverAction::remove},
      {"killed after the two renames, before the set-aside moved",
       {false, trial, new_bundle, old_bundle},
       LeftoverAction::finish},
      {"a set-aside bundle the journal did not record", {false, trial, std::nullopt, other}, LeftoverAction::keep},
      {"a set-aside bundle without a journal", {false, std::nullopt, std::nullopt, old_bundle}, LeftoverAction::keep},
      {"a set-aside bundle past its trial", {false, installed, std::nullopt, old_bundle}, LeftoverAction::keep},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_leftover(c.facts), c.action) << c.name;
}

TEST(UpdateJournal, ReadsBackWhatWasWrittenAndNothingFromABrokenFile) {
  testing::TempHome home;
  const UpdateJournal written{kJournalTrial, "0.3.0", "0.3.1-rc.1", "Quillmere.app", {2049, 77}, {2049, 78}};
  ASSERT_TRUE(write_update_journal(home.path(), written).ok());
  auto read = read_update_journal(home.path());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->step, kJournalTrial);
  EXPECT_EQ(read->to_version, "0.3.1-rc.1");
  EXPECT_EQ(read->bundle_name, "Quillmere.app");
  EXPECT_EQ(read->installed, written.installed);
  EXPECT_EQ(read->fresh, written.fresh);
  const auto file = home.path() / kJournalFileName;
  for (
      const char* broken :
      {"", "{\"step\":\"trial\"", "[]",
       R"({"step":"swapping","from":"a","to":"b","bundle":"Q.app","installed":{"device":1,"inode":2},"fresh":{"device":1,"inode":3}})",
       R"({"step":"trial","from":"a","to":"b","bundle":"Q.app","installed":{"device":1},"fresh":{"device":1,"inode":3}})",
       R"({"step":"trial","from":"a","to":"b","bundle":"Q.app","installed":{"device":-1,"inode":2},"fresh":{"device":1,"inode":3}})",
       R"({"step":"trial","from":"a","to":"b","bundle":"../Q.app","installed":{"device":1,"inode":2},"fresh":{"device":1,"inode":3}})"}) {
    testing::write_text(file, broken);
    EXPECT_FALSE(read_update_journal(home.path()).has_value()) << broken;
  }
  std::filesystem::remove(file);
  EXPECT_FALSE(read_update_journal(home.path()).has_value());
}

TEST(UpdateJournal, AFullDiskSaysWhyTheJournalWasNotWritten) {
  // A 1 MiB filesystem is mounted for the test; when it cannot be mounted the test is skipped with
  // the reason.
  testing::SmallFilesystem small(1 << 20);
  if (!small.mounted()) GTEST_SKIP() << small.why_not();
  ASSERT_TRUE(small.fill());
  const UpdateJournal journal{kJournalTrial, "0.3.0", "0.3.1", "Quillmere.app", {2049, 77}, {2049, 78}};
  Status s = write_update_journal(small.path(), journal);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("the update could not be written to disk"), std::string::npos) << s.error();
  // The system's no-space message must come through in the error beside the updater's own text.
  EXPECT_NE(s.error().find("No space left on device"), std::string::npos) << s.error();
}

// A bundle folder whose Contents/VERSION names it, with an installer that records its refresh.
void make_bundle(const std::filesystem::path& bundle, const std::string& version) {
  namespace fs = std::filesystem;
  fs::create_directories(bundle / "Contents" / "Resources" / "install");
  testing::write_text(bundle / "Contents" / "VERSION", version);
  const auto installer = bundle / "Contents" / "Resources" / "install" / "installer";
  // The installer writes its first two arguments to $HOME/refreshed-<version>; the tests expect
  // "refresh" and the installed path there, which shows the call was made and with what.
  testing::write_text(installer, "#!/bin/sh\nprintf '%s %s' \"$1\" \"$2\" > \"$HOME/refreshed-" + version + "\"\n");
  fs::permissions(installer, fs::perms::owner_all);
}

// An updater's folder beside the bundle, as download_and_stage leaves it.
std::filesystem::path make_staged(const std::filesystem::path& bundle, const std::string& name) {
  const auto folder = bundle.parent_path() / (std::string(kUpdateStagingPrefix) + name);
  make_bundle(folder / "unpacked" / "Quillmere.app", "new");
  // The identities are taken now. A rename keeps a folder's inode, so the journal still names the
  // old bundle after it is moved or swapped.
  UpdateJournal j{kJournalTrial,
                  "0.3.0",
                  "0.3.1",
                  bundle.filename().native(),
                  *folder_identity(bundle),
                  *folder_identity(folder / "unpacked" / "Quillmere.app")};
  EXPECT_TRUE(write_update_journal(folder, j).ok());
  return folder;
}

TEST(UpdateLeftovers, ALaunchFinishesAConfirmedUpdateAndUndoesAnyOther) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    // Brings the staged update to the point where it was cut short.
    std::function<void(const fs::path& bundle, const fs::path& folder)> cut;
    const char* installed_version;  // what the installed path holds afterwards
    bool refreshed;                 // the launcher files were refreshed from the new bundle
  };
  // Download cut short: the folder has no journal, so it is removed and the old bundle stays.
  // Trial never confirmed: the journal is at trial and the old bundle is in place, so the same
  // happens. Swapped: the fresh bundle holds the path, so the update is finished and refreshed.
  // Set aside: the path is empty and the journal's bundle lies in the folder, so it goes back.
  const Case cases[] = {
      {"download cut short", [](const fs::path&, const fs::path& f) { fs::remove(f / kJournalFileName); }, "old",
       false},
      {"trial never confirmed", [](const fs::path&, const fs::path&) {}, "old", false},
      {"swapped, journal not yet written",
       [](const fs::path& b, const fs::path& f) {
         // exchange_entries_at swaps the two paths in one step, so the installed path now holds
         // the fresh bundle while the journal still says trial.
         ASSERT_EQ(exchange_entries_at(AT_FDCWD, (f / "unpacked" / "Quillmere.app").c_str(), AT_FDCWD, b.c_str()), 0);
       },
       "new", true},
      {"set aside by a swap of two renames",
       [](const fs::path& b, const fs::path& f) { fs::rename(b, f / "previous.app"); }, "old", false},
  };
  for (const auto& c : cases) {
    testing::TempHome home;
    const auto bundle = home.path() / "apps" / "Quillmere.app";
    make_bundle(bundle, "old");
    const auto folder = make_staged(bundle, "abc123");
    c.cut(bundle, folder);
    finish_interrupted_updates(bundle);
    EXPECT_EQ(testing::read_text(bundle / "Contents" / "VERSION"), c.installed_version) << c.name;
    // Whatever the case, the updater's folder is gone once the launch has dealt with it.
    EXPECT_FALSE(fs::exists(folder)) << c.name;
    EXPECT_EQ(fs::exists(home.path() / "refreshed-new"), c.refreshed) << c.name;
    if (c.refreshed) {
      EXPECT_EQ(testing::read_text(home.path() / "refreshed-new"), "refresh " + bundle.native()) << c.name;
    }
  }
}

// With the installed path empty, only the bundle set aside by this installation's own update goes
// back: the one whose folder's journal is a trial's, names the installed bundle and recorded that
// very folder. A stale or foreign updater's folder beside it never has its bundle put in place,
// alone or beside the real update cut between its renames (whichever of the two is met first).
TEST(UpdateLeftovers, OnlyTheBundleItsJournalNamesIsPutBack) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    // Turns a staged update's folder into the stale one: its set-aside bundle is "stale".
    std::function<void(const fs::path& bundle, const fs::path& folder)> spoil;
  };
  // The stale bundle gets its own inode, so it never matches a journal that recorded the real
  // installed bundle.
  auto set_aside_stale = [](const fs::path& folder) {
    make_bundle(folder / "previous.app", "stale");
    return *folder_identity(folder / "previous.app");
  };
  // Reads the folder's journal, changes one field and writes it back, stopping the case if either
  // step fails.
  auto rewrite = [](const fs::path& folder, const std::function<void(UpdateJournal&)>& change) {
    auto j = read_update_journal(folder);
    ASSERT_TRUE(j.has_value());
    change(*j);
    ASSERT_TRUE(write_update_journal(folder, *j).ok());
  };
  const Case cases[] = {
      {"no journal",
       [&](const fs::path&, const fs::path& f) {
         set_aside_stale(f);
         fs::remove(f / kJournalFileName);
       }},
      {"a journal that recorded another folder", [&](const fs::path&, const fs::path& f) { set_aside_stale(f); }},
      {"a journal of another bundle's name",
       [&](const fs::path&, const fs::path& f) {
         const auto id = set_aside_stale(f);
         rewrite(f, [&](UpdateJournal& j) {
           j.installed = id;
           j.bundle_name = "Other.app";
         });
       }},
      {"a journal past its trial",
       [&](const fs::path&, const fs::path& f) {
         const auto id = set_aside_stale(f);
         rewrite(f, [&](UpdateJournal& j) {
           j.installed = id;
           j.step = kJournalInstalled;
         });
       }},
  };
  for (const auto& c : cases) {
    for (const bool beside_a_cut_update : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (beside_a_cut_update ? ", beside a cut update" : ", alone"));
      testing::TempHome home;
      const auto bundle = home.path() / "apps" / "Quillmere.app";
      make_bundle(bundle, "old");
      const auto stale = make_staged(bundle, "stale1");
      c.spoil(bundle, stale);
      std::optional<fs::path> cut;
      if (beside_a_cut_update) {
        cut = make_staged(bundle, "mine22");
        // The real update's journal recorded this bundle's identity, and the rename keeps it, so
        // this is the bundle that may go back.
        fs::rename(bundle, *cut / "previous.app");
      } else {
        fs::remove_all(bundle);
      }
      finish_interrupted_updates(bundle);
      if (beside_a_cut_update) {
        EXPECT_EQ(testing::read_text(bundle / "Contents" / "VERSION"), "old");
        EXPECT_FALSE(fs::exists(*cut));
      } else {
        // Nothing, not even a link, may appear at the empty installed path when only the stale
        // folder is there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(bundle)));
      }
      // The stale folder may be removed or kept; if it is kept, its set-aside bundle must be as it
      // was.
      if (fs::exists(stale)) {
        EXPECT_EQ(testing::read_text(stale / "previous.app" / "Contents" / "VERSION"), "stale");
      }
    }
  }
}

TEST(UpdateLeftovers, FoldersAProcessWorksInOrThatAreNotTheUpdatersStay) {
  testing::TempHome home;
  namespace fs = std::filesystem;
  const auto apps = home.path() / "apps";
  const auto bundle = apps / "Quillmere.app";
  const auto target = home.path() / "target";
  make_bundle(bundle, "old");
  fs::create_directories(target);
  testing::write_text(target / "keep.txt", "x");
  const std::string prefix = kUpdateStagingPrefix;
  int busy_lock = -1;
  struct Case {
    const char* name;
    fs::path path;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"an update in progress", apps / (prefix + "busy12"),
       [&](const fs::path& p) {
         fs::create_directories(p);
         busy_lock = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         ASSERT_EQ(flock(busy_lock, LOCK_EX | LOCK_NB), 0);
       }},
      {"the prefix alone", apps / prefix, [](const fs::path& p) { fs::create_directories(p); }},
      {"a link", apps / (prefix + "link99"), [&](const fs::path& p) { fs::create_directory_symlink(target, p); }},
      {"a file", apps / (prefix + "file00"), [](const fs::path& p) { testing::write_text(p, "x"); }},
      {"another folder", apps / "Documents", [](const fs::path& p) { fs::create_directories(p); }},
      {"beside another folder", home.path() / (prefix + "abc123"),
       [](const fs::path& p) { fs::create_directories(p); }},
  };
  for (const auto& c : cases) c.make(c.path);
  // Run first with no bundle path and then with it; neither run may remove any case or touch the
  // installed bundle.
  finish_interrupted_updates(std::nullopt);
  finish_interrupted_updates(bundle);
  for (const auto& c : cases) EXPECT_TRUE(fs::exists(fs::symlink_status(c.path))) << c.name;
  EXPECT_EQ(testing::read_text(bundle / "Contents" / "VERSION"), "old");
  EXPECT_TRUE(fs::exists(target / "keep.txt"));
  if (busy_lock >= 0) ::close(busy_lock);
}

TEST(UpdateTrial, TheNewVersionTakesTheInstalledPlaceOnlyOnceItConfirms) {
  testing::TempHome home;
  namespace fs = std::filesystem;
  const auto bundle = home.path() / "apps" / "Quillmere.app";
  make_bundle(bundle, "old");
  const auto folder = make_staged(bundle, "abc123");
  const auto fresh = folder / "unpacked" / "Quillmere.app";
  // The lock stands for the one the updater holds; its descriptor number is handed on through
  // kUpdateLockFdVar.
  const int lock = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  // A process that ended but is not reaped yet counts as ended.
  SpawnSpec spec;
  // /bin/true exits at once but is reaped only at the end, so the pid to wait for belongs to a
  // process that has ended and not been reaped.
  spec.argv = {"/bin/true"};
  auto child = spawn_process(spec);
  ASSERT_TRUE(child.ok());
  // The environment the updater gives the program it starts on trial.
  auto started_by_update = [&] {
    setenv(kRelaunchWaitPidVar, std::to_string(child->pid).c_str(), 1);
    setenv(kUpdateFolderVar, folder.c_str(), 1);
    setenv(kUpdateLockFdVar, std::to_string(lock).c_str(), 1);
  };
  started_by_update();

  // A bundle elsewhere is no trial of this update.
  begin_update_trial(home.path() / "elsewhere" / "Quillmere.app");
  // Given a bundle that is not the staged fresh one, begin_update_trial starts no trial and clears
  // all three variables.
  EXPECT_FALSE(update_trial_pending());
  for (const char* var : {kRelaunchWaitPidVar, kUpdateFolderVar, kUpdateLockFdVar}) EXPECT_EQ(getenv(var), nullptr);

  // The variables were cleared above, so they are set again for the real trial.
  started_by_update();
  begin_update_trial(fresh);
  ASSERT_TRUE(update_trial_pending());
  // During the trial the installed path is the one the journal names, not the fresh bundle's path.
  EXPECT_EQ(installed_bundle_path(), bundle);
  // While on trial, a start-up check leaves its folder alone and the installed bundle in place.
  finish_interrupted_updates(bundle);
  EXPECT_TRUE(fs::exists(folder));
  EXPECT_EQ(testing::read_text(bundle / "Contents" / "VERSION"), "old");

  confirm_update_start();
  // Installing runs without blocking confirm_update_start, so the test polls up to 6000 times at
  // 10 ms, 60 seconds, for the trial to end.
  for (int i = 0; i < 6000 && update_trial_pending(); ++i) usleep(10 * 1000);
  ASSERT_FALSE(update_trial_pending());
  EXPECT_EQ(testing::read_text(bundle / "Contents" / "VERSION"), "new");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(testing::read_text(home.path() / "refreshed-new"), "refresh " + bundle.native());
  // Reaps the child left unreaped on purpose above.
  wait_child(child->pid);
}

TEST(UpdateTrial, NoSwapWhenTheInstalledCopyChangedDuringTheTrial) {
  testing::TempHome home;
  namespace fs = std::filesystem;
  const auto bundle = home.path() / "apps" / "Quillmere.app";
  make_bundle(bundle, "old");
  const auto folder = make_staged(bundle, "abc123");
  // Reinstalled meanwhile: another folder at the installed path.
  fs::rename(bundle, home.path() / "apps" / "gone.app");
  make_bundle(bundle, "reinstalled");
  Status s = install_confirmed_update(folder);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("was replaced while the new version ran on trial"), std::string::npos) << s.error();
  EXPECT_EQ(testing::read_text(bundle / "Contents" / "VERSION"), "reinstalled");
  // The refused swap leaves the fresh bundle in the folder and the reinstalled one in place.
  EXPECT_TRUE(fs::exists(folder / "unpacked" / "Quillmere.app"));
  // Without its trial journal nothing is swapped either.
  fs::remove(folder / kJournalFileName);
  EXPECT_FALSE(install_confirmed_update(folder).ok());
}

TEST(UpdateRollback, NoUpdateWhereTheBundleCannotBeReplaced) {
  testing::TempHome home;
  namespace fs = std::filesystem;
  fs::create_directories(home.path() / "apps" / "Quillmere.app");
  // A writable folder the user owns can take an update.
  Status writable = check_bundle_replaceable(home.path() / "apps" / "Quillmere.app");
  EXPECT_TRUE(writable.ok()) << writable.error();

  // A system-wide copy: a folder this user cannot write (a read-only mount holds even for root).
  testing::SmallFilesystem fs_ro(1 << 20);
  if (!fs_ro.mounted()) GTEST_SKIP() << fs_ro.why_not();
  const auto bundle = fs_ro.path() / "Quillmere.app";
  fs::create_directories(bundle);
  // Remounted read-only, so no write can succeed there, not even as root; the error should carry
  // the system's read-only message.
  ASSERT_EQ(mount(nullptr, fs_ro.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
  Status s = check_bundle_replaceable(bundle);
  // The check's result is already saved, so the mount is made writable again before any assertion
  // can end the test and leave it read-only.
  mount(nullptr, fs_ro.path().c_str(), nullptr, MS_REMOUNT, nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("Updates cannot be installed here"), std::string::npos) << s.error();
  EXPECT_NE(s.error().find("Read-only file system"), std::string::npos) << s.error();
}

}  // namespace
}  // namespace qm
