// Runs on a full disk, driven through the headless driver with HOME on a small real filesystem:
// each write of a run start, an engine's log, a cancel and the start-up repair fails cleanly
// (the files stored before stay byte for byte, no temporary file is left, the user sees what
// happened) and is stored once space is freed. A torn last line of a run's log is survived
// without a full disk.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "platform/text_format.hpp"
#include "support/headless_client.hpp"
#include "support/left_runs.hpp"
#include "support/small_filesystem.hpp"
#include "support/temp_home.hpp"
#include "support/waiting.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessClient;
using testing::read_text;
using testing::wait_until;
using testing::write_text;
using Env = std::vector<std::pair<std::string, std::string>>;

// Every regular file below root (relative path -> bytes), but the filler of a full disk, the
// sessions' own logs, which the application writes as it goes, and the lock file naming the
// process that holds the state folder.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const auto rel = std::filesystem::relative(it->path(), root).string();
    if (it->is_directory() && rel == ".quillmere/sessions") it.disable_recursion_pending();
    if (it->is_regular_file() && !it->is_symlink() && rel != "filler" && rel != ".quillmere/instance.lock")
      files[rel] = read_text(it->path());
  }
  return files;
}

// The files that differ from a snapshot, appeared or vanished since it was taken.
std::vector<std::string> changed_since(const std::map<std::string, std::string>& before,
                                       const std::filesystem::path& root) {
  std::vector<std::string> changed;
  const auto now = snapshot(root);
  for (const auto& [rel, bytes] : before) {
    auto it = now.find(rel);
    if (it == now.end()) changed.push_back(rel + " (removed)");
    else if (it->second != bytes) changed.push_back(rel + " (changed)");
  }
  for (const auto& [rel, bytes] : now)
    if (!before.count(rel)) changed.push_back(rel + " (new)");
  return changed;
}

// Temporary files left anywhere below root.
std::vector<std::string> temporary_files(const std::filesystem::path& root) {
  std::vector<std::string> left;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->path().filename().string().ends_with(".tmp")) left.push_back(it->path().string());
  return left;
}

// Temporary files left below root once the writers still at work have ended: a run that failed
// has its diagnostic written by a process of its own, which may still hold its temporary file when
// the run reads failed (on a full disk it removes it once its write fails).
std::vector<std::string> temporary_files_left(const std::filesystem::path& root) {
  wait_until([&] { return temporary_files(root).empty(); });
  return temporary_files(root);
}

// The non-empty lines of a log that are not whole JSON objects.
std::vector<std::string> torn_lines(const std::filesystem::path& log) {
  std::vector<std::string> torn;
  const std::string text = read_text(log);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (line.find_first_not_of(' ') == std::string::npos) continue;
    auto value = parse_json(line);
    if (nl == std::string::npos || !value || !value->is_object()) torn.push_back(line);
  }
  return torn;
}

// Pads a log with a blank line to the end of its last page: on a full disk, not one more byte
// fits in it (a small filesystem hands out whole pages).
void fill_last_page(const std::filesystem::path& log) {
  const auto size = std::filesystem::file_size(log);
  write_text(log, read_text(log) + std::string(4095 - size % 4096, ' ') + "\n");
}

// What runs need: a home folder, input notes, starting runs and reading their rows.
class RunsHome {
 public:
  explicit RunsHome(std::filesystem::path home) : home_(std::move(home)) {}
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path logs() const { return home_ / ".quillmere" / "logs"; }

