// Status changes through the run folder's files, skip markers and the status read-back.
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "platform/text_format.hpp"
#include "storage/held_run_status.hpp"
#include "storage/run_folders.hpp"
#include "storage/run_state.hpp"
#include "storage/run_status.hpp"
#include "storage/timestamps.hpp"
#include "support/descriptors_taken.hpp"
#include "support/small_filesystem.hpp"
#include "support/temp_home.hpp"
#include "support/waiting.hpp"

namespace qm {
namespace {

using testing::read_text;
using testing::write_text;

class RunStatusTest : public testing::HomeTest {
 protected:
  // A run folder with a sidecar and, optionally, an event log holding an open cycle.
  std::filesystem::path make_run(const std::string& id, bool with_log = true) {
    auto d = home.state_root() / "logs" / id;
    write_text(d / "run.json", R"({"agent":"app"})");
    if (with_log)
      write_text(d / "llm-calls.jsonl", R"({"event":"cycle_start","ts":"2026-01-01T10:00:00Z"})"
                                        "\n");
    return d;
  }
  static Json last_event(const std::filesystem::path& d) {
    std::string text = read_text(d / "llm-calls.jsonl");
    text.pop_back();
    return *parse_json(text.substr(text.rfind('\n') + 1));
  }
};

TEST_F(RunStatusTest, TransitionsWriteFlagAndEvents) {
  auto d = make_run("r1");
  ASSERT_TRUE(set_run_status("r1", "paused"));
  EXPECT_EQ(read_text(d / "paused.flag"), "paused\n");
  EXPECT_FALSE(std::filesystem::exists(d / "paused.flag.tmp"));

  ASSERT_TRUE(set_run_status("r1", "running"));
  EXPECT_FALSE(std::filesystem::exists(d / "paused.flag"));

  ASSERT_TRUE(set_run_status("r1", "failed"));
  Json ev = last_event(d);
  std::vector<std::string> keys;
  for (auto it = ev.begin(); it != ev.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "ts", "schema"}));
  EXPECT_EQ(ev["event"], "cycle_error");
  EXPECT_EQ(ev["schema"], "llm-calls/v1");

  // Terminal: a pause changes nothing, a cancellation is recorded.
  ASSERT_TRUE(set_run_status("r1", "paused"));
  EXPECT_FALSE(std::filesystem::exists(d / "paused.flag"));
  ASSERT_TRUE(set_run_status("r1", "cancelled", std::string("cancelled by user")));
  EXPECT_EQ(to_compact(last_event(d)).find(R"("reason":"user","message":"cancelled by user","schema")") !=
                std::string::npos,
            true);
  // The cycle's error mark still decides before its cancel mark.
  EXPECT_EQ(*read_run_status("r1"), std::optional<std::string>("failed"));
  // A completed run can still be cancelled.
  auto done = make_run("done");
  write_text(done / "stages/06-embeddings/phase_1_marker.json", "{}");
  ASSERT_TRUE(set_run_status("done", "cancelled"));
  EXPECT_EQ(*read_run_status("done"), std::optional<std::string>("cancelled"));

  EXPECT_EQ(set_run_status("nope", "paused").error(), "run dir not found for run_id nope");
}

TEST_F(RunStatusTest, PausedFlagReasonAndMissingLog) {
  auto d = make_run("r2", false);
  ASSERT_TRUE(write_paused_flag(d, std::string()));
  EXPECT_EQ(read_text(d / "paused.flag"), "\n");
  ASSERT_TRUE(set_run_status("r2", "cancelled", std::string("x")));
  EXPECT_FALSE(std::filesystem::exists(d / "paused.flag"));
  EXPECT_FALSE(std::filesystem::exists(d / "llm-calls.jsonl"));  // never created by the application
}

