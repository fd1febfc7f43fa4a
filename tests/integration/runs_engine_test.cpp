// Runs end to end: the headless driver with the stand-in engine (or, for a few exits the
// stand-in cannot produce, a tiny engine of the test's own).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "build_config.hpp"
#include "platform/file_lock.hpp"
#include "platform/process.hpp"
#include "platform/text_format.hpp"
#include "storage/state_lock.hpp"
#include "support/headless_client.hpp"
#include "support/left_runs.hpp"
#include "support/temp_home.hpp"
#include "support/waiting.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessClient;
using testing::read_text;
using testing::Reply;
using testing::write_text;
using Env = std::vector<std::pair<std::string, std::string>>;

class RunsEngineTest : public ::testing::Test {
 protected:
  testing::TempHome home;

  std::filesystem::path logs() { return home.state_root() / "logs"; }
  std::filesystem::path vault() { return home.path() / "Documents" / "Quillmere"; }

  Json inputs(int n = 2) {
    Json paths = Json::array();
    for (int i = 1; i <= n; ++i) {
      auto p = home.path() / "in" / ("note" + std::to_string(i) + ".txt");
      write_text(p, "Met Ada at the cafe on 2026-01-0" + std::to_string(i) +
                        ". Felt happy about the garden project.\nWorked on the garden with Bob.\n");
      paths.push_back(p.string());
    }
    return paths;
  }

  std::string start(HeadlessClient& c, const std::string& mode = "local", int n = 2) {
    auto r = c.call("run_pipeline", {{"paths", inputs(n)}, {"mode", mode}});
    EXPECT_TRUE(r.ok) << r.error;
    return r.ok ? r.value.get<std::string>() : std::string();
  }

  // The run's row of list_runs once pred holds for it (or the last row seen).
  Json wait_row(HeadlessClient& c, const std::string& id, const std::function<bool(const Json&)>& pred,
                std::chrono::milliseconds timeout = 60s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    Json last;
    do {
      for (const auto& row : c.call("list_runs").value)
        if (row.value("run_id", "") == id) last = row;
      if (!last.is_null() && pred(last)) return last;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "row of " << id << " never matched; last: " << to_compact(last);
    return last;
  }
  Json wait_status(HeadlessClient& c, const std::string& id, const std::string& status) {
    return wait_row(c, id, [&](const Json& r) { return r.value("status", "") == status; });
  }
  // Waits until the engine has recorded its cycle (and so its pid).
  int64_t wait_engine(HeadlessClient& c, const std::string& id) {
    Json row = wait_row(c, id, [](const Json& r) { return r.value("status", "") == "running" && r.contains("pid"); });
    return row.value("pid", int64_t{-1});
  }

  // Starts a second driver on the same home folder (or the one given) with nothing to do; its exit
  // code and stderr.
  std::pair<int, std::string> second_driver(const std::filesystem::path& at = {}) {
    return testing::run_headless_start({{"HOME", (at.empty() ? home.path() : at).string()}});
  }

  std::string app_log() { return home.app_logs(); }
  bool wait_log(const std::string& needle) {
    if (testing::wait_until([&] { return app_log().find(needle) != std::string::npos; })) return true;
    ADD_FAILURE() << "log never held: " << needle;
    return false;
  }
  static bool wait_gone(int64_t pid) {
    return testing::wait_until([&] { return kill(static_cast<pid_t>(pid), 0) != 0; });
  }
  static bool wait_file(const std::filesystem::path& p) {
    return testing::wait_until([&] { return std::filesystem::exists(p); });
  }
  static std::vector<Json> events_of(const std::filesystem::path& run_dir) {
    std::vector<Json> out;
    std::string text = read_text(run_dir / "llm-calls.jsonl");
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      if (auto v = parse_json(std::string_view(text).substr(pos, nl - pos))) out.push_back(*v);
      pos = nl + 1;
    }
    return out;
  }
  bool saw_event(HeadlessClient& c, const std::string& name, const std::string& payload) {
    for (const auto& [n, p] : c.events())
      if (n == name && p == payload) return true;
    return false;
  }

  // A resources folder with the test's own engine script.
  std::filesystem::path fake_resources(const std::string& runner_py) {
    auto res = home.path() / "fake-resources";
    std::filesystem::create_directories(res / "python" / "bin");
    std::filesystem::create_symlink("/usr/bin/python3", res / "python" / "bin" / "python3");
    write_text(res / "python" / "engine" / "__init__.py", "");
    write_text(res / "python" / "engine" / "runner.py", runner_py);
    return res;
  }
};

TEST_F(RunsEngineTest, RunCompletesAndIsListed) {
  HeadlessClient c(home.path());
  EXPECT_EQ(c.call("get_output").value, "");
  std::string id = start(c);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(c.wait_event("runs-changed", 60s, [&](const Json& p) { return p == id; }));

  bool progress = false;
  for (const auto& [name, payload] : c.events())
    if (name == "pipeline-progress") {
      ASSERT_TRUE(payload.is_string());  // the line's text, not the parsed object
      progress |= parse_json(payload.get<std::string>())->is_object();
    }
  EXPECT_TRUE(progress);

  Json row = wait_status(c, id, "completed");
  EXPECT_GT(row["progress"]["completed"].get<uint64_t>(), 0u);
  EXPECT_EQ(row["progress"]["in_flight_calls"], 0);
  EXPECT_GT(row["duration_ms"].get<uint64_t>(), 0u);
  EXPECT_EQ(row["short_id"], id.substr(id.size() - 4));
  EXPECT_TRUE(row.contains("llm_cache"));
  EXPECT_TRUE(wait_log("spawn_pipeline: pid=" + std::to_string(row["pid"].get<int64_t>()) + " completed"));
  EXPECT_EQ(c.close_and_wait(), 0);
}

TEST_F(RunsEngineTest, StartChecksModeRaceAndPaths) {
  // Both engines stay running until they are cancelled.
  HeadlessClient c(home.path(), {{"QUILLMERE_STANDIN_HANG", "1"}});
  auto bad = c.call("run_pipeline", {{"paths", inputs()}, {"mode", "--help"}});
  EXPECT_EQ(bad.error, R"(unsupported mode "--help": expected "local" or "tee")");
  bad = c.call("run_pipeline", {{"paths", Json::array({"relative.txt"})}, {"mode", "local"}});
  EXPECT_EQ(bad.error, R"(input path is not absolute: "relative.txt")");

  // Two quick starts of one mode: one engine.
  Json paths = inputs();
  int64_t a = c.send("run_pipeline", {{"paths", paths}, {"mode", "local"}});
  int64_t b = c.send("run_pipeline", {{"paths", paths}, {"mode", "local"}});
  auto ra = c.wait_reply(a, 30s), rb = c.wait_reply(b, 30s);
  ASSERT_TRUE(ra && rb);
  ASSERT_TRUE(ra->ok) << ra->error;
  std::string id = ra->value;
  EXPECT_EQ(rb->error, "a local run is already active (" + id + ")");
  // The other mode starts.
  std::string tee = start(c, "tee");
  wait_engine(c, id);
  wait_engine(c, tee);
  ASSERT_TRUE(c.call("cancel_run", {{"runId", id}}).ok);
  ASSERT_TRUE(c.call("cancel_run", {{"runId", tee}}).ok);
  EXPECT_EQ(c.close_and_wait(), 0);
}

// A built-in key holding a line break or another control character would become a header of the
// engine's requests: no run starts with it, in either mode, and the mode stays free.
TEST_F(RunsEngineTest, ABuiltInKeyWithAControlCharacterStartsNoEngine) {
  for (const char* key : {"tfk_abc\r\nX-Injected: 1", "tfk_abc\001def"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(key)));
    HeadlessClient c(home.path(), {{"QUILLMERE_BUILTIN_TINFOIL_KEY", key}});
    for (const char* mode : {"local", "tee", "local"}) {
      auto r = c.call("run_pipeline", {{"paths", inputs()}, {"mode", mode}});
      EXPECT_EQ(r.error, "The key holds a line break or another control character") << mode;
    }
    EXPECT_EQ(c.call("list_runs").value, Json::array());
    EXPECT_EQ(c.close_and_wait(), 0);
  }
}

