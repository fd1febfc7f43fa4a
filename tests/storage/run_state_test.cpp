// Replaying a run folder's files into its status and progress, and the derivation cache.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "storage/log_cursor.hpp"
#include "storage/run_state.hpp"
#include "storage/timestamps.hpp"
#include "support/temp_home.hpp"

namespace qm {
namespace {

using testing::read_text;
using testing::write_text;

class RunStateTest : public testing::HomeTest {
 protected:
  std::filesystem::path dir() {
    auto d = home.path() / "run";
    std::filesystem::create_directories(d);
    return d;
  }
  std::filesystem::path log(const std::string& text) {
    auto d = dir();
    write_text(d / "llm-calls.jsonl", text);
    return d;
  }
  void TearDown() override { set_wall_clock_for_tests(std::nullopt); }
};

// A pid that certainly names no process: a reaped child of ours.
int64_t dead_pid() {
  SpawnSpec spec;
  spec.argv = {"/bin/true"};
  auto child = spawn_process(spec);
  EXPECT_TRUE(child.ok());
  wait_child(child->pid);
  return child->pid;
}

TEST_F(RunStateTest, EmptyFolderIsUnknown) {
  auto st = derive_run_state(dir());
  EXPECT_EQ(st.status, "unknown");
  EXPECT_FALSE(st.progress.stage);
  EXPECT_EQ(st.progress.completed, 0u);
  EXPECT_FALSE(st.updated_at);
  EXPECT_FALSE(st.duration_ms);
}

TEST_F(RunStateTest, StatusRules) {
  const std::string start = R"({"event":"cycle_start","ts":"2026-01-01T10:00:00Z"})"
                            "\n";
  const std::string dead =
      R"({"event":"cycle_start","ts":"2026-01-01T10:00:00Z","pid":)" + std::to_string(dead_pid()) + "}\n";
  SpawnSpec sleeper;
  sleeper.argv = {"/bin/sleep", "30"};
  auto child = spawn_process(sleeper);
  ASSERT_TRUE(child.ok());
  const std::string live =
      R"({"event":"cycle_start","ts":"2026-01-01T10:00:00Z","pid":)" + std::to_string(child->pid) + "}\n";
  const std::string error = R"({"event":"cycle_error","ts":"2026-01-01T10:00:05Z","message":"boom"})"
                            "\n";
  const std::string cancel = R"({"event":"cycle_cancelled","ts":"2026-01-01T10:00:05Z"})"
                             "\n";
  struct Case {
    const char* name;
    std::string log;
    bool marker, flag;
    const char* status;
  } cases[] = {
      {"no pid", start, false, false, "running"},
      {"live pid", live, false, false, "running"},
      {"dead pid", dead, false, false, "paused"},
      {"own pid is never probed", R"({"event":"cycle_start","ts":"x","pid":)" + std::to_string(getpid()) + "}\n", false,
       false, "paused"},
      {"flag", start, false, true, "paused"},
      {"marker beats flag", start, true, true, "completed"},
      {"error after marker", start + error, true, false, "failed"},
      {"new cycle clears error", start + error + start, true, false, "completed"},
      {"cancel", start + cancel, false, true, "cancelled"},
      {"cancel without ts clears the mark",
       start + cancel +
           R"({"event":"cycle_cancelled"})"
           "\n",
       false, false, "running"},
      {"no cycle, flag", "", false, true, "paused"},
      {"no cycle",
       R"({"event":"progress_tick","stage":"x"})"
       "\n",
       false, false, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = home.path() / c.name;
    std::filesystem::create_directories(d);
    write_text(d / "llm-calls.jsonl", c.log);
    if (c.marker) write_text(d / "stages/06-embeddings/phase_1_marker.json", "{}");
    if (c.flag) write_text(d / "paused.flag", "paused\n");
    EXPECT_EQ(derive_run_state_uncached(d).status, c.status);
  }
  kill(child->pid, SIGKILL);
  wait_child(child->pid);
}

TEST_F(RunStateTest, AssumeLiveIgnoresADeadPid) {
  auto d = log(R"({"event":"cycle_start","ts":"2026-01-01T10:00:00Z","pid":)" + std::to_string(dead_pid()) + "}\n");
  EXPECT_EQ(derive_run_state_uncached(d).status, "paused");
  EXPECT_EQ(derive_run_state_uncached(d, PidProbe::AssumeLive).status, "running");
}

TEST_F(RunStateTest, CompletedCountsRetriesAndSharedCacheKeys) {
  auto d = log(R"({"event":"cycle_start","ts":"2026-01-01T10:00:00Z"})"
               "\n"
               R"({"event":"begin","call_id":"A"})"
               "\n"
               R"({"event":"begin","call_id":"B","retry_of_call_id":"A"})"
               "\n"
               R"({"event":"end","call_id":"A","success":false})"
               "\n"
               R"({"event":"end","call_id":"B","success":true,"cache_key":"K"})"
               "\n"
               R"({"event":"end","call_id":"C","success":true,"cache_key":"K"})"
               "\n"
               R"({"event":"end","call_id":"D","success":true,"cache_key":""})"
               "\n"
               R"({"event":"end","call_id":"E","success":"true"})"
               "\n"
               "not json\n"
               R"({"event":"begin","call_id":"F"})"
               "\n");
  auto st = derive_run_state_uncached(d);
  EXPECT_EQ(st.progress.completed, 2u);
  EXPECT_EQ(st.progress.in_flight_calls, 1u);
  EXPECT_EQ(st.progress.stage, "init");
}

TEST_F(RunStateTest, CyclesAndInFlightCalls) {
  auto d = log(R"({"event":"cycle_start","ts":"2026-01-01T10:00:00Z","cycle_seq":7})"
               "\n"
               R"({"event":"begin","call_id":"old"})"
               "\n"
               R"({"event":"cycle_end","ts":"2026-01-01T10:00:30Z"})"
               "\n"
               R"({"event":"cycle_start","ts":"2026-01-01T10:01:00Z"})"
               "\n"
               R"({"event":"begin","call_id":"new"})"
               "\n"
               R"({"event":"progress_tick","stage":"extract","total":9,"bar_position":0.5,"eta_seconds":3,"ts":"t1"})"
               "\n"
               R"({"event":"progress_tick","stage":7,"total":-1,"bar_position":"x"})"
               "\n"
               R"({"event":"entities_decision","subject_resolution":{"name":"Ada"},"bundle_mode":true})"
               "\n"
               R"({"event":"entities_decision","subject_resolution":null,"bundle_mode":"no"})"
               "\n");
  auto st = derive_run_state_uncached(d);
  EXPECT_EQ(st.status, "running");
  EXPECT_EQ(st.progress.in_flight_calls, 1u);  // "old" belongs to cycle 7, this is cycle 8
  EXPECT_EQ(st.progress.stage, "extract");
  EXPECT_EQ(st.progress.total, 9u);
  EXPECT_EQ(st.progress.bar_position, 0.5);
  EXPECT_EQ(st.progress.eta_seconds, 3.0);
  EXPECT_EQ(st.progress.bar_position_at, "t1");
  EXPECT_EQ(st.subject_resolution, Json({{"name", "Ada"}}));
  EXPECT_EQ(st.bundle_mode, true);
  EXPECT_EQ(st.duration_ms, 30000u);
  EXPECT_EQ(st.open_cycle_start, "2026-01-01T10:01:00Z");
}

TEST_F(RunStateTest, OpenCycleTimeGrowsOnlyWhileRunning) {
  const std::string events = R"({"event":"cycle_start","ts":"2026-01-01T10:00:00Z"})"
                             "\n"
                             R"({"event":"cycle_end","ts":"2026-01-01T10:00:30Z"})"
                             "\n"
                             R"({"event":"cycle_start","ts":"2026-01-01T10:01:00Z"})"
                             "\n"
                             R"({"event":"cycle_end"})"
                             "\n";
  auto d = log(events);
  auto now_ms = iso_delta_ms::parse("2026-01-01T10:01:10Z");
  ASSERT_TRUE(now_ms);
  set_wall_clock_for_tests(WallTime{false, static_cast<uint64_t>(*now_ms / 1000), 0});
  EXPECT_EQ(derive_run_state(d).duration_ms, 40000u);
  // Paused: the open cycle no longer counts.
  write_text(d / "paused.flag", "paused\n");
  EXPECT_EQ(derive_run_state(d).status, "paused");
  EXPECT_EQ(derive_run_state(d).duration_ms, 30000u);
}

TEST_F(RunStateTest, CacheFollowsSizeAndInodeNotOnlyTheTime) {
  auto d = log(R"({"event":"cycle_start","ts":"2026-01-01T10:00:00Z"})"
               "\n");
  const auto path = d / "llm-calls.jsonl";
  EXPECT_EQ(derive_run_state(d).status, "running");
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  // The engine appends a line within the same coarse time tick.
  write_text(path, R"({"event":"cycle_start","ts":"2026-01-01T10:00:00Z"})"
                   "\n"
                   R"({"event":"cycle_error","ts":"2026-01-01T10:00:01Z","message":"x"})"
                   "\n");
  struct timespec times[2] = {before.st_mtim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(derive_run_state(d).status, "failed");
}

TEST_F(RunStateTest, CacheHitDoesNotProbeAgain) {
  SpawnSpec spec;
  spec.argv = {"/bin/sleep", "30"};
  auto child = spawn_process(spec);
  ASSERT_TRUE(child.ok());
  auto d = log(R"({"event":"cycle_start","ts":"2026-01-01T10:00:00Z","pid":)" + std::to_string(child->pid) + "}\n");
  EXPECT_EQ(derive_run_state(d).status, "running");
  kill(child->pid, SIGKILL);
  wait_child(child->pid);
  EXPECT_EQ(derive_run_state(d).status, "running");
  forget_derived_state(d);
  EXPECT_EQ(derive_run_state(d).status, "paused");
}

// The completed count follows the log line by line: a retry that replaces one of two ends sharing
// a cache key leaves the key counted; replacing the other one too drops it; each step equals a
// whole reading.
TEST_F(RunStateTest, CompletedCountFollowsRetriesOfCallsThatShareACacheKey) {
  auto d = log(R"({"event":"cycle_start","ts":"2026-01-01T10:00:00Z"})"
               "\n");
  const auto path = d / "llm-calls.jsonl";
  const std::pair<const char*, uint64_t> steps[] = {
      {R"({"event":"end","call_id":"X","success":true,"cache_key":"K"})", 1},
      {R"({"event":"end","call_id":"Y","success":true,"cache_key":"K"})", 1},
      {R"({"event":"end","call_id":"Z","success":true})", 2},
      {R"({"event":"begin","call_id":"X2","retry_of_call_id":"X"})", 2},
      {R"({"event":"begin","call_id":"Y2","retry_of_call_id":"Y"})", 1},
      {R"({"event":"begin","call_id":"Y3","retry_of_call_id":"Y"})", 1},
      {R"({"event":"end","call_id":"X2","success":true,"cache_key":"K"})", 2},
      {R"({"event":"begin","call_id":"Z2","retry_of_call_id":"Z"})", 1},
  };
  for (const auto& [line, completed] : steps) {
    SCOPED_TRACE(line);
    testing::write_text(path, testing::read_text(path) + line + "\n");
    EXPECT_EQ(derive_run_state(d).progress.completed, completed);
    EXPECT_EQ(derive_run_state_uncached(d).progress.completed, completed);
  }
}

TEST_F(RunStateTest, GrowingLogIsReadOnAndRewritesAreNoticed) {
  const std::string start = R"({"event":"cycle_start","ts":"2026-01-01T10:00:00Z"})"
                            "\n";
  auto d = log(start + R"({"event":"end","call_id":"a","success":true})"
                       "\n"
                       R"({"event":"begin","call_id":"b"})");
  const auto path = d / "llm-calls.jsonl";
  auto st = derive_run_state(d);
  EXPECT_EQ(st.progress.completed, 1u);
  EXPECT_EQ(st.progress.in_flight_calls, 1u);  // the last line counts even before its line feed

  // Appends, including a retry that discounts an end read earlier.
  std::string more = "\n"
                     R"({"event":"end","call_id":"b","success":true})"
                     "\n"
                     R"({"event":"begin","call_id":"c","retry_of_call_id":"a"})"
                     "\n";
  testing::write_text(path, testing::read_text(path) + more);
  st = derive_run_state(d);
  EXPECT_EQ(st.progress.completed, 1u);
  EXPECT_EQ(st.progress.in_flight_calls, 1u);
  auto whole = derive_run_state_uncached(d);
  st.duration_ms = whole.duration_ms;  // the open cycle's running time is added only to the cached one
  EXPECT_EQ(st, whole);

  // The same file rewritten with other content of a greater size: replayed afresh.
  testing::write_text(path, start +
                                R"({"event":"cycle_error","ts":"2026-01-01T10:00:09Z","message":"rewritten"})"
                                "\n" +
                                std::string(200, ' ') + "\n");
  st = derive_run_state(d);
  EXPECT_EQ(st.status, "failed");
  EXPECT_EQ(st.progress.completed, 0u);

  // A line with a byte that is not UTF-8 is passed over, as a line that does not parse is.
  testing::write_text(path, testing::read_text(path) + "\xff\n");
  EXPECT_EQ(derive_run_state(d).status, "failed");
}

// A line damaged by a byte that is not UTF-8 (whole, or the last one cut inside a character) is
// passed over and the lines around it count, whether the log is replayed whole, read on from
// where the last read stopped, or taken from bytes read already: a cancel appended after it holds.
TEST_F(RunStateTest, ALineNotUtf8IsPassedOverAndTheCancelAfterItHolds) {
  const std::string start = R"({"event":"cycle_start","ts":"2026-01-01T10:00:00Z"})"
                            "\n";
  const std::string cancel = R"({"event":"cycle_cancelled","ts":"2026-01-01T10:00:05Z"})"
                             "\n";
  struct Case {
    const char* name;
    std::string before, after;  // the log before the cancel, and what follows it
  } cases[] = {
      {"a whole line", start + "{\"event\":\"begin\",\"call_id\":\"\xff\"}\n", ""},
      {"a byte in the middle of the only line", "{\"event\":\"cycle_\xffstart\",\"ts\":\"2026\"}\n", ""},
      {"a line that is nothing but the byte", start + "\xff\n", ""},
      {"a last line cut inside a character", start, "{\"event\":\"begin\",\"call_id\":\"\xc3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = home.path() / c.name;
    std::filesystem::create_directories(d);
    write_text(d / "paused.flag", "paused\n");
    write_text(d / "llm-calls.jsonl", c.before);
    EXPECT_EQ(derive_run_state(d).status, "paused");
    write_text(d / "llm-calls.jsonl", c.before + cancel + c.after);
    EXPECT_EQ(derive_run_state(d).status, "cancelled") << "read on";
    EXPECT_EQ(derive_run_state_uncached(d).status, "cancelled") << "replayed whole";
    forget_derived_state(d);
    int fd = open_folder_handle(d);
    EventLogText pre_read(fd);
    EXPECT_EQ(derive_run_state_at(d, fd, &pre_read).status, "cancelled") << "from bytes read already";
    close_folder_handle(fd);
  }
}

// A tool that rewrites the log in place (open(path, "w")) without changing its length, the engine
// appending or not afterwards: the running run notices, and the ended run reads as a fresh
// process reads it.
TEST_F(RunStateTest, InPlaceRewritesOfAGrowingLogAreReplayed) {
  const std::string start = R"({"event":"cycle_start","ts":"2026-01-01T10:00:00Z"})"
                            "\n";
  auto ends = [](int n, int from = 0) {
    std::string out;
    for (int i = from; i < from + n; ++i)
      out += R"({"event":"end","call_id":"c)" + std::to_string(i) + R"(","success":true})" + "\n";
    return out;
  };
  // The first end line no longer an end: one call fewer, at the same length.
  auto edit = [](std::string text) {
    text.replace(text.find(R"("event":"end")"), 13, R"("event":"en_")");
    return text;
  };
  struct Case {
    const char* name;
    bool keep_mtime;    // the modification time is put back after the edit
    int appended;       // lines the engine appends after the edit, before anyone looks
    bool wait_verify;   // the running run is looked at again after the cursor's check interval
    bool idle = false;  // looked at at once, then again after the interval with the log idle
  };
  const Case cases[] = {
      {"same length, nothing appended", false, 0, false},
      {"same length, time put back", true, 0, false},
      {"edited, then appended to", false, 2, false},
      {"edited, then appended to, while it keeps running", false, 2, true},
      {"edited, then appended to, then idle", false, 2, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_derived_states();
    auto d = log(start + ends(40));
    const auto path = d / "llm-calls.jsonl";
    ASSERT_EQ(derive_run_state(d).progress.completed, 40u);
    write_text(path, testing::read_text(path) + ends(3, 40));
    ASSERT_EQ(derive_run_state(d).progress.completed, 43u);

    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    write_text(path, edit(testing::read_text(path)));
    if (c.keep_mtime) {
      struct timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    if (c.appended) write_text(path, testing::read_text(path) + ends(c.appended, 100));
    const uint64_t expected = 42u + static_cast<uint64_t>(c.appended);
    if (c.appended == 0) {
      EXPECT_EQ(derive_run_state(d).progress.completed, expected);
    }
    if (c.idle) {
      (void)derive_run_state(d);  // within the interval the append alone may be seen
      std::this_thread::sleep_for(std::chrono::milliseconds(LogCursor::kVerifyEveryMs + 100));
      EXPECT_EQ(derive_run_state(d).progress.completed, expected);
      continue;
    }
    if (c.wait_verify) {
      std::this_thread::sleep_for(std::chrono::milliseconds(LogCursor::kVerifyEveryMs + 100));
      write_text(path, testing::read_text(path) + ends(1, 200));
      EXPECT_EQ(derive_run_state(d).progress.completed, expected + 1);
      continue;
    }
    write_text(d / "stages" / "06-embeddings" / "phase_1_marker.json", "{}");
    auto ended = derive_run_state(d);
    EXPECT_EQ(ended.status, "completed");
    EXPECT_EQ(ended.progress.completed, expected);
    EXPECT_EQ(ended, derive_run_state_uncached(d));
  }
}

// Bytes changed before the cursor's offset together with an append are seen by the check that
// follows the interval, also when the log stays idle after the change: a reader that skips
// unchanged files asks whether the check is due.
TEST_F(RunStateTest, ACursorChecksAnUncheckedChangeOfAnIdleLog) {
  const std::string lines = "first line, far from the end of the log\n" + std::string(100, '-') + "\n";
  auto d = log(lines);
  const auto path = d / "llm-calls.jsonl";
  const int fd = open_folder_handle(d);
  LogCursor cursor;
  std::string fresh;
  ASSERT_EQ(cursor.read_on(fd, "llm-calls.jsonl", 1 << 20, fresh), LogCursor::Read::Restarted);
  cursor.take(fresh);
  std::string edited = lines;
  edited[0] = 'F';
  write_text(path, edited + "appended\n");
  ASSERT_EQ(cursor.read_on(fd, "llm-calls.jsonl", 1 << 20, fresh), LogCursor::Read::Continued);
  cursor.take(fresh);
  EXPECT_FALSE(cursor.verification_due());
  std::this_thread::sleep_for(std::chrono::milliseconds(LogCursor::kVerifyEveryMs + 100));
  EXPECT_TRUE(cursor.verification_due());
  EXPECT_EQ(cursor.read_on(fd, "llm-calls.jsonl", 1 << 20, fresh), LogCursor::Read::Restarted);
  EXPECT_EQ(fresh, edited + "appended\n");
  close_folder_handle(fd);
}

TEST_F(RunStateTest, LinesPaddedWithUnicodeWhiteSpaceStillCount) {
  // No-break space before and an em space after the objects: white space, so trimmed away.
  auto d = log("\xc2\xa0"
               R"({"event":"cycle_start","ts":"2026-01-01T10:00:00Z"})"
               "\xe2\x80\x83\r\n"
               "\t"
               R"({"event":"end","call_id":"a","success":true})"
               "\xc2\xa0\n"
               "\xe2\x80\x83\n");
  auto st = derive_run_state_uncached(d);
  EXPECT_EQ(st.status, "running");
  EXPECT_EQ(st.progress.completed, 1u);
}

// Each line is read as the backend's JSON parser reads a text: a repeated key takes its last
// value, numbers keep their integer or floating kind, and text it refuses is no event at all.
TEST_F(RunStateTest, LinesReadAsTheBackendParserReadsThem) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<uint64_t> total;
    std::optional<std::string> stage;
    std::optional<double> bar;
  };
  const Case cases[] = {
      {"repeated key: the last value", R"({"event":"progress_tick","total":5,"total":7})", 7, "s", std::nullopt},
      {"repeated event key", R"({"event":"begin","event":"progress_tick","total":2})", 2, "s", std::nullopt},
      {"whole number", R"({"event":"progress_tick","total":18446744073709551615})", UINT64_MAX, "s", std::nullopt},
      {"beyond 64 bits", R"({"event":"progress_tick","total":18446744073709551616})", std::nullopt, "s", std::nullopt},
      {"negative", R"({"event":"progress_tick","total":-3})", std::nullopt, "s", std::nullopt},
      {"floating", R"({"event":"progress_tick","total":3.0})", std::nullopt, "s", std::nullopt},
      {"integer as a number", R"({"event":"progress_tick","bar_position":1})", std::nullopt, "s", 1.0},
      {"escaped text", R"({"event":"progress_tick","stage":"a\u00e9\n"})", std::nullopt, "a\xC3\xA9\n", std::nullopt},
      {"lone surrogate", R"({"event":"progress_tick","stage":"\ud800","total":1})", std::nullopt, "s", std::nullopt},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       R"({"event":"progress_tick","total":1})",
       std::nullopt, "s", std::nullopt},
      {"nested too deep",
       R"({"event":"progress_tick","total":1,"x":)" + std::string(200, '[') + std::string(200, ']') + "}", std::nullopt,
       "s", std::nullopt},
      {"trailing text", R"({"event":"progress_tick","total":1} x)", std::nullopt, "s", std::nullopt},
      {"event not a string", R"({"event":1,"total":1})", std::nullopt, "s", std::nullopt},
  };
  for (const Case& c : cases) {
    auto d = log(R"({"event":"progress_tick","stage":"s"})"
                 "\n" +
                 c.line + "\n");
    auto st = derive_run_state_uncached(d);
    EXPECT_EQ(st.progress.total, c.total) << c.name;
    EXPECT_EQ(st.progress.stage, c.stage) << c.name;
    EXPECT_EQ(st.progress.bar_position, c.bar) << c.name;
  }
}

// The run list hands the derivation the log it has read for the statistics: a replay from the
// start takes those bytes, a replay that reads on from its offset reads the file itself.
TEST_F(RunStateTest, PreReadLogGivesTheSameState) {
  auto d = log(R"({"event":"cycle_start","ts":"2026-01-01T10:00:00Z"})"
               "\n"
               R"({"event":"end","call_id":"a","success":true})"
               "\n"
               R"({"event":"cycle_end","ts":"2026-01-01T10:00:09Z"})"
               "\n");
  int fd = open_folder_handle(d);
  ASSERT_GE(fd, 0);
  EventLogText text(fd);
  ASSERT_TRUE(text.get());
  EXPECT_EQ(text.get()->view(), read_text(d / "llm-calls.jsonl"));
  DerivedRunState first = derive_run_state_at(d, fd, &text);
  EXPECT_EQ(first, derive_run_state_uncached(d));
  EXPECT_EQ(first.progress.completed, 1u);

  // Grown since the bytes were read: the cached replay reads on from the file.
  write_text(d / "llm-calls.jsonl", read_text(d / "llm-calls.jsonl") + R"({"event":"end","call_id":"b","success":true})"
                                                                       "\n");
  EXPECT_EQ(derive_run_state_at(d, fd, &text).progress.completed, 2u);
  close_folder_handle(fd);

  // No log: nothing to read, no events.
  auto empty = home.path() / "empty";
  std::filesystem::create_directories(empty);
  int efd = open_folder_handle(empty);
  EventLogText none(efd);
  EXPECT_FALSE(none.get());
  EXPECT_EQ(derive_run_state_at(empty, efd, &none).status, "unknown");
  close_folder_handle(efd);
}

TEST_F(RunStateTest, ConcurrentDerivationsOfAGrowingLogAgree) {
  // The page's polling and a run thread may derive one folder at the same moment while the
  // engine appends; whichever stores last, the cached state must be that of the whole log.
  std::string text = R"({"event":"cycle_start","ts":"2026-01-01T10:00:00Z"})"
                     "\n";
  auto d = log(text);
  const auto path = d / "llm-calls.jsonl";
  for (int round = 1; round <= 60; ++round) {
    text += R"({"event":"end","call_id":"c)" + std::to_string(round) +
            R"(","success":true})"
            "\n";
    write_text(path, text);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) threads.emplace_back([&] { (void)derive_run_state(d); });
    for (auto& t : threads) t.join();
    ASSERT_EQ(derive_run_state(d).progress.completed, static_cast<uint64_t>(round)) << "round " << round;
  }
}

}  // namespace
}  // namespace qm