// An engine stopped before it closed its cycle (killed at the application's exit, or stopped
// before its first call could say so): the run's time is kept through the pause, a resume and a
// restart, not "0s"; an engine that closed its cycle gets no second end.
TEST_F(RunStatusTest, APauseKeepsTheTimeOfACycleItsEngineLeftOpen) {
  auto d = make_run("open");  // a cycle that started long ago and never ended
  ASSERT_TRUE(set_run_status("open", "paused"));
  DerivedRunState paused = derive_run_state(d);
  EXPECT_EQ(paused.status, "paused");
  ASSERT_TRUE(paused.duration_ms);
  EXPECT_GT(*paused.duration_ms, 0u);
  EXPECT_EQ(last_event(d)["event"], "cycle_end");

  // Resumed: a new cycle starts, and the paused one's time stays counted, also after a restart.
  ASSERT_TRUE(remove_paused_flag(d));
  write_text(d / "llm-calls.jsonl",
             read_text(d / "llm-calls.jsonl") + R"({"event":"cycle_start","ts":")" + iso_z_full() + "\"}\n");
  forget_derived_states();
  auto resumed = derive_run_state(d).duration_ms;
  ASSERT_TRUE(resumed);
  EXPECT_GE(*resumed, *paused.duration_ms);

  auto closed = make_run("closed");
  write_text(closed / "llm-calls.jsonl", R"({"event":"cycle_start","ts":"2026-01-01T10:00:00Z"})"
                                         "\n"
                                         R"({"event":"cycle_end","ts":"2026-01-01T10:00:30Z"})"
                                         "\n");
  const std::string before = read_text(closed / "llm-calls.jsonl");
  ASSERT_TRUE(set_run_status("closed", "paused"));
  EXPECT_EQ(read_text(closed / "llm-calls.jsonl"), before);
  EXPECT_EQ(derive_run_state(closed).duration_ms, std::optional<uint64_t>(30000));
}

// An event appended after a writer stopped short starts a line of its own, so the torn line
// costs one unreadable line and the event still counts.
TEST_F(RunStatusTest, AnEventAfterATornLineStartsALineOfItsOwn) {
  auto d = make_run("torn");
  const std::string torn = read_text(d / "llm-calls.jsonl") + R"({"event":"cycle_end","ts":"2026-01-01T10)";
  write_text(d / "llm-calls.jsonl", torn);
  ASSERT_TRUE(set_run_status("torn", "cancelled", std::string("cancelled by user")));
  const std::string text = read_text(d / "llm-calls.jsonl");
  ASSERT_EQ(text.rfind(torn + "\n{\"event\":\"cycle_cancelled\"", 0), 0u) << text;
  EXPECT_EQ(derive_run_state(d).status, "cancelled");
}

// A cancel the last launch could not save is never dropped at start because a look failed: a note
// that cannot be opened (too many open files) stays for the next start; a run folder or event log
// that cannot be looked at (a link that leads round in a circle, which stops root too) leaves the
// cancel held in this process, saved once the run can be looked at, and the note in place until
// then.
TEST_F(RunStatusTest, AStatusTheLastLaunchCouldNotSaveOutlivesALookThatFails) {
  const auto note = home.state_root() / kUnsavedStatusNoteName;
  const std::string line = cycle_event_line("cycle_cancelled", Json{{"reason", "user"}});
  auto paused_run_in_note = [&](const std::string& id) {
    auto d = make_run(id);
    write_text(d / "paused.flag", "paused\n");
    Json entry{{"run", id},
               {"status", "cancelled"},
               {"event_line", line},
               {"log_size", std::filesystem::file_size(d / "llm-calls.jsonl")}};
    write_text(note, to_pretty(Json::array({entry})) + "\n");
    return d;
  };
  auto expect_cancel_saved_once = [&](const std::filesystem::path& d, const std::string& log_before) {
    EXPECT_EQ(read_text(d / "llm-calls.jsonl"), log_before + line + "\n");
    EXPECT_FALSE(std::filesystem::exists(d / "paused.flag"));
    EXPECT_EQ(derive_run_state_uncached(d).status, "cancelled");
  };

  {
    auto d = paused_run_in_note("note-unopened");
    const std::string log_before = read_text(d / "llm-calls.jsonl");
    {
      testing::DescriptorsTaken taken(0);
      take_up_unsaved_run_statuses();
    }
    EXPECT_TRUE(std::filesystem::exists(note));
    EXPECT_EQ(read_text(d / "llm-calls.jsonl"), log_before);
    take_up_unsaved_run_statuses();  // the next start
    expect_cancel_saved_once(d, log_before);
    EXPECT_FALSE(std::filesystem::exists(note));
  }
  {
    // A start cut short once it had appended the line, before the flag went: the next one takes
    // the line it finds last for its own, and takes the flag away.
    auto d = paused_run_in_note("cut-short-after-the-line");
    const std::string log_before = read_text(d / "llm-calls.jsonl");
    write_text(d / "llm-calls.jsonl", log_before + line + "\n");
    take_up_unsaved_run_statuses();
    expect_cancel_saved_once(d, log_before);
    EXPECT_FALSE(std::filesystem::exists(note));
  }

  struct Case {
    const char* name;
    const char* looped;  // below the run folder ("": the folder itself)
  };
  for (const Case& c : {Case{"the run folder", ""}, Case{"its event log", "llm-calls.jsonl"}}) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("looped-") + (*c.looped ? "log" : "folder");
    auto d = paused_run_in_note(id);
    const std::string log_before = read_text(d / "llm-calls.jsonl");
    const auto looped = *c.looped ? d / c.looped : d;
    const auto aside = looped.string() + ".aside";
    std::filesystem::rename(looped, aside);
    std::filesystem::create_symlink(looped.filename(), looped);

    take_up_unsaved_run_statuses();
    const auto held = held_run_status(d);
    ASSERT_TRUE(held) << "the cancel was dropped";
    EXPECT_EQ(held->status, "cancelled");
    EXPECT_TRUE(std::filesystem::exists(note));

    std::filesystem::remove(looped);
    std::filesystem::rename(aside, looped);
    ASSERT_TRUE(testing::wait_until([&] { return !held_run_status(d); })) << "never saved";
    expect_cancel_saved_once(d, log_before);
    take_up_unsaved_run_statuses();  // the next start: the note is out of date now
    expect_cancel_saved_once(d, log_before);
    EXPECT_FALSE(std::filesystem::exists(note));
  }
}