TEST_F(RunsEngineTest, FailingExitsAreMarkedFailed) {
  struct Case {
    const char* name;
    Env env;
    std::string error_prefix;
  } cases[] = {
      {"exit code",
       {{"QUILLMERE_STANDIN_FAIL_EXIT", "3"}, {"QUILLMERE_STANDIN_FAIL_STDERR", "first\nsecond"}},
       "subprocess exit Some(3): first\nsecond"},
      {"killed by a signal", {{"QUILLMERE_STANDIN_SIGKILL_SELF", "1"}}, "subprocess exit None: "},
      // A full disk as SQLite says it: the cause in words, never the traceback's source lines.
      {"a store the disk had no room for",
       {{"QUILLMERE_STANDIN_FAIL_EXIT", "1"},
        {"QUILLMERE_STANDIN_FAIL_STDERR",
         "Traceback (most recent call last):\n  File \"engine/runner.py\", line 384, in run\n"
         "    self.vector_count = stages.write_vectors(self.run.stage_path(\"06-embeddings\", \"vectors.db\"))\n"
         "                        ^^^^^^^^^^^^^^^^^^^^^\nsqlite3.OperationalError: database or disk is full"}},
       "the run stopped because the disk is full; free some space, then resume it"},
      // Any other traceback: its exception's own line, never the carets above it.
      {"a traceback",
       {{"QUILLMERE_STANDIN_FAIL_EXIT", "1"},
        {"QUILLMERE_STANDIN_FAIL_STDERR",
         "Traceback (most recent call last):\n  File \"engine/stages.py\", line 107, in short_hash\n"
         "    return hashlib.sha256(text.encode(\"utf-8\")).hexdigest()[:length]\n"
         "                          ^^^^^^^^^^^^^^^^^^^^\nUnicodeEncodeError: 'utf-8' codec can't encode character "
         "'\\udce4' in position 11: surrogates not allowed\n"}},
       "subprocess exit Some(1): UnicodeEncodeError: 'utf-8' codec can't encode character '\\udce4' in position 11: "
       "surrogates not allowed"},
      {"key scrubbed",
       {{"QUILLMERE_STANDIN_FAIL_EXIT", "1"},
        {"QUILLMERE_STANDIN_FAIL_STDERR", "auth tfk_sekrit_value failed"},
        {"QUILLMERE_BUILTIN_TINFOIL_KEY", "tfk_sekrit_value"}},
       "subprocess exit Some(1): auth [redacted] failed"},
      // Cut at 8 KiB before it was scrubbed, the line kept the key's first 10 characters.
      {"a key across the 8 KiB cut",
       {{"QUILLMERE_STANDIN_FAIL_EXIT", "1"},
        {"QUILLMERE_STANDIN_FAIL_STDERR", std::string(8182, 'x') + "tfk_0123456789abcdefghijklmn"},
        {"QUILLMERE_BUILTIN_TINFOIL_KEY", "tfk_0123456789abcdefghijklmn"}},
       "subprocess exit Some(1): " + std::string(8182, 'x') + "[redacted]"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    HeadlessClient c(home.path(), cs.env);
    std::string id = start(c);
    Json row = wait_status(c, id, "failed");
    EXPECT_EQ(row.value("error", ""), cs.error_prefix);
    EXPECT_TRUE(wait_file(logs() / id / "run-diagnostic.json"));
    EXPECT_FALSE(saw_event(c, "runs-changed", id));
    EXPECT_EQ(c.close_and_wait(), 0);
  }
  EXPECT_NE(app_log().find("exit=None"), std::string::npos);
  EXPECT_EQ(app_log().find("tfk_sekrit_value"), std::string::npos);
  EXPECT_EQ(app_log().find("tfk_0123"), std::string::npos);
}

// A key changed or cleared while a run goes on: the engine may still print the key it started
// with, and that key is scrubbed from the row's error, the call log and the application's log.
TEST_F(RunsEngineTest, TheKeysInForceAtTheEnginesStartAreScrubbed) {
  const std::string old_key = "tfk_old_0123456789abcdefghij";
  struct Case {
    const char* name;
    Json replacement;
  } cases[] = {{"changed", "tfk_new_0123456789abcdefghij"}, {"cleared", ""}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    write_text(home.config_dir() / ".env", "TINFOIL_API_KEY=" + old_key + "\n");
    // The engine is held running until the key has changed, then fails naming the old one.
    auto hold = home.path() / "hold";
    write_text(hold, "");
    HeadlessClient c(home.path(), {{"QUILLMERE_STANDIN_HOLD_FILE", hold.string()},
                                   {"QUILLMERE_STANDIN_FAIL_EXIT", "1"},
                                   {"QUILLMERE_STANDIN_FAIL_STDERR", "auth " + old_key + " refused"}});
    std::string id = start(c);
    wait_engine(c, id);
    ASSERT_TRUE(c.call("save_settings", {{"tinfoilKey", k.replacement}}).ok);
    std::filesystem::remove(hold);
    Json row = wait_status(c, id, "failed");
    EXPECT_EQ(row.value("error", ""), "subprocess exit Some(1): auth [redacted] refused");
    EXPECT_EQ(c.close_and_wait(), 0);
    EXPECT_EQ(read_text(logs() / id / "llm-calls.jsonl").find(old_key), std::string::npos);
    EXPECT_EQ(read_text(logs() / id / "run.json").find(old_key), std::string::npos);
  }
  EXPECT_EQ(app_log().find(old_key), std::string::npos);
}

TEST_F(RunsEngineTest, ExitBeforeFolderAndNoMarker) {
  {
    // A run whose engine ends before it makes the run's folder would never be listed: the start
    // fails with the engine's exit instead of answering its id.
    HeadlessClient c(home.path(), {{"QUILLMERE_STANDIN_EXIT_BEFORE_FOLDER", "4"}});
    auto r = c.call("run_pipeline", {{"paths", inputs()}, {"mode", "local"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "the engine ended before it created the run (exit Some(4))");
    EXPECT_TRUE(wait_log("exit=Some(4)"));
    EXPECT_EQ(c.call("list_runs").value, Json::array());
    EXPECT_EQ(c.close_and_wait(), 0);
  }
  {
    HeadlessClient c(home.path(), {{"QUILLMERE_STANDIN_NO_MARKER", "1"}});
    std::string id = start(c);
    EXPECT_TRUE(c.wait_event("runs-changed", 60s, [&](const Json& p) { return p == id; }));
    EXPECT_FALSE(std::filesystem::exists(logs() / id / "stages/06-embeddings/phase_1_marker.json"));
    // The engine is gone without its marker: the row reads what a dead engine's run reads.
    Json row = wait_row(
        c, id, [](const Json& r) { return r.value("status", "") != "running"; }, 10s);
    EXPECT_EQ(row.value("status", ""), "paused");
    EXPECT_EQ(c.close_and_wait(), 0);
  }
}

TEST_F(RunsEngineTest, EngineThatCannotStartIsReported) {
  auto res = home.path() / "broken-resources";
  write_text(res / "python" / "bin" / "python3", "not a program");
  chmod((res / "python" / "bin" / "python3").c_str(), 0644);
  HeadlessClient c(home.path(), {{"QUILLMERE_RESOURCES_DIR", res.string()}});
  for (int i = 0; i < 2; ++i) {  // the mode is free again after the failure
    auto r = c.call("run_pipeline", {{"paths", inputs()}, {"mode", "local"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.rfind("failed to start python: ", 0), 0u) << r.error;
  }
  EXPECT_EQ(c.call("list_runs").value, Json::array());
  EXPECT_EQ(c.close_and_wait(), 0);
}

TEST_F(RunsEngineTest, RequestedStopThatExitsZeroSkipsThePush) {
  auto res = fake_resources(R"PY(
import json, os, signal, sys, time
run = os.environ["QUILLMERE_RUN_NAME"]
d = os.path.join(os.environ["QUILLMERE_LOGS_ROOT"], run)
os.makedirs(d, exist_ok=True)
with open(os.path.join(d, "run.json"), "w") as f:
    json.dump({"agent": "app", "mode": "local", "inputs": []}, f)
with open(os.path.join(d, "llm-calls.jsonl"), "a") as f:
    f.write(json.dumps({"event": "cycle_start", "ts": "2026-01-01T00:00:00Z", "pid": os.getpid()}) + "\n")
if "--emit-run-diagnostic" in sys.argv:
    sys.exit(0)
signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
print(json.dumps({"event": "ready"}), flush=True)
while True:
    time.sleep(0.05)
)PY");
  HeadlessClient c(home.path(), {{"QUILLMERE_RESOURCES_DIR", res.string()}});
  std::string id = start(c);
  ASSERT_TRUE(c.wait_event("pipeline-progress", 30s));
  ASSERT_TRUE(c.call("pause_run", {{"runId", id}}).ok);
  EXPECT_TRUE(wait_log("exit=Some(0) (user-paused/cancelled \u2014 skipping chatbot push)"));
  EXPECT_FALSE(saw_event(c, "runs-changed", id));
  EXPECT_EQ(c.close_and_wait(), 0);
}

TEST_F(RunsEngineTest, PauseThenResume) {
  // The engine holds while the file exists, so the pause finds it running; the resumed one goes on.
  const auto hold = home.path() / "hold";
  write_text(hold, "");
  HeadlessClient c(home.path(), {{"QUILLMERE_STANDIN_HOLD_FILE", hold.string()}});
  std::string id = start(c);
  int64_t pid = wait_engine(c, id);
  ASSERT_TRUE(c.call("pause_run", {{"runId", id}}).value.is_null());
  EXPECT_TRUE(wait_gone(pid));
  EXPECT_EQ(read_text(logs() / id / "paused.flag"), "paused\n");
  EXPECT_TRUE(wait_file(logs() / id / "run-diagnostic.json"));
  EXPECT_TRUE(wait_log("(user-initiated, status left to pause/cancel)"));
  Json row = wait_status(c, id, "paused");
  uint64_t paused_ms = row["duration_ms"];
  // A running cycle's duration is counted up to the current second: read again once the clock
  // has passed the second of the first read, a paused run's must not have grown.
  ASSERT_TRUE(testing::wait_for_next_second());
  EXPECT_EQ(wait_status(c, id, "paused")["duration_ms"], paused_ms);
  EXPECT_FALSE(saw_event(c, "runs-changed", id));

  std::filesystem::remove(hold);
  auto r = c.call("resume_run", {{"runId", id}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, id);
  EXPECT_FALSE(std::filesystem::exists(logs() / id / "paused.flag"));
  ASSERT_TRUE(c.wait_event("runs-changed", 60s, [&](const Json& p) { return p == id; }));
  wait_status(c, id, "completed");
  int resumed = 0;
  for (const auto& ev : events_of(logs() / id))
    if (ev.value("event", "") == "cycle_start" && ev.value("resumed", false)) ++resumed;
  EXPECT_EQ(resumed, 1);
  EXPECT_TRUE(wait_log("resume_run: run_id=" + id + " mode=local paths=2"));
  EXPECT_EQ(c.close_and_wait(), 0);
}

TEST_F(RunsEngineTest, ResumeChecksTheRecordedValues) {
  HeadlessClient c(home.path());
  write_text(logs() / "r1" / "run.json", R"({"agent":"app","mode":"--evil","inputs":["/a"]})");
  write_text(logs() / "r1" / "paused.flag", "paused\n");
  write_text(logs() / "r2" / "run.json", R"({"agent":"app","inputs":["rel",{"x":1}]})");
  write_text(logs() / "r2" / "paused.flag", "paused\n");
  EXPECT_EQ(c.call("resume_run", {{"runId", "r1"}}).error, R"(unsupported mode "--evil": expected "local" or "tee")");
  EXPECT_EQ(c.call("resume_run", {{"runId", "r2"}}).error, R"(input path is not absolute: "rel")");
  EXPECT_TRUE(std::filesystem::exists(logs() / "r1" / "paused.flag"));
  EXPECT_TRUE(std::filesystem::exists(logs() / "r2" / "paused.flag"));
  EXPECT_EQ(c.call("resume_run", {{"runId", "nope"}}).error, "run dir not found for run_id nope");
  EXPECT_EQ(c.close_and_wait(), 0);
}

TEST_F(RunsEngineTest, CancelKillsAnEngineThatIgnoresSigterm) {
  HeadlessClient c(home.path(), {{"QUILLMERE_STANDIN_IGNORE_SIGTERM", "1"}, {"QUILLMERE_STANDIN_HANG", "1"}});
  std::string id = start(c);
  int64_t pid = wait_engine(c, id);
  ASSERT_TRUE(c.call("cancel_run", {{"runId", id}}).ok);
  EXPECT_TRUE(wait_gone(pid));
  EXPECT_TRUE(wait_log("terminate_run: SIGTERM grace expired, SIGKILL pid=" + std::to_string(pid)));
  Json last = events_of(logs() / id).back();
  std::vector<std::string> keys;
  for (auto it = last.begin(); it != last.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "ts", "reason", "message", "schema"}));
  EXPECT_EQ(last["event"], "cycle_cancelled");
  EXPECT_EQ(last["reason"], "user");
  EXPECT_EQ(last["message"], "cancelled by user");
  wait_status(c, id, "cancelled");
  EXPECT_EQ(c.close_and_wait(), 0);
}

// The controls of a run wait for its engine on a worker: other commands answer meanwhile, and a
// pause, a cancel and a delete of the same run sent at once run in that order, each to its end.
TEST_F(RunsEngineTest, ControlsOfALiveRunWaitOffTheUiThreadAndKeepTheirOrder) {
  HeadlessClient c(home.path(), {{"QUILLMERE_STANDIN_IGNORE_SIGTERM", "1"}, {"QUILLMERE_STANDIN_HANG", "1"}});
  std::string id = start(c);
  int64_t pid = wait_engine(c, id);
  int64_t pause = c.send("pause_run", {{"runId", id}});
  int64_t cancel = c.send("cancel_run", {{"runId", id}});
  int64_t del = c.send("delete_run", {{"runId", id}});
  // The engine ignores SIGTERM, so the pause waits out its grace period; the list answers first.
  Reply listed = c.call("list_runs");
  ASSERT_TRUE(listed.ok) << listed.error;
  EXPECT_FALSE(c.wait_reply(pause, 0ms)) << "the list waited for the pause";
  EXPECT_TRUE(c.call("app_version").ok);

  auto deleted = c.wait_reply(del, 60s);
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(deleted->ok) << deleted->error;
  // By the time the delete answers, the pause and the cancel before it have answered.
  for (int64_t earlier : {pause, cancel}) {
    auto r = c.wait_reply(earlier, 0ms);
    ASSERT_TRUE(r) << "an earlier control of the run had not answered";
    EXPECT_TRUE(r->ok) << r->error;
  }
  EXPECT_TRUE(wait_gone(pid));
  EXPECT_TRUE(wait_log("terminate_run: SIGTERM grace expired, SIGKILL pid=" + std::to_string(pid)));
  EXPECT_FALSE(std::filesystem::exists(logs() / id));
  for (const auto& row : c.call("list_runs").value) EXPECT_NE(row.value("run_id", ""), id);
  EXPECT_FALSE(saw_event(c, "runs-changed", id));
  EXPECT_EQ(c.close_and_wait(), 0);
}

TEST_F(RunsEngineTest, DeleteStopsTheEngineAndRefusesBadIds) {
  HeadlessClient c(home.path(), {{"QUILLMERE_STANDIN_HANG", "1"}});
  std::string id = start(c);
  int64_t pid = wait_engine(c, id);
  write_text(vault() / id / "index.md", "x");
  write_text(vault() / "keep" / "index.md", "x");

  for (std::string bad : {"..", "a/b", "", "."}) {
    SCOPED_TRACE(bad);
    auto r = c.call("delete_run", {{"runId", bad}});
    EXPECT_EQ(r.error, "invalid run id " + qm::quoted(std::string_view(bad)) + ": not a plain folder name");
  }
  // The vault root's own entries are not runs' folders: ids that name them remove nothing.
  write_text(vault() / ".obsidian" / "app.json", "{}");
  write_text(vault() / "README.md", "my own notes");
  write_text(vault() / "a\\b" / "index.md", "x");
  for (std::string other : {".obsidian", "README.md", "keep", "a\\b"}) {
    SCOPED_TRACE(other);
    EXPECT_TRUE(c.call("delete_run", {{"runId", other}}).ok);
    EXPECT_TRUE(std::filesystem::exists(vault() / other));
  }
  EXPECT_EQ(read_text(vault() / "README.md"), "my own notes");
  EXPECT_TRUE(std::filesystem::exists(vault() / "keep" / "index.md"));
  EXPECT_TRUE(std::filesystem::exists(logs() / id));
  // An old run whose files record this live run's engine: deleting it leaves that engine alone.
  write_text(logs() / "old" / "run.json", R"({"agent":"app","status":"running"})");
  write_text(logs() / "old" / "llm-calls.jsonl",
             R"({"event":"cycle_start","ts":"2026-01-01T00:00:00Z","pid":)" + std::to_string(pid) + "}\n");
  ASSERT_TRUE(c.call("delete_run", {{"runId", "old"}}).ok);
  EXPECT_FALSE(std::filesystem::exists(logs() / "old"));
  EXPECT_EQ(kill(static_cast<pid_t>(pid), 0), 0);

  ASSERT_TRUE(c.call("delete_run", {{"runId", id}}).ok);
  EXPECT_TRUE(wait_gone(pid));
  EXPECT_FALSE(std::filesystem::exists(logs() / id));
  EXPECT_FALSE(std::filesystem::exists(vault() / id));
  EXPECT_TRUE(std::filesystem::exists(vault() / "keep"));
  // A run whose recorded pid now names some other program: removed without signalling it.
  SpawnSpec other;
  other.argv = {"/bin/sleep", "60"};
  auto bystander = spawn_process(other);
  ASSERT_TRUE(bystander.ok());
  write_text(logs() / "stale" / "run.json", R"({"agent":"app"})");
  write_text(logs() / "stale" / "llm-calls.jsonl",
             R"({"event":"cycle_start","ts":"2026-01-01T00:00:00Z","pid":)" + std::to_string(bystander->pid) + "}\n");
  ASSERT_TRUE(c.call("delete_run", {{"runId", "stale"}}).ok);
  EXPECT_FALSE(std::filesystem::exists(logs() / "stale"));
  EXPECT_FALSE(try_wait_child(bystander->pid));
  kill(bystander->pid, SIGKILL);
  wait_child(bystander->pid);
  // Nothing left of it: deleting again succeeds and removes nothing.
  EXPECT_TRUE(c.call("delete_run", {{"runId", id}}).ok);
  EXPECT_FALSE(saw_event(c, "runs-changed", id));
  EXPECT_EQ(c.close_and_wait(), 0);
}

// A delete that cannot look for the run's folder removes nothing and says so; one that takes the
// run takes its log folder and its notes together, even when cut short between the two.
TEST_F(RunsEngineTest, ADeleteTakesTheWholeRunOrNothing) {
  const std::string id = "2026-12-01T09-00-00Z-k7mq";
  auto make_run = [&] {
    write_text(logs() / id / "run.json", R"({"agent":"app","status":"completed"})");
    write_text(logs() / id / "stages" / "06-embeddings" / "phase_1_marker.json", "{}");
    write_text(vault() / id / "index.md", "notes");
  };
  make_run();
  // The logs folder cannot be listed (a file stands in its place): nothing is removed.
  std::filesystem::rename(logs(), home.state_root() / "logs-aside");
  write_text(logs(), "not a folder");
  {
    HeadlessClient c(home.path());
    auto r = c.call("delete_run", {{"runId", id}});
    EXPECT_EQ(r.error.rfind("delete run " + id + ": cannot look for the run's folder: ", 0), 0u) << r.error;
    EXPECT_EQ(read_text(vault() / id / "index.md"), "notes");
    EXPECT_EQ(c.close_and_wait(), 0);
  }
  std::filesystem::remove(logs());
  std::filesystem::rename(home.state_root() / "logs-aside", logs());

  // Cut short once the log folder went aside: the next start takes the notes too.
  std::filesystem::create_directories(home.state_root() / ".deleting");
  std::filesystem::rename(logs() / id, home.state_root() / ".deleting" / ("run-" + id));
  {
    HeadlessClient c(home.path());
    EXPECT_EQ(c.call("list_runs").value, Json::array());  // answered once the start is done
    EXPECT_FALSE(std::filesystem::exists(vault() / id));
    EXPECT_FALSE(std::filesystem::exists(vault() / ".quillmere-deleting"));
    EXPECT_FALSE(std::filesystem::exists(home.state_root() / ".deleting"));
    EXPECT_EQ(c.close_and_wait(), 0);
  }
  // Whole: both go, and nothing is left aside.
  make_run();
  {
    HeadlessClient c(home.path());
    ASSERT_TRUE(c.call("delete_run", {{"runId", id}}).ok);
    EXPECT_FALSE(std::filesystem::exists(logs() / id));
    EXPECT_FALSE(std::filesystem::exists(vault() / id));
    EXPECT_FALSE(std::filesystem::exists(home.state_root() / ".deleting" / ("run-" + id)));
    EXPECT_FALSE(std::filesystem::exists(vault() / ".quillmere-deleting" / id));
    EXPECT_EQ(c.close_and_wait(), 0);
  }
}

// The notes of a run whose rewrite was cut short between its two renames (a file system that
// cannot exchange) are put back at the next start, before anything reads them.
TEST_F(RunsEngineTest, NotesSetAsideByAWriteCutShortArePutBackAtTheNextStart) {
  const std::string id = "2026-12-01T09-00-00Z-k7mq";
  write_text(vault() / ("." + id + ".quillmere-old") / "index.md", "earlier notes");
  write_text(vault() / ("." + id + ".quillmere-new") / "index.md", "newer notes, not yet in place");
  HeadlessClient c(home.path());
  ASSERT_TRUE(c.call("app_version").ok);  // answered once the start is done
  EXPECT_EQ(read_text(vault() / id / "index.md"), "earlier notes");
  EXPECT_FALSE(std::filesystem::exists(vault() / ("." + id + ".quillmere-old")));
  EXPECT_FALSE(std::filesystem::exists(vault() / ("." + id + ".quillmere-new")));
  EXPECT_EQ(c.close_and_wait(), 0);
}

TEST_F(RunsEngineTest, DeleteRightAfterResumeStopsTheNewEngine) {
  HeadlessClient c(home.path(), {{"QUILLMERE_STANDIN_HANG", "1"}});
  std::string id = start(c);
  wait_engine(c, id);
  ASSERT_TRUE(c.call("pause_run", {{"runId", id}}).ok);
  ASSERT_TRUE(c.call("resume_run", {{"runId", id}}).ok);
  {
    auto deleted = c.call("delete_run", {{"runId", id}});  // the files still name the first engine
    ASSERT_TRUE(deleted.ok) << deleted.error;
  }
  std::string log = app_log();
  size_t at = log.rfind("spawn_pipeline: started pid=");
  ASSERT_NE(at, std::string::npos);
  int64_t resumed_pid = std::stoll(log.substr(at + 28));
  EXPECT_TRUE(wait_gone(resumed_pid));
  EXPECT_NE(log.find("stop_inflight_pipeline: stopping pid=" + std::to_string(resumed_pid)), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(logs() / id));
  EXPECT_EQ(c.close_and_wait(), 0);
}

// One owner per state folder: a second driver started beside the first refuses to start, with
// one line naming the owner, and never repairs (so never kills) the first one's engine.
TEST_F(RunsEngineTest, ASecondDriverOnTheStateFolderRefusesAndLeavesTheEngineAlone) {
  // The engine stays running (however slow the machine) until the driver's exit stops it.
  HeadlessClient c(home.path(), {{"QUILLMERE_STANDIN_HANG", "1"}});
  std::string id = start(c);
  int64_t pid = wait_engine(c, id);
  auto sessions = [&] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(home.state_root() / "sessions")) ++n;
    return n;
  };
  const size_t sessions_before = sessions();

  auto [code, err] = second_driver();
  EXPECT_EQ(code, 2);
  EXPECT_EQ(err, "error: cannot start the headless driver: another Quillmere process (pid " + std::to_string(c.pid()) +
                     ") is already using the state folder " + qm::quoted(home.state_root()) + "\n");
  EXPECT_EQ(sessions(), sessions_before);
  EXPECT_EQ(kill(static_cast<pid_t>(pid), 0), 0);
  EXPECT_EQ(wait_row(c, id, [](const Json&) { return true; }).value("status", ""), "running");
  EXPECT_EQ(c.close_and_wait(), 0);

  // Once the owner has gone, the next driver owns the state folder.
  HeadlessClient again(home.path());
  EXPECT_EQ(wait_status(again, id, "paused").value("status", ""), "paused");
  EXPECT_EQ(again.close_and_wait(), 0);
}

// A driver that ends while a child it was starting has not yet run its program leaves its claims on
// the state folder (lock file, owner names) in that child's copies until then: the driver that
// follows is refused meanwhile, so the harness waits for the claims, not for the driver's exit.
TEST_F(RunsEngineTest, TheNextDriverWaitsForTheClaimsAChildOfTheLastOneStillHeld) {
  HeadlessClient made(home.path());  // the state folder as a driver leaves it
  ASSERT_EQ(made.close_and_wait(), 0);
  const std::filesystem::path root = home.state_root();
  int held[2];
  ASSERT_EQ(pipe(held), 0);
  const pid_t owner = fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    // The last driver: takes its claims as a driver does, starts a child that holds them until the
    // test lets it go, and ends.
    close(held[1]);
    if (lock_file_exclusive(root / kStateLockName).outcome != FileLockAttempt::Outcome::Taken) _exit(3);
    for (const std::string& name : state_folder_owner_names(root))
      if (claim_abstract_name(name).outcome != FileLockAttempt::Outcome::Taken) _exit(4);
    const pid_t child = fork();
    if (child == 0) {
      char byte;
      (void)!read(held[0], &byte, 1);
      _exit(0);
    }
    _exit(child > 0 ? 0 : 5);
  }
  close(held[0]);
  int st = 0;
  ASSERT_EQ(waitpid(owner, &st, 0), owner);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;

  auto [code, err] = second_driver();
  EXPECT_EQ(code, 2) << "the claims the child holds did not keep the next driver out";
  EXPECT_NE(err.find("is already using the state folder"), std::string::npos) << err;
  EXPECT_FALSE(testing::wait_state_folder_let_go(home.path(), owner, 200ms));
  close(held[1]);
  EXPECT_TRUE(testing::wait_state_folder_let_go(home.path(), owner, 20s));
  HeadlessClient next(home.path());
  EXPECT_TRUE(next.call("app_version").ok);
  EXPECT_EQ(next.close_and_wait(), 0);
}

// The owner stays the owner when its state folder is wiped under it: by "Remove all data", or by
// hand. A second driver is refused throughout, and the owner makes its lock file anew.
TEST_F(RunsEngineTest, TheOwnerKeepsTheStateFolderAcrossAResetAndItsRemoval) {
  HeadlessClient c(home.path(), {{"QUILLMERE_STANDIN_HANG", "1"}});
  ASSERT_TRUE(c.call("reset_quillmere").ok);
  std::string id = start(c);
  int64_t pid = wait_engine(c, id);
  const std::string refused = "error: cannot start the headless driver: another Quillmere process";

  auto [code, err] = second_driver();
  EXPECT_EQ(code, 2);
  EXPECT_EQ(err.rfind(refused, 0), 0u) << err;
  EXPECT_EQ(kill(static_cast<pid_t>(pid), 0), 0);
  EXPECT_EQ(wait_row(c, id, [](const Json&) { return true; }).value("status", ""), "running");

  // Removed by hand as "rm -rf" would, again while the owner's log lines land in it meanwhile.
  for (int tries = 1;; ++tries) {
    std::error_code ec;
    std::filesystem::remove_all(home.state_root(), ec);
    if (!ec) break;
    ASSERT_LT(tries, 100) << ec.message();
  }
  std::tie(code, err) = second_driver();
  EXPECT_EQ(code, 2) << "a driver started at once after the folder vanished took it over";
  EXPECT_NE(err.find("is already using the state folder"), std::string::npos) << err;

  const auto lock = home.state_root() / "instance.lock";
  ASSERT_TRUE(wait_file(lock));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (read_text(lock) != std::to_string(c.pid()) + "\n" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(read_text(lock), std::to_string(c.pid()) + "\n");
  std::tie(code, err) = second_driver();
  EXPECT_EQ(code, 2);
  EXPECT_EQ(c.close_and_wait(), 0);
}

// A folder made where a removed one was may get its inode number at once (ext4): the owner of the
// removed one, still running, does not own the new one, which another launch's home may hold.
TEST_F(RunsEngineTest, AFolderGivenARemovedOnesInodeIsNotItsOwners) {
  const auto removed = home.path() / "removed" / ".quillmere", made = home.path() / "made" / ".quillmere";
  std::filesystem::create_directories(removed);
  std::filesystem::create_directories(made.parent_path());
  struct stat before {};
  ASSERT_EQ(stat(removed.c_str(), &before), 0);
  const auto owned = state_folder_owner_names(removed);
  std::filesystem::remove(removed);
  std::filesystem::create_directory(made);
  struct stat after {};
  ASSERT_EQ(stat(made.c_str(), &after), 0);
  if (after.st_ino != before.st_ino) GTEST_SKIP() << "this file system gave the new folder another inode";
  const auto names = state_folder_owner_names(made);
  ASSERT_EQ(names.size(), owned.size());
  for (const auto& name : names) EXPECT_EQ(std::count(owned.begin(), owned.end(), name), 0) << name;
}

// A lock file no process can use would let every process start as a silent non-owner, side by
// side; each start is refused instead, with one line naming the file and what to do.
TEST_F(RunsEngineTest, AnUnusableLockFileRefusesTheStartWithOneClearLine) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    const char* reason;
  };
  const auto elsewhere = home.path() / "elsewhere.txt";
  const std::vector<Case> cases = {
      {"a folder", [](const auto& p) { std::filesystem::create_directory(p); }, "Is a directory (os error 21)"},
      {"a link", [&](const auto& p) { write_text(elsewhere, "keep\n"), std::filesystem::create_symlink(elsewhere, p); },
       "it is a symbolic link"},
      {"a pipe", [](const auto& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "it is not a regular file"},
      {"a read-only file",
       [](const auto& p) {
         write_text(p, "");
         std::filesystem::permissions(p, std::filesystem::perms::owner_read);
       },
       "Permission denied (os error 13)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (std::string(k.name) == "a read-only file" && geteuid() == 0) continue;  // root writes any file
    std::filesystem::remove_all(home.state_root());
    std::filesystem::create_directories(home.state_root());
    const auto lock = home.state_root() / "instance.lock";
    k.make(lock);
    auto [code, err] = second_driver();
    EXPECT_EQ(code, 2);
    EXPECT_EQ(err, "error: cannot start the headless driver: cannot use the lock file " + quoted(lock) + ": " +
                       k.reason +
                       ". Quillmere needs it to be a regular file it can write: remove it (Quillmere makes it anew) "
                       "or fix its permissions, then start Quillmere again\n");
    EXPECT_FALSE(std::filesystem::exists(home.state_root() / "sessions"));
  }
  EXPECT_EQ(read_text(elsewhere), "keep\n");
}

// The owner is the state folder, not its spelling: a launch through a link to the owner's
// folder is refused even in the moment after its lock file was removed, and a HOME spelled like
// the owner's but leading elsewhere ("x/../h" with x a link) is a folder of its own.
TEST_F(RunsEngineTest, TheOwnerIsTheFolderNotItsSpelling) {
  const auto h = home.path() / "h";
  std::filesystem::create_directories(h);
  std::filesystem::create_directory_symlink(h, home.path() / "via");
  std::filesystem::create_directories(home.path() / "other" / "sub");
  std::filesystem::create_directory_symlink(home.path() / "other" / "sub", home.path() / "x");
  HeadlessClient c(h);
  c.call("get_output");  // answered once the driver owns its folder
  std::filesystem::remove(h / ".quillmere" / "instance.lock");
  auto [code, err] = second_driver(home.path() / "via");
  EXPECT_EQ(code, 2);
  EXPECT_EQ(err, "error: cannot start the headless driver: another Quillmere process (pid " + std::to_string(c.pid()) +
                     ") is already using the state folder " + quoted(home.path() / "via" / ".quillmere") + "\n");

  std::tie(code, err) = second_driver(home.path() / "x" / ".." / "h");
  EXPECT_EQ(code, 0) << err;
  EXPECT_TRUE(std::filesystem::exists(home.path() / "other" / "h" / ".quillmere" / "instance.lock"));
  EXPECT_EQ(c.close_and_wait(), 0);
}

// A process of another user bound to the state folder's owner name: abstract names have no
// permissions, so it does not count; the lock file decides alone, and a refusal names the process
// that holds that lock, never a stale pid read from the file.
class ForeignNameHolder {
 public:
  ForeignNameHolder(const std::string& name, bool listening) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    int ready[2], hold[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(hold[1]);  // so that the test closing its end ends the read below
      char byte = 1;
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 || (listening && listen(fd, 4) != 0))
        _exit(4);
      (void)!write(ready[1], &byte, 1);
      (void)!read(hold[0], &byte, 1);  // until the test lets go
      _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    hold_ = hold[1];
    char byte = 0;
    ready_ = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
  }
  ~ForeignNameHolder() {
    if (hold_ >= 0) close(hold_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool ready_ = false;
};

TEST_F(RunsEngineTest, AnOwnerNameHeldByAnotherUserDoesNotCount) {
  if (geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  std::filesystem::create_directories(home.state_root());
  const auto names = state_folder_owner_names(home.state_root());
  ASSERT_FALSE(names.empty());
  const auto name = names.front();
  for (bool listening : {true, false}) {
    SCOPED_TRACE(listening ? "listening" : "bound only");
    ForeignNameHolder foreign(name, listening);
    ASSERT_TRUE(foreign.ready());
    write_text(home.state_root() / "instance.lock", "24843\n");  // a pid a crashed launch left
    auto [code, err] = second_driver();
    EXPECT_EQ(code, 0) << err;
    EXPECT_NE(app_log().find(listening ? "held by a process of another user (pid " + std::to_string(foreign.pid()) +
                                             ", uid 65534); relying on the lock file alone"
                                       : "held by a process that cannot be asked who it is; relying on the lock file"),
              std::string::npos)
        << app_log();

    HeadlessClient c(home.path());
    c.call("get_output");
    std::tie(code, err) = second_driver();
    EXPECT_EQ(code, 2);
    EXPECT_EQ(err, "error: cannot start the headless driver: another Quillmere process (pid " +
                       std::to_string(c.pid()) + ") is already using the state folder " + quoted(home.state_root()) +
                       "\n");
    EXPECT_EQ(c.close_and_wait(), 0);
    std::filesystem::remove_all(home.state_root() / "sessions");
  }
}

// The state folder and everything the application and its engine make in it are the user's
// alone whatever the umask, and a state folder left open by an earlier version is narrowed at
// start; the vault keeps the user's umask.
TEST_F(RunsEngineTest, TheStateFolderIsTheUsersAloneWhateverTheUmask) {
  const mode_t umask_before = umask(022);
  write_text(logs() / "earlier" / "run.json", R"({"agent":"app","status":"completed"})");
  for (const auto& p : {home.state_root(), logs(), logs() / "earlier"}) chmod(p.c_str(), 0755);
  chmod((logs() / "earlier" / "run.json").c_str(), 0644);
  std::string id;
  {
    HeadlessClient c(home.path());
    id = start(c);
    wait_status(c, id, "completed");
    ASSERT_TRUE(c.call("write_run_vault", {{"runId", id}, {"files", {{"index.md", "# Run\n"}}}}).ok);
    EXPECT_EQ(c.close_and_wait(), 0);
  }
  umask(umask_before);
  EXPECT_NE(app_log().find("the state folder " + quoted(home.state_root()) +
                           " was open to other users (mode 0755): made it the user's alone (0700), with the 3 folders "
                           "and files in it that were open"),
            std::string::npos)
      << app_log();
  auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0 ? st.st_mode : mode_t{0};
  };
  EXPECT_EQ(mode_of(home.state_root()) & 0777, 0700u);
  size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.state_root())) {
    const mode_t m = mode_of(e.path());
    if (S_ISLNK(m)) continue;
    EXPECT_EQ(m & 077, 0u) << e.path() << " is " << std::oct << (m & 0777);
    files += S_ISREG(m);
  }
  EXPECT_GT(files, 5u);  // the session's log, the run's files
  EXPECT_TRUE(std::filesystem::exists(logs() / id / "llm-calls.jsonl"));
  EXPECT_EQ(mode_of(vault() / id) & 0777, 0755u);
  EXPECT_EQ(mode_of(vault() / id / "index.md") & 0777, 0644u);
}

TEST_F(RunsEngineTest, StartupRepairsLiveAndDeadOrphans) {
  // An engine an earlier launch left behind, and a live process that merely reuses a recorded pid.
  auto orphan = testing::spawn_orphan_engine("live");
  ASSERT_TRUE(orphan.ok());
  // Another run's engine, which a stale run folder "borrowed" records as its own.
  auto foreign = testing::spawn_orphan_engine("elsewhere");
  ASSERT_TRUE(foreign.ok());
  testing::write_running_run(logs() / "borrowed", foreign->pid);
  SpawnSpec other;
  other.argv = {"/bin/sleep", "60"};
  auto bystander = spawn_process(other);
  ASSERT_TRUE(bystander.ok());
  testing::write_running_run(logs() / "reused", bystander->pid);
  testing::write_running_run(logs() / "live", orphan->pid);
  testing::write_running_run(logs() / "dead", std::nullopt);
  write_text(logs() / "done" / "run.json", R"({"agent":"app","status":"running"})");
  write_text(logs() / "done" / "llm-calls.jsonl", R"({"event":"cycle_start","ts":"2026-01-01T00:00:00Z"})"
                                                  "\n");
  write_text(logs() / "done" / "stages/06-embeddings/phase_1_marker.json", "{}");

  HeadlessClient c(home.path());
  c.call("get_output");  // answered only once the start-up repair is done
  auto status = wait_child(orphan->pid);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);

  const std::string paused_text =
      "paused because the app was closed while this run was active \u2014 resume to continue";
  EXPECT_EQ(read_text(logs() / "live" / "paused.flag"), paused_text + "\n");
  Json live = *parse_json(read_text(logs() / "live" / "run.json"));
  EXPECT_EQ(live["status"], "paused");
  EXPECT_EQ(live["error"], paused_text);
  EXPECT_TRUE(live["updated_at"].is_string());
  EXPECT_TRUE(wait_file(logs() / "live" / "run-diagnostic.json"));

  Json dead = *parse_json(read_text(logs() / "dead" / "run.json"));
  EXPECT_EQ(dead["status"], "failed");
  EXPECT_EQ(dead["error"], "app restarted while run was active");
  auto ev = events_of(logs() / "dead");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["event"], "cycle_error");
  EXPECT_EQ(ev[0]["message"], "app restarted while run was active");

  EXPECT_EQ(parse_json(read_text(logs() / "done" / "run.json"))->at("status"), "running");  // left alone

  EXPECT_FALSE(try_wait_child(bystander->pid));  // not signalled
  EXPECT_EQ(parse_json(read_text(logs() / "reused" / "run.json"))->at("status"), "failed");
  kill(bystander->pid, SIGKILL);
  wait_child(bystander->pid);
  EXPECT_FALSE(try_wait_child(foreign->pid));  // another run's engine: not signalled
  EXPECT_EQ(parse_json(read_text(logs() / "borrowed" / "run.json"))->at("status"), "failed");
  kill(foreign->pid, SIGKILL);
  wait_child(foreign->pid);
  wait_status(c, "live", "paused");
  wait_status(c, "dead", "failed");
  EXPECT_EQ(c.close_and_wait(), 0);
}