  Json inputs(int n = 2) const {
    Json paths = Json::array();
    for (int i = 1; i <= n; ++i) {
      auto p = home_ / "in" / ("note" + std::to_string(i) + ".txt");
      write_text(p, "Met Ada at the cafe on 2026-01-0" + std::to_string(i) +
                        ". Felt happy about the garden project.\nWorked on the garden with Bob.\n");
      paths.push_back(p.string());
    }
    return paths;
  }
  std::string start(HeadlessClient& c, int n = 2) const {
    auto r = c.call("run_pipeline", {{"paths", inputs(n)}, {"mode", "local"}}, 60s);
    EXPECT_TRUE(r.ok) << r.error;
    return r.ok ? r.value.get<std::string>() : std::string();
  }
  static Json row(HeadlessClient& c, const std::string& id) {
    for (const auto& r : c.call("list_runs").value)
      if (r.value("run_id", "") == id) return r;
    return Json();
  }
  static Json wait_row(HeadlessClient& c, const std::string& id, const std::function<bool(const Json&)>& pred,
                       std::chrono::milliseconds timeout = 60s) {
    Json last;
    if (wait_until(
            [&] {
              last = row(c, id);
              return !last.is_null() && pred(last);
            },
            timeout))
      return last;
    ADD_FAILURE() << "row of " << id << " never matched; last: " << to_compact(last);
    return last;
  }
  static Json wait_status(HeadlessClient& c, const std::string& id, const std::string& status) {
    return wait_row(c, id, [&](const Json& r) { return r.value("status", "") == status; });
  }
  // Waits until the engine (started with QUILLMERE_STANDIN_HANG) stands still, writing nothing.
  static void wait_hanging(HeadlessClient& c) {
    EXPECT_TRUE(c.wait_event("pipeline-progress", 60s, [](const Json& line) {
      return line.is_string() && line.get<std::string>().find("\"hanging\":true") != std::string::npos;
    })) << "the engine never stood still";
  }

 private:
  std::filesystem::path home_;
};

class FullDiskRunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs.mounted())
      GTEST_SKIP() << "cannot mount a small filesystem for HOME (" << fs.why_not()
                   << "): run starts, engine appends, cancels and start-up repair on a full disk were not tried";
    std::filesystem::create_directories(runs.home());
    // A launch before the disk fills makes the state folder and its lock file.
    HeadlessClient first(runs.home());
    ASSERT_TRUE(first.call("list_runs").ok);
    ASSERT_EQ(first.close_and_wait(), 0);
  }

  testing::SmallFilesystem fs{16 << 20};
  RunsHome runs{fs.path() / "home"};
};

TEST_F(FullDiskRunsTest, ARunStartedOnAFullDiskFailsWithTheEnginesError) {
  HeadlessClient c(runs.home());
  const Json paths = runs.inputs();
  const auto before = snapshot(runs.home());
  ASSERT_TRUE(fs.fill());

  auto r = c.call("run_pipeline", {{"paths", paths}, {"mode", "local"}}, 60s);
  ASSERT_FALSE(r.ok) << "answered a run that never appears: " << to_compact(r.value);
  EXPECT_EQ(r.error.rfind("the engine ended before it created the run (exit Some(1)): ", 0), 0u) << r.error;
  EXPECT_NE(r.error.find("No space left on device"), std::string::npos) << r.error;
  EXPECT_EQ(c.call("list_runs").value, Json::array());
  EXPECT_EQ(changed_since(before, runs.home()), std::vector<std::string>{});
  EXPECT_EQ(temporary_files(runs.home()), std::vector<std::string>{});

  fs.free_space();
  const std::string id = runs.start(c);
  RunsHome::wait_status(c, id, "completed");
  EXPECT_EQ(temporary_files(runs.home()), std::vector<std::string>{});
  EXPECT_EQ(c.close_and_wait(), 0);
}