// An event log that cannot be looked at is not a run without one: the cancel is not answered
// saved, and the run keeps its pause flag until the cancel can be written.
TEST_F(RunStatusTest, AnEventLogThatCannotBeLookedAtIsNotPassedOver) {
  auto d = make_run("looped-log");
  write_text(d / "paused.flag", "paused\n");
  const auto log = d / "llm-calls.jsonl";
  const std::string before = read_text(log);
  std::filesystem::rename(log, log.string() + ".aside");
  std::filesystem::create_symlink(log.filename(), log);
  const std::string line = cycle_event_line("cycle_cancelled", Json{{"reason", "user"}});
  auto appended = append_cycle_event_line(d, line);
  ASSERT_FALSE(appended);
  EXPECT_NE(appended.error().find("cannot be looked at"), std::string::npos) << appended.error();

  std::filesystem::remove(log);
  std::filesystem::rename(log.string() + ".aside", log);
  EXPECT_EQ(read_text(log), before);
  EXPECT_TRUE(std::filesystem::exists(d / "paused.flag"));
  ASSERT_TRUE(append_cycle_event_line(d, line));
  EXPECT_EQ(read_text(log), before + line + "\n");
}

// A note of unsaved statuses that is no JSON (cut short by a failing disk) is not "no note" either:
// the start sets it aside beside itself instead of removing it once the runs are looked at.
TEST_F(RunStatusTest, ANoteThatIsNoJsonIsSetAsideNotRemoved) {
  const auto note = home.state_root() / kUnsavedStatusNoteName;
  const std::string text = R"([{"run": "earlier", "status": "cancelled", "event_li)";
  make_run("earlier");
  write_text(note, text);
  take_up_unsaved_run_statuses();
  EXPECT_FALSE(std::filesystem::exists(note));
  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(home.state_root()))
    if (e.path().filename().string().rfind(note.filename().string() + ".unreadable-", 0) == 0)
      aside.push_back(read_text(e.path()));
  EXPECT_EQ(aside, std::vector<std::string>{text});
}