TEST_F(RunsEngineTest, ExitPausesRunsInFlight) {
  std::string id;
  int64_t pid = -1;
  {
    HeadlessClient c(home.path(), {{"QUILLMERE_STANDIN_HANG", "1"}});
    id = start(c);
    pid = wait_engine(c, id);
    EXPECT_EQ(c.close_and_wait(), 0);
  }
  EXPECT_TRUE(wait_gone(pid));
  EXPECT_EQ(read_text(logs() / id / "paused.flag"),
            "paused because the app was closed mid-run \u2014 resume to continue\n");
  EXPECT_NE(app_log().find("cleanup_active_runs_on_exit: SIGKILL pid=" + std::to_string(pid)), std::string::npos);
  // The next launch finds it paused, not running: nothing to repair.
  HeadlessClient again(home.path());
  EXPECT_EQ(wait_status(again, id, "paused").value("status", ""), "paused");
  EXPECT_EQ(again.close_and_wait(), 0);
}

TEST_F(RunsEngineTest, StderrBurstWhileStdoutIsIdle) {
  HeadlessClient c(home.path(), {{"QUILLMERE_STANDIN_STDERR_BURST", "1048576"}});
  std::string id = start(c);
  EXPECT_TRUE(c.wait_event("runs-changed", 60s, [&](const Json& p) { return p == id; }));
  EXPECT_EQ(c.close_and_wait(), 0);
}