// The engine's appends and atomic writes fail part-way once the disk fills under a running run:
// no torn line and no temporary file is left, the run reads failed, and it resumes to completion
// once there is room.
TEST_F(FullDiskRunsTest, AnEngineThatRunsOutOfSpaceLeavesWholeLines) {
  // The engine holds while the file exists: the disk fills under a run that is still running.
  testing::TempHome scratch;
  const auto hold = scratch.path() / "hold";
  write_text(hold, "");
  HeadlessClient c(runs.home(), {{"QUILLMERE_STANDIN_STEP_MS", "50"}, {"QUILLMERE_STANDIN_HOLD_FILE", hold.string()}});
  const std::string id = runs.start(c, 6);
  RunsHome::wait_hanging(c);
  ASSERT_TRUE(fs.fill());
  std::filesystem::remove(hold);

  Json failed = RunsHome::wait_status(c, id, "failed");
  // The cause in the user's words; the engine's traceback is in the application's log.
  EXPECT_EQ(failed["error"], "the run stopped because the disk is full; free some space, then resume it")
      << to_compact(failed);
  const auto log = runs.logs() / id / "llm-calls.jsonl";
  EXPECT_EQ(torn_lines(log), std::vector<std::string>{});
  EXPECT_EQ(temporary_files_left(runs.home()), std::vector<std::string>{});

  fs.free_space();
  // The failure is on file once there is room (at once, when its line still fitted).
  EXPECT_TRUE(wait_until([&] { return read_text(log).find("\"event\":\"cycle_error\"") != std::string::npos; }));
  auto resumed = c.call("resume_run", {{"runId", id}});
  ASSERT_TRUE(resumed.ok) << resumed.error;
  RunsHome::wait_status(c, id, "completed");
  EXPECT_EQ(torn_lines(log), std::vector<std::string>{});
  EXPECT_EQ(temporary_files_left(runs.home()), std::vector<std::string>{});
  EXPECT_EQ(c.close_and_wait(), 0);
}

// Which call, counted among the calls a fresh cache does not answer, the embeddings stage's is
// for a run over n notes (the engine's choices are the same for the same notes). Each attempt
// ends in one "end" line, which says whether the cache answered it (the ranking's check is).
int embeddings_call_number(int n) {
  testing::TempHome scratch;
  RunsHome home(scratch.path());
  HeadlessClient c(home.home(), {{"QUILLMERE_STANDIN_STEP_MS", "0"}});
  const std::string id = home.start(c, n);
  RunsHome::wait_status(c, id, "completed");
  EXPECT_EQ(c.close_and_wait(), 0);
  int number = 0;
  std::istringstream lines(read_text(home.logs() / id / "llm-calls.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    auto event = parse_json(line);
    if (!event || event->value("event", "") != "end" || event->value("cached", true)) continue;
    ++number;
    if (event->value("call_id", "") == "embeddings-1") return number;
  }
  ADD_FAILURE() << "the run made no embeddings call";
  return 0;
}

// Whether a log holds the "end" line of a call.
bool call_ended(const std::string& log, const std::string& call_id) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    auto event = parse_json(line);
    if (event && event->is_object() && event->value("event", "") == "end" && event->value("call_id", "") == call_id)
      return true;
  }
  return false;
}

// The files changed, appeared or vanished since a snapshot, one a line.
std::string lines_of_changes(const std::map<std::string, std::string>& before, const std::filesystem::path& root) {
  std::string text;
  for (const auto& change : changed_since(before, root)) text += "\n  " + change;
  return text.empty() ? " none" : text;
}

