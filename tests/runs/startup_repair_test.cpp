// Start-up repair of runs left "running" by an earlier process, with odd files in run folders.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "platform/process.hpp"
#include "runs/startup_repair.hpp"
#include "storage/held_run_status.hpp"
#include "storage/run_state.hpp"
#include "support/odd_files.hpp"
#include "support/temp_home.hpp"

namespace qm {
namespace {

using testing::read_text;
using testing::write_text;

class StartupRepairTest : public testing::HomeTest {
 protected:
  std::filesystem::path logs() { return home.state_root() / "logs"; }
  // A run the engine left mid-cycle with no live process behind it.
  void make_abandoned_run(const std::filesystem::path& dir) {
    write_text(dir / "run.json", R"({"agent":"app","status":"running"})");
    write_text(dir / "llm-calls.jsonl", R"({"event":"cycle_start","ts":"2026-03-01T10:00:00Z"})"
                                        "\n");
  }
  std::string status_in_run_json(const std::filesystem::path& dir) {
    auto value = read_json_file(dir / "run.json", kSmallFileMaxBytes);
    return value && value->is_object() ? value->value("status", "") : "(unreadable)";
  }
};

TEST_F(StartupRepairTest, AnOddFileInOneRunNeitherHoldsNorStopsTheRepair) {
  for (const char* name : {"run.json", "llm-calls.jsonl"}) {
    for (const auto& c : testing::kOddFiles) {
      SCOPED_TRACE(std::string(name) + " as " + c.name);
      std::filesystem::remove_all(logs());
      forget_derived_states();
      const auto odd = logs() / "2026-03-01T10-00-00Z-aaaa";
      // Each case stands for a launch of its own: no status held from the last one.
      release_held_status(odd);
      const auto sibling = logs() / "2026-03-02T10-00-00Z-bbbb";
      make_abandoned_run(odd);
      make_abandoned_run(sibling);
      testing::make_odd_file(odd / name, c.kind);

      const size_t before = testing::open_descriptor_count();
      testing::within_deadline(c.name, [] {
        cleanup_orphaned_runs(false);
        return 0;
      });
      EXPECT_EQ(testing::open_descriptor_count(), before);

      EXPECT_EQ(status_in_run_json(sibling), "failed");
      EXPECT_EQ(derive_run_state_uncached(sibling).status, "failed");
      // The odd run is repaired as far as its readable files allow; one whose event log cannot be
      // read is left as it is (its status cannot be told), never marked failed on a guess.
      if (std::string_view(name) == "llm-calls.jsonl") EXPECT_EQ(status_in_run_json(odd), "running");
      else EXPECT_EQ(derive_run_state_uncached(odd).status, "failed");
    }
  }
}

// A file that decides a run's status and cannot be looked at (a link that leads round in a circle,
// which stops root too) is never taken for one that is not there: the run is left as it is for the
// next launch, not marked failed, and reads as its files say once they can be looked at.
TEST_F(StartupRepairTest, ARunWhoseFilesCannotBeLookedAtKeepsItsStatus) {
  struct Case {
    const char* status;
    const char* file;  // what decides the status, and what cannot be looked at
    const char* log;
  };
  const Case cases[] = {
      {"completed", "stages/06-embeddings/phase_1_marker.json",
       R"({"event":"cycle_start","ts":"2026-03-01T10:00:00Z"})"
       "\n"
       R"({"event":"cycle_end","ts":"2026-03-01T10:10:00Z"})"
       "\n"},
      {"paused", "paused.flag",
       R"({"event":"cycle_start","ts":"2026-03-01T10:00:00Z"})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::filesystem::remove_all(logs());
    forget_derived_states();
    const auto dir = logs() / "2026-03-01T10-00-00Z-aaaa";
    release_held_status(dir);
    write_text(dir / "run.json", std::string(R"({"agent":"app","status":")") + c.status + R"("})");
    write_text(dir / "llm-calls.jsonl", c.log);
    write_text(dir / c.file, "{}\n");
    const auto file = dir / c.file;
    const auto aside = file.string() + ".aside";
    std::filesystem::rename(file, aside);
    std::filesystem::create_symlink(file.filename(), file);

    EXPECT_TRUE(derive_run_state(dir).look_failed);
    cleanup_orphaned_runs(false);
    EXPECT_EQ(status_in_run_json(dir), c.status);
    EXPECT_EQ(read_text(dir / "llm-calls.jsonl"), c.log);
    EXPECT_FALSE(held_run_status(dir));

    std::filesystem::remove(file);
    std::filesystem::rename(aside, file);
    // The guess was not kept: the run reads as its files say now.
    EXPECT_EQ(derive_run_state(dir).status, c.status);
  }
}

// An engine that has exited but is not reaped yet (or is still on its way out) after a pause's
// SIGTERM, when the application went away before it wrote the pause flag: its run reads as a
// stopped engine's run, "paused", and is left as it is, not marked failed.
TEST_F(StartupRepairTest, AnEngineOnItsWayOutIsNotTakenForAnotherProgram) {
  const pid_t exited = ::fork();
  ASSERT_GE(exited, 0);
  if (exited == 0) ::_exit(143);
  // Not reaped: once it has exited, the process stays a zombie until the end of the test.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(exited), &info, WEXITED | WNOWAIT), 0);
  const auto dir = logs() / "2026-03-01T10-00-00Z-zzzz";
  write_text(dir / "run.json", R"({"agent":"app","status":"running"})");
  const std::string log = R"({"event":"cycle_start","ts":"2026-03-01T10:00:00Z","pid":)" + std::to_string(exited) +
                          "}\n" + R"({"event":"cycle_end","ts":"2026-03-01T10:00:09Z","reason":"sigterm"})" + "\n";
  write_text(dir / "llm-calls.jsonl", log);

  EXPECT_EQ(derive_run_state(dir).status, "paused");
  cleanup_orphaned_runs(false);
  EXPECT_EQ(read_text(dir / "llm-calls.jsonl"), log);
  EXPECT_FALSE(std::filesystem::exists(dir / "paused.flag"));
  EXPECT_EQ(status_in_run_json(dir), "running");
  EXPECT_EQ(derive_run_state(dir).status, "paused");
  ::waitpid(exited, nullptr, 0);
}

// An engine that ended unseen (it died with the machine) leaves its cycle open. With its pid gone
// the run reads "paused" and is left so; with the pid another program's now it is marked failed.
// Either way the cycle is closed at its last event: the run keeps the time its engine ran (not
// none, nor the time the machine was off), and a later start finds nothing more to close.
TEST_F(StartupRepairTest, AnOrphanedCycleIsClosedAtItsLastEvent) {
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  SpawnSpec spec;
  spec.argv = {"/bin/sleep", "60"};
  auto other = spawn_process(spec);
  ASSERT_TRUE(other.ok());
  struct Case {
    const char* name;
    int64_t pid;
    const char* status;  // after the repair
  } cases[] = {{"its pid gone", gone, "paused"}, {"its pid another program's now", other->pid, "failed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(logs());
    forget_derived_states();
    const auto dir = logs() / "2026-03-01T10-00-00Z-aaaa";
    release_held_status(dir);
    write_text(dir / "run.json", R"({"agent":"app","status":"running"})");
    write_text(dir / "llm-calls.jsonl",
               R"({"event":"cycle_start","ts":"2026-03-01T10:00:00Z","pid":)" + std::to_string(c.pid) + "}\n" +
                   R"({"event":"progress_tick","ts":"2026-03-01T10:05:00Z","stage":"facts"})" + "\n" +
                   R"({"event":"begin","ts":"2026-03-01T10:07:30Z","call_id":"c1"})" + "\n");

    cleanup_orphaned_runs(false);
    forget_derived_states();
    const DerivedRunState repaired = derive_run_state(dir);
    EXPECT_EQ(repaired.status, c.status);
    EXPECT_EQ(repaired.duration_ms, std::optional<uint64_t>(450'000));
    EXPECT_FALSE(repaired.open_cycle_start);

    const std::string log = read_text(dir / "llm-calls.jsonl");
    cleanup_orphaned_runs(false);
    EXPECT_EQ(read_text(dir / "llm-calls.jsonl"), log);
  }
  ::kill(other->pid, SIGKILL);
  wait_child(other->pid);
}

}  // namespace
}  // namespace qm