// An output line is one event; one longer than 1 MiB is dropped whole (never held or passed on),
// with one warning, and the run goes on.
TEST_F(RunsEngineTest, OverlongOutputLineIsDroppedWithOneWarning) {
  HeadlessClient c(home.path(), {{"QUILLMERE_STANDIN_LONG_LINE_BYTES", std::to_string(3 * 1024 * 1024)}});
  std::string id = start(c);
  EXPECT_TRUE(c.wait_event("runs-changed", 60s, [&](const Json& p) { return p == id; }));
  bool started = false;
  for (const auto& [name, payload] : c.events()) {
    if (name != "pipeline-progress" || !payload.is_string()) continue;
    const std::string& line = payload.get_ref<const std::string&>();
    EXPECT_LT(line.size(), 1024u * 1024u);
    EXPECT_EQ(line.find("\"padding\""), std::string::npos);
    if (line.find("\"run_started\"") != std::string::npos) started = true;
  }
  EXPECT_TRUE(started);
  const std::string warning = "spawn_pipeline: run=" + id + " dropped an engine output line longer than 1048576 bytes";
  const std::string log = app_log();
  size_t at = log.find(warning);
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(log.find(warning, at + 1), std::string::npos);
  EXPECT_EQ(c.close_and_wait(), 0);
}