// The disk fills while the embeddings stage writes its vector store: SQLite's "database or disk
// is full" reads as the disk being full, as in the other stages (never the traceback's source
// lines), no temporary store is left, and the run resumes to completion once there is room.
// The disk is filled while the engine holds the embeddings call, writing nothing: once the call
// is skipped, the engine appends the call's end to its log, then writes the store, and nothing
// of the run frees room in between.
TEST_F(FullDiskRunsTest, AVectorStoreWithoutRoomSaysTheDiskIsFull) {
  const int held = embeddings_call_number(1);
  ASSERT_GT(held, 0);
  HeadlessClient c(runs.home(), {{"QUILLMERE_STANDIN_HOLD_CALL", std::to_string(held)}});
  const std::string id = runs.start(c, 1);
  const auto log = runs.logs() / id / "llm-calls.jsonl";
  ASSERT_TRUE(wait_until([&] { return read_text(log).find(R"("call_id":"embeddings-1")") != std::string::npos; }))
      << "the embeddings call never began";
  // The log's last page keeps room for the call's end: only the store finds the disk full.
  fill_last_page(log);
  write_text(log, read_text(log) + "\n");
  ASSERT_TRUE(fs.fill());
  const auto filled = snapshot(runs.home());
  const auto log_at_fill = read_text(log);
  ASSERT_FALSE(call_ended(log_at_fill, "embeddings-1"))
      << "the engine did not hold the embeddings call (QUILLMERE_STANDIN_HOLD_CALL=" << held
      << "): it ended before the disk was filled; the log then:\n"
      << log_at_fill.substr(std::min(log_at_fill.size(), log_at_fill.rfind(R"({"event":"begin")")));
  ASSERT_TRUE(c.call("skip_call", {{"runId", id}, {"callId", "embeddings-1"}}).ok);

  Json failed = RunsHome::wait_status(c, id, "failed");
  ASSERT_EQ(failed["status"], "failed") << "written after the disk was filled:"
                                        << lines_of_changes(filled, runs.home());
  EXPECT_EQ(failed["error"], "the run stopped because the disk is full; free some space, then resume it")
      << to_compact(failed);
  EXPECT_EQ(torn_lines(log), std::vector<std::string>{});
  EXPECT_EQ(temporary_files_left(runs.home()), std::vector<std::string>{});

  fs.free_space();
  auto resumed = c.call("resume_run", {{"runId", id}});
  ASSERT_TRUE(resumed.ok) << resumed.error;
  RunsHome::wait_status(c, id, "completed");
  EXPECT_EQ(temporary_files_left(runs.home()), std::vector<std::string>{});
  EXPECT_EQ(c.close_and_wait(), 0);
}

// A cancel the user confirmed never leaves a resumable run: when its mark cannot be stored, the
// answer says so, the run reads cancelled, and the mark is stored once there is room.
TEST_F(FullDiskRunsTest, ACancelThatCannotBeStoredSaysSoAndHolds) {
  std::string id;
  std::string log_before;
  {
    HeadlessClient c(runs.home(), {{"QUILLMERE_STANDIN_HANG", "1"}});
    id = runs.start(c);
    RunsHome::wait_hanging(c);
    const auto log = runs.logs() / id / "llm-calls.jsonl";
    fill_last_page(log);
    log_before = read_text(log);
    const auto before = snapshot(runs.home());
    ASSERT_TRUE(fs.fill());

    auto r = c.call("cancel_run", {{"runId", id}}, 60s);
    ASSERT_FALSE(r.ok) << "a cancel that was not stored answered success";
    EXPECT_EQ(r.error, "run " + id + " is cancelled, but that could not be saved (append llm-calls.jsonl: " +
                           os_error_text(ENOSPC) +
                           "): it shows as cancelled, and saving it is tried again, also when Quillmere next starts");
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(RunsHome::row(c, id).value("status", ""), "cancelled");
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(changed_since(before, runs.home()), std::vector<std::string>{});
    EXPECT_EQ(temporary_files(runs.home()), std::vector<std::string>{});
    // A second cancel finds it cancelled; resuming it would take it back (the user's choice).
    EXPECT_EQ(c.call("cancel_run", {{"runId", id}}).error,
              "run " + id + " is no longer running (cancelled): nothing was cancelled");

    fs.free_space();
    EXPECT_TRUE(wait_until([&] { return read_text(log).size() > log_before.size(); })) << "never stored";
    const std::string after = read_text(log);
    ASSERT_EQ(after.rfind(log_before, 0), 0u);
    Json line = *parse_json(after.substr(log_before.size()));
    EXPECT_EQ(line["event"], "cycle_cancelled");
    EXPECT_EQ(line["message"], "cancelled by user");
    EXPECT_EQ(RunsHome::row(c, id).value("status", ""), "cancelled");
    EXPECT_EQ(c.close_and_wait(), 0);
  }
  HeadlessClient next(runs.home());
  EXPECT_EQ(RunsHome::row(next, id).value("status", ""), "cancelled");
  EXPECT_EQ(next.close_and_wait(), 0);
}