// A note of unsaved statuses the start could not read is not "no note": the exit that has
// statuses of its own to keep writes them beside the note's entries, never over them.
TEST_F(RunStatusTest, TheExitKeepsTheEntriesOfANoteTheStartCouldNotRead) {
  const auto note = home.state_root() / kUnsavedStatusNoteName;
  auto earlier = make_run("earlier");
  write_text(earlier / "paused.flag", "paused\n");
  const Json entry{{"run", "earlier"},
                   {"status", "cancelled"},
                   {"event_line", cycle_event_line("cycle_cancelled", Json{{"reason", "user"}})},
                   {"log_size", std::filesystem::file_size(earlier / "llm-calls.jsonl")}};
  write_text(note, to_pretty(Json::array({entry})) + "\n");
  {
    testing::DescriptorsTaken taken(0);
    take_up_unsaved_run_statuses();
  }
  // A cancel this launch cannot store: its event log cannot be looked at.
  auto now = make_run("now");
  const auto log = now / "llm-calls.jsonl";
  std::filesystem::rename(log, log.string() + ".aside");
  std::filesystem::create_symlink(log.filename(), log);
  ASSERT_FALSE(set_run_status("now", "cancelled", std::string("cancelled by user")));

  EXPECT_EQ(keep_held_statuses_for_next_launch(), 2u);
  std::vector<std::string> runs;
  const auto kept = read_json_file(note, kSmallFileMaxBytes);
  ASSERT_TRUE(kept);
  for (const auto& e : *kept) runs.push_back(e["run"].get<std::string>());
  EXPECT_EQ(runs, (std::vector<std::string>{"now", "earlier"}));
  release_held_status(now);
}

// On a full disk, a failure or a cancellation the application decided holds in the process
// (the run reads it, the caller is told it was not saved) and is saved once there is room.
class RunStatusOnAFullDiskTest : public RunStatusTest {
 protected:
  void SetUp() override {
    if (!fs.mounted()) GTEST_SKIP() << "no small filesystem to fill (" << fs.why_not() << "): held statuses untested";
    std::filesystem::create_directories(fs.path() / "logs");
    std::filesystem::create_directories(home.state_root());
    std::filesystem::create_symlink(fs.path() / "logs", home.state_root() / "logs");
  }
  // A paused run whose log ends on a page boundary: on a full disk not one more byte fits in it.
  std::filesystem::path make_paused_run(const std::string& id) {
    auto d = make_run(id);
    write_text(d / "paused.flag", "paused\n");
    const auto size = std::filesystem::file_size(d / "llm-calls.jsonl");
    write_text(d / "llm-calls.jsonl", read_text(d / "llm-calls.jsonl") + std::string(4095 - size % 4096, ' ') + "\n");
    return d;
  }
  testing::SmallFilesystem fs{512 * 1024};
};

TEST_F(RunStatusOnAFullDiskTest, ATerminalStatusHoldsUntilItIsSaved) {
  struct Case {
    const char* status;
    const char* event;
    std::optional<std::string> error;  // what the run reads as its error
  };
  const Case cases[] = {{"cancelled", "cycle_cancelled", std::nullopt},
                        {"failed", "cycle_error", std::string("subprocess exit Some(1): boom")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string id = std::string("full-") + c.status;
    auto d = make_paused_run(id);
    const std::string log_before = read_text(d / "llm-calls.jsonl");
    ASSERT_TRUE(fs.fill());

    const std::optional<std::string> message = c.error ? c.error : std::string("cancelled by user");
    auto s = set_run_status(id, c.status, message);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "run " + id + " is " + c.status + ", but that could not be saved (append llm-calls.jsonl: " +
                             os_error_text(ENOSPC) + "): it shows as " + c.status +
                             ", and saving it is tried again, also when Quillmere next starts");
    EXPECT_EQ(read_text(d / "llm-calls.jsonl"), log_before);
    EXPECT_TRUE(std::filesystem::exists(d / "paused.flag"));
    DerivedRunState held = derive_run_state(d);
    EXPECT_EQ(held.status, c.status);
    EXPECT_EQ(held.error, c.error);
    EXPECT_EQ(*read_run_status(id), std::optional<std::string>(c.status));
    EXPECT_EQ(derive_run_state_uncached(d).status, "paused");  // the files alone

    fs.free_space();
    ASSERT_TRUE(testing::wait_until([&] { return !held_run_status(d); })) << "never saved";
    const std::string log_after = read_text(d / "llm-calls.jsonl");
    ASSERT_EQ(log_after.rfind(log_before, 0), 0u);
    Json line = *parse_json(log_after.substr(log_before.size()));
    EXPECT_EQ(line["event"], c.event);
    EXPECT_FALSE(std::filesystem::exists(d / "paused.flag"));
    EXPECT_EQ(derive_run_state_uncached(d).status, c.status);
    EXPECT_EQ(derive_run_state(d).status, c.status);
  }
}