TEST_F(RunsEngineTest, EngineCommandLineEnvironmentAndOutputLines) {
  // An engine that records what it was handed and prints lines of every kind, then exits 0.
  auto res = fake_resources(R"PY(
import json, os, sys
names = ["QUILLMERE_RUN_NAME", "QUILLMERE_STATE_ROOT", "QUILLMERE_LOGS_ROOT", "QUILLMERE_VAULT_ROOT", "QUILLMERE_APP_VERSION",
         "QUILLMERE_SESSION", "QUILLMERE_EVAL_ID", "QUILLMERE_SWEEP_ID", "QUILLMERE_AGENT",
         "QUILLMERE_DEV_TRACING", "QUILLMERE_DEV_WIRE_CAPTURE", "TINFOIL_API_KEY"]
seen = {"argv": sys.argv[1:], "cwd": os.getcwd(), "session_dir": "QUILLMERE_SESSION_DIR" in os.environ,
        "env": {n: os.environ.get(n) for n in names}}
with open(os.path.join(os.environ["HOME"], "engine-seen.json"), "w") as f:
    json.dump(seen, f)
for line in ["[LAUNCH_TRACE] hello", "[1, 2]", "7", "not json", '  {"event":"x"}  ', '{"event":"y"}']:
    print(line, flush=True)
)PY");
  write_text(home.state_root() / "config.json", R"({"dev_tracing":true,"dev_wire_capture":"yes"})");
  HeadlessClient c(home.path(), {{"QUILLMERE_RESOURCES_DIR", res.string()},
                                 {"QUILLMERE_SESSION", "s"},
                                 {"QUILLMERE_EVAL_ID", "e"},
                                 {"QUILLMERE_DEV_WIRE_CAPTURE", "1"},
                                 {"QUILLMERE_BUILTIN_TINFOIL_KEY", "  tfk_builtin  "}});
  Json paths = Json::array({"/in/a.txt", "/in/b c.md"});
  auto r = c.call("run_pipeline", {{"paths", paths}, {"mode", "tee"}});
  ASSERT_TRUE(r.ok) << r.error;
  const std::string id = r.value;
  ASSERT_TRUE(c.wait_event("runs-changed", 30s, [&](const Json& p) { return p == id; }));

  Json seen = *parse_json(read_text(home.path() / "engine-seen.json"));
  EXPECT_EQ(seen["argv"], Json({"--mode", "tee", "--paths", "/in/a.txt", "/in/b c.md"}));
  EXPECT_EQ(seen["cwd"], (res / "python").string());
  EXPECT_EQ(seen["session_dir"], true);
  EXPECT_EQ(to_compact(seen["env"]),
            to_compact(Json{{"QUILLMERE_RUN_NAME", id},
                            {"QUILLMERE_STATE_ROOT", home.state_root().string()},
                            {"QUILLMERE_LOGS_ROOT", logs().string()},
                            {"QUILLMERE_VAULT_ROOT", vault().string()},
                            {"QUILLMERE_APP_VERSION", QUILLMERE_VERSION},  // the build's own version
                            {"QUILLMERE_SESSION", nullptr},
                            {"QUILLMERE_EVAL_ID", nullptr},
                            {"QUILLMERE_SWEEP_ID", nullptr},
                            {"QUILLMERE_AGENT", "app"},
                            {"QUILLMERE_DEV_TRACING", "1"},
                            {"QUILLMERE_DEV_WIRE_CAPTURE", nullptr},
                            {"TINFOIL_API_KEY", "tfk_builtin"}}));

  std::vector<Json> progress;
  for (const auto& [name, payload] : c.events())
    if (name == "pipeline-progress") progress.push_back(payload);
  EXPECT_EQ(progress, (std::vector<Json>{"  {\"event\":\"x\"}  ", "{\"event\":\"y\"}"}));
  EXPECT_TRUE(wait_log("] [LAUNCH_TRACE] hello"));
  EXPECT_TRUE(wait_log("spawn_pipeline: pid="));
  EXPECT_EQ(c.close_and_wait(), 0);
}