// A cancel held for a full disk when the application closes right after space came back: the
// exit stores it, and the next launch reads the run cancelled, not paused (resumable).
TEST_F(FullDiskRunsTest, ACancelStillHeldWhenTheAppClosesIsStoredAtExit) {
  std::string id;
  std::string log_before;
  const auto log = [&] { return runs.logs() / id / "llm-calls.jsonl"; };
  {
    HeadlessClient c(runs.home(), {{"QUILLMERE_STANDIN_HANG", "1"}});
    id = runs.start(c);
    RunsHome::wait_hanging(c);
    fill_last_page(log());
    log_before = read_text(log());
    ASSERT_TRUE(fs.fill());
    ASSERT_FALSE(c.call("cancel_run", {{"runId", id}}, 60s).ok);
    fs.free_space();
    EXPECT_EQ(c.close_and_wait(), 0);
  }
  HeadlessClient next(runs.home());
  EXPECT_EQ(RunsHome::row(next, id).value("status", ""), "cancelled");
  EXPECT_EQ(next.close_and_wait(), 0);
  const std::string after = read_text(log());
  ASSERT_EQ(after.rfind(log_before, 0), 0u);
  Json line = *parse_json(after.substr(log_before.size()));
  EXPECT_EQ(line["event"], "cycle_cancelled");
}

// A resume sent the moment an engine died of a full disk: it waits until that end is recorded,
// then answers once the new engine's cycle is on file, so the row reads "running" from the
// answer on (never the old engine's "failed" while the new one runs), and closing the
// application then leaves the run paused, not failed.
TEST_F(FullDiskRunsTest, AResumeRightAfterAnEngineDiedAgreesWithTheRunsStatus) {
  testing::TempHome scratch;
  const auto hold = scratch.path() / "hold";
  write_text(hold, "");
  std::string id;
  {
    HeadlessClient c(runs.home(),
                     {{"QUILLMERE_STANDIN_STEP_MS", "50"}, {"QUILLMERE_STANDIN_HOLD_FILE", hold.string()}});
    id = runs.start(c, 6);
    RunsHome::wait_hanging(c);
    const int64_t old_pid = RunsHome::row(c, id).value("pid", int64_t{-1});
    ASSERT_GT(old_pid, 0);
    ASSERT_TRUE(fs.fill());
    std::filesystem::remove(hold);  // the engine goes on, and dies of the full disk
    ASSERT_TRUE(wait_until([&] { return kill(static_cast<pid_t>(old_pid), 0) != 0; }, 60s)) << "the engine never died";
    fs.free_space();
    write_text(hold, "");
    auto resumed = c.call("resume_run", {{"runId", id}}, 60s);
    ASSERT_TRUE(resumed.ok) << resumed.error;
    Json row = RunsHome::row(c, id);
    EXPECT_EQ(row.value("status", ""), "running") << to_compact(row);
    EXPECT_NE(row.value("pid", old_pid), old_pid);
    EXPECT_EQ(c.close_and_wait(), 0);
  }
  HeadlessClient next(runs.home());
  const std::string status = RunsHome::row(next, id).value("status", "");
  EXPECT_TRUE(status == "paused" || status == "completed") << status;
  EXPECT_EQ(next.close_and_wait(), 0);
}