TEST_F(RunStatusOnAFullDiskTest, AReleasedHoldIsNeitherReadNorSaved) {
  auto d = make_paused_run("released");
  const std::string log_before = read_text(d / "llm-calls.jsonl");
  ASSERT_TRUE(fs.fill());
  ASSERT_FALSE(set_run_status("released", "cancelled", std::string("cancelled by user")));
  EXPECT_EQ(derive_run_state(d).status, "cancelled");
  release_held_status(d);  // the run is resumed
  EXPECT_EQ(derive_run_state(d).status, "paused");
  fs.free_space();
  std::this_thread::sleep_for(std::chrono::milliseconds(kHeldStatusRetryMs * 5 / 2));
  EXPECT_EQ(read_text(d / "llm-calls.jsonl"), log_before);
  EXPECT_TRUE(std::filesystem::exists(d / "paused.flag"));
}

TEST_F(RunStatusTest, SkipCallIds) {
  auto d = make_run("r3");
  const std::string ok64(64, 'a');
  EXPECT_TRUE(skip_call("r3", ok64));
  EXPECT_TRUE(skip_call("r3", "call_1-B"));
  EXPECT_TRUE(skip_call("r3", "call_1-B"));
  EXPECT_TRUE(std::filesystem::exists(d / "skipped_calls" / "call_1-B"));
  EXPECT_FALSE(std::filesystem::exists(d / "skipped_calls" / "call_1-B.tmp"));
  for (std::string bad : {std::string(65, 'a'), std::string(), std::string("a/b"), std::string("a.b"),
                          std::string("a b"), std::string("\xc3\xa9")}) {
    SCOPED_TRACE(bad);
    auto s = skip_call("r3", bad);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().rfind("invalid call_id: \"", 0), 0u);
  }
  EXPECT_EQ(skip_call("r3", "a\"b").error(), R"(invalid call_id: "a\"b")");
  EXPECT_EQ(skip_call("missing", "c").error(), "run dir not found for run_id missing");
  EXPECT_EQ(skip_call("..", "c").error(), R"(invalid run id "..": not a plain folder name)");
}

TEST_F(RunStatusTest, ReadRunStatusFallsBackToRunJson) {
  auto d = home.state_root() / "logs" / "u";
  write_text(d / "config.json", "{}");
  EXPECT_EQ(*read_run_status("u"), std::nullopt);
  write_text(d / "run.json", R"({"status":3})");
  EXPECT_EQ(*read_run_status("u"), std::nullopt);
  write_text(d / "run.json", R"({"status":"running"})");
  EXPECT_EQ(*read_run_status("u"), std::optional<std::string>("running"));
  write_text(d / "run.json", "not json");
  auto r = read_run_status("u");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("parse \"" + (d / "run.json").string() + "\": ", 0), 0u);
  EXPECT_EQ(*read_run_status("nothing"), std::nullopt);
}

TEST_F(RunStatusTest, RunFolderDiscovery) {
  auto logs = home.state_root() / "logs";
  write_text(logs / "sweeps" / "s1" / "run.json", "{}");
  write_text(logs / "A" / "B" / "C" / "D" / "run.json", "{}");
  write_text(logs / "A" / "B" / "C" / "D2" / "E" / "run.json", "{}");
  write_text(logs / "X" / "run.json", "{}");
  write_text(logs / "X" / "Y" / "run.json", "{}");
  write_text(logs / "both" / "run.json", "{}");
  write_text(logs / "both" / "config.json", "{}");
  write_text(logs / "file.json", "{}");
  EXPECT_FALSE(find_run_json("s1"));
  EXPECT_TRUE(find_run_json("D"));
  EXPECT_FALSE(find_run_json("E"));
  EXPECT_FALSE(find_run_json("Y"));
  EXPECT_EQ(find_run_json("both")->filename(), "config.json");
  EXPECT_EQ(walk_run_jsons(logs).size(), 3u);
}

}  // namespace
}  // namespace qm