// Notes from an old archive: Latin-1 file names in a UTF-8 folder and in a folder named in
// Latin-1, added as folders, run to the end beside a UTF-8 name, written as notes and exported.
TEST_F(RunsEngineTest, ANotesFolderFromAnOldArchiveIsAddedRunAndExported) {
  const std::string text = "Met Ada at the cafe on 2026-01-02. Felt happy about the garden project.\n";
  const auto utf8 = home.path() / "Notizen-\xc3\xa4";
  const auto latin1 = home.path() / "Archiv-\xe4";
  write_text(utf8 / "alt-\xe4.md", text);
  write_text(utf8 / "neu.md", text);
  write_text(latin1 / "donnerstag \xe4.md", text);
  write_text(latin1 / "m\xe4rz" / "tag \xfc.txt", text);
  HeadlessClient c(home.path());
  auto added = c.call("expand_paths", {{"paths", Json::array({utf8.string(), latin1.string()})}});
  ASSERT_TRUE(added.ok) << added.error;
  EXPECT_EQ(added.value,
            Json::array({(utf8 / "alt-\xe4.md").string(), (utf8 / "neu.md").string(),
                         (latin1 / "donnerstag \xe4.md").string(), (latin1 / "m\xe4rz" / "tag \xfc.txt").string()}));
  auto started = c.call("run_pipeline", {{"paths", added.value}, {"mode", "local"}});
  ASSERT_TRUE(started.ok) << started.error;
  const std::string id = started.value.get<std::string>();
  EXPECT_EQ(wait_row(c, id, [](const Json& r) { return r.value("status", "") != "running"; })["status"], "completed");

  auto docs = c.call("read_run_preprocessed_inputs", {{"runId", id}});
  ASSERT_TRUE(docs.ok) << docs.error;
  std::vector<std::string> ids;
  for (const auto& item : docs.value.items()) ids.push_back(item.key());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"alt-\xe4", "donnerstag \xe4", "neu", "tag \xfc"}));
  auto facts = c.call("read_run_facts_all", {{"runId", id}});
  ASSERT_TRUE(facts.ok) << facts.error;
  std::set<std::string> cited;
  for (const auto& [topic, list] : facts.value.items())
    for (const auto& fact : list)
      for (const auto& span : fact.value("evidence", Json::array())) cited.insert(span.value("file_path", ""));
  EXPECT_EQ(cited, (std::set<std::string>(ids.begin(), ids.end())));

  // The notes as the page renders them: each input's under its name's bytes, its heading text.
  Json notes{{"index.md", "# Run summary\n"}};
  for (const auto& doc : ids) notes["0-inputs/" + doc + ".md"] = "# " + utf8_lossy(doc) + "\n\n" + text;
  auto wrote = c.call("write_run_vault", {{"runId", id}, {"files", notes}});
  ASSERT_TRUE(wrote.ok) << wrote.error;
  const auto exports = home.path() / "Exports-\xe4";
  std::filesystem::create_directories(exports);
  auto exported =
      c.call("export_run", {{"runId", id}, {"dest", exports.string()}, {"label", "Archiv"}, {"overwrite", false}});
  ASSERT_TRUE(exported.ok) << exported.error;
  for (const auto& doc : ids)
    EXPECT_EQ(read_text(exports / "Archiv" / "0-inputs" / (doc + ".md")), "# " + utf8_lossy(doc) + "\n\n" + text);
  EXPECT_EQ(c.close_and_wait(), 0);
}