// Start-up repair that cannot store what it decided holds it in the process and stores it once
// there is room: a killed orphan's run reads paused, a run with no engine left reads failed.
TEST_F(FullDiskRunsTest, StartupRepairThatCannotBeStoredHoldsAndIsStoredLater) {
  auto orphan = testing::spawn_orphan_engine("live");
  ASSERT_TRUE(orphan.ok());
  const auto live = runs.logs() / "live";
  const auto dead = runs.logs() / "dead";
  testing::write_running_run(live, orphan->pid);
  testing::write_running_run(dead, std::nullopt);
  const auto before = snapshot(runs.home());
  ASSERT_TRUE(fs.fill());

  const std::string paused_text =
      "paused because the app was closed while this run was active \u2014 resume to continue";
  const std::string failed_text = "app restarted while run was active";
  {
    HeadlessClient c(runs.home());
    Json live_row = RunsHome::row(c, "live");  // answered once the repair is done
    auto status = wait_child(orphan->pid);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
    EXPECT_EQ(live_row.value("status", ""), "paused");
    EXPECT_EQ(live_row.value("error", ""), paused_text);
    Json dead_row = RunsHome::row(c, "dead");
    EXPECT_EQ(dead_row.value("status", ""), "failed");
    EXPECT_EQ(dead_row.value("error", ""), failed_text);
    EXPECT_EQ(changed_since(before, runs.home()), std::vector<std::string>{});
    EXPECT_EQ(temporary_files(runs.home()), std::vector<std::string>{});

    fs.free_space();
    EXPECT_TRUE(wait_until([&] {
      return std::filesystem::exists(live / "paused.flag") &&
             parse_json(read_text(dead / "run.json"))->value("status", "") == "failed";
    })) << "the repair was never stored";
    EXPECT_EQ(read_text(live / "paused.flag"), paused_text + "\n");
    Json live_json = *parse_json(read_text(live / "run.json"));
    EXPECT_EQ(live_json["status"], "paused");
    EXPECT_EQ(live_json["error"], paused_text);
    Json event = *parse_json(read_text(dead / "llm-calls.jsonl"));
    EXPECT_EQ(event["event"], "cycle_error");
    EXPECT_EQ(event["message"], failed_text);
    EXPECT_EQ(c.close_and_wait(), 0);
  }
  HeadlessClient next(runs.home());
  EXPECT_EQ(RunsHome::row(next, "live").value("status", ""), "paused");
  EXPECT_EQ(RunsHome::row(next, "dead").value("status", ""), "failed");
  EXPECT_EQ(next.close_and_wait(), 0);
}

// A log whose last line a writer left torn (a disk that filled, a crash): the resumed engine's
// cycle starts on a line of its own, so the row follows the new engine, and the torn line stays
// one unreadable line.
TEST(TornRunLog, AResumedRunStartsANewLineAfterATornOne) {
  testing::TempHome temp;
  RunsHome runs(temp.path());
  HeadlessClient c(runs.home(), {{"QUILLMERE_STANDIN_HANG", "1"}});
  const std::string id = runs.start(c);
  RunsHome::wait_hanging(c);
  ASSERT_TRUE(c.call("pause_run", {{"runId", id}}, 60s).ok);
  const int64_t old_pid = RunsHome::wait_status(c, id, "paused").value("pid", int64_t{-1});

  const auto log = runs.logs() / id / "llm-calls.jsonl";
  std::string text = read_text(log);
  ASSERT_GT(text.size(), 20u);
  text.resize(text.size() - 12);  // the last line loses its end and its line feed
  write_text(log, text);

  auto resumed = c.call("resume_run", {{"runId", id}}, 60s);
  ASSERT_TRUE(resumed.ok) << resumed.error;
  Json row = RunsHome::wait_row(c, id, [&](const Json& r) {
    return r.value("status", "") == "running" && r.value("pid", int64_t{-1}) != old_pid;
  });
  const int64_t new_pid = row.value("pid", int64_t{-1});
  // Once the new engine has made its calls after the torn line (it stands still after them), the
  // row still follows it.
  RunsHome::wait_hanging(c);
  Json now = RunsHome::row(c, id);
  EXPECT_EQ(now.value("status", ""), "running");
  EXPECT_EQ(now.value("pid", int64_t{-1}), new_pid);
  const std::string after = read_text(log);
  ASSERT_EQ(after.rfind(text + "\n{\"event\":\"cycle_start\"", 0), 0u) << after.substr(text.size() - 40, 200);
  EXPECT_EQ(torn_lines(log).size(), 1u);
  EXPECT_TRUE(c.call("cancel_run", {{"runId", id}}, 60s).ok);
  RunsHome::wait_status(c, id, "cancelled");
  EXPECT_EQ(c.close_and_wait(), 0);
}

}  // namespace
}  // namespace qm