TEST_F(RunsEngineTest, AStartThatEndsInATracebackSaysItsException) {
  auto res = fake_resources(R"PY(
import sys
if "--emit-run-diagnostic" in sys.argv:
    sys.exit(0)
name = b"donnerstag \xe4".decode("ascii")
)PY");
  HeadlessClient c(home.path(), {{"QUILLMERE_RESOURCES_DIR", res.string()}});
  auto r = c.call("run_pipeline", {{"paths", inputs()}, {"mode", "local"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error,
            "the engine ended before it created the run (exit Some(1)): UnicodeDecodeError: 'ascii' codec can't decode "
            "byte 0xe4 in position 11: ordinal not in range(128)");
  EXPECT_EQ(c.close_and_wait(), 0);
}

TEST_F(RunsEngineTest, OverlongErrorLineIsKeptCutAtACharacter) {
  // A crash whose error output holds one very long line of two-byte characters: the run's error
  // keeps the start of that line, cut between characters, and the line after it.
  auto res = fake_resources(R"PY(
import json, os, sys
if "--emit-run-diagnostic" in sys.argv:
    sys.exit(0)
run = os.environ["QUILLMERE_RUN_NAME"]
d = os.path.join(os.environ["QUILLMERE_LOGS_ROOT"], run)
os.makedirs(d, exist_ok=True)
with open(os.path.join(d, "run.json"), "w") as f:
    json.dump({"agent": "app", "mode": "local", "inputs": []}, f)
with open(os.path.join(d, "llm-calls.jsonl"), "a") as f:
    f.write(json.dumps({"event": "cycle_start", "ts": "2026-01-01T00:00:00Z", "pid": os.getpid()}) + "\n")
sys.stderr.write("x" + "\u00e9" * 5000 + "\nafter\n")
sys.stderr.flush()
sys.exit(1)
)PY");
  HeadlessClient c(home.path(), {{"QUILLMERE_RESOURCES_DIR", res.string()}});
  std::string id = start(c);
  Json row = wait_status(c, id, "failed");
  std::string kept = "x";
  for (int i = 0; i < 4095; ++i) kept += "\xc3\xa9";
  EXPECT_EQ(row.value("error", ""), "subprocess exit Some(1): " + kept + "\nafter");
  EXPECT_EQ(c.close_and_wait(), 0);
}

TEST_F(RunsEngineTest, StagingCommandsAndSkipCall) {
  HeadlessClient c(home.path());
  Json paths = inputs(2);
  EXPECT_EQ(c.call("expand_paths", {{"paths", Json::array({(home.path() / "in").string()})}}).value, paths);
  Json rows = c.call("stat_paths", {{"paths", Json::array({paths[0], paths[0]})}}).value;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], rows[1]);
  EXPECT_EQ(c.call("stat_paths", {{"paths", Json::array()}}).value, Json::array());
  EXPECT_FALSE(c.call("stat_paths", {{"paths", "x"}}).ok);
  EXPECT_EQ(c.call("estimate_work", {{"paths", paths}}).value["file_count"], 2);
  write_text(logs() / "r" / "run.json", R"({"agent":"app"})");
  EXPECT_TRUE(c.call("skip_call", {{"runId", "r"}, {"callId", "extract-1"}}).value.is_null());
  EXPECT_TRUE(std::filesystem::exists(logs() / "r" / "skipped_calls" / "extract-1"));
  EXPECT_EQ(c.call("skip_call", {{"runId", "r"}, {"callId", "../x"}}).error, R"(invalid call_id: "../x")");
  EXPECT_EQ(c.close_and_wait(), 0);
}

}  // namespace
}  // namespace qm
