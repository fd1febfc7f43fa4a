// Reads that fail part-way, as a descriptor limit, a worn disk or a stick pulled out make them fail:
// the headless driver runs under strace, which fails one kind of call on one path. A read that
// failed is never an answer: the command says it could not read, and a start leaves what it could
// not look at for a later one.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "platform/text_format.hpp"
#include "support/failing_calls.hpp"
#include "support/folder_snapshot.hpp"
#include "support/headless_client.hpp"
#include "support/left_runs.hpp"
#include "support/temp_home.hpp"
#include "support/waiting.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::failing;
using testing::HeadlessClient;
using testing::read_text;
using testing::write_text;

// One way a read fails: the calls made to fail, the failure, on which paths, and from which call of
// theirs on (every one when empty).
struct FailedRead {
  const char* name;
  std::vector<fs::path> paths;
  std::string calls;
  std::string error;
  std::string when = "";
};

// The ways the read of one file fails: its open, the look at it, the read of its content.
std::vector<FailedRead> file_read_failures(const fs::path& file) {
  return {{"the open of the file", {file}, "openat", "EMFILE"},
          {"the look at it", {file}, "fstat,newfstatat,statx", "EIO"},
          {"the read of its content", {file}, "read,pread64,readv,preadv", "EIO"}};
}

class FailedReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(testing::kStrace, X_OK) != 0) GTEST_SKIP() << "strace is missing (scripts/deps installs it)";
  }

  fs::path state() const { return home.state_root(); }

  // A start (its repairs done once it answers) with the read failing as k says; nothing failing
  // without k.
  void start(const FailedRead* k = nullptr) {
    HeadlessClient c(home.path(), {}, k ? failing(k->paths, k->calls, k->error, k->when) : std::vector<std::string>{});
    c.call("get_output");
    EXPECT_EQ(c.close_and_wait(), 0);
  }

  static std::string status_of(HeadlessClient& c, const std::string& id) {
    for (const auto& row : c.call("list_runs").value)
      if (row.value("run_id", "") == id) return row.value("status", "");
    return "";
  }

  testing::TempHome home;
};

// At start the page loads the first conversation and saves what it got: an empty answer for a
// transcript that could not be read would be stored as the conversation, its turns gone.
TEST_F(FailedReadsTest, AConversationThatCannotBeReadIsAnErrorNotAnEmptyOne) {
  const std::string name = "2026-12-03T10-00-00Z-abcd";
  const fs::path chats = state() / "chats";
  const fs::path transcript = chats / name / "transcript.json";
  write_text(transcript, R"({"open": true, "turns": [{"id": 1, "role": "user", "text": "Where?", "ts": 1}]})");
  const std::string stored = read_text(transcript);
  auto cases = file_read_failures(transcript);
  cases.push_back({"the open of the conversations folder", {chats}, "openat", "EMFILE"});
  cases.push_back({"the listing of the conversations folder", {chats}, "getdents64", "EIO"});
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    HeadlessClient c(home.path(), {}, failing(k.paths, k.calls, k.error));
    auto r = c.call("chatbot_load_conversation", {{"id", name.substr(0, 20)}}, 60s);
    ASSERT_FALSE(r.ok) << "answered " << to_compact(r.value);
    EXPECT_NE(r.error.find(quoted(k.paths[0])), std::string::npos) << r.error;
    EXPECT_EQ(c.close_and_wait(), 0);
    EXPECT_EQ(read_text(transcript), stored);
  }
  HeadlessClient c(home.path());
  EXPECT_EQ(c.call("chatbot_load_conversation", {{"id", name.substr(0, 20)}}).value["turns"].size(), 1u);
  EXPECT_EQ(c.close_and_wait(), 0);
}

// A new conversation whose folder cannot be synced once it is in place (the open of the folder, or
// its sync, fails) is not left behind an error: a retry would make a second one.
TEST_F(FailedReadsTest, ANewConversationThatCannotBeMadeDurableIsNotLeftBehindItsError) {
  const fs::path chats = state() / "chats";
  write_text(chats / "2026-12-03T10-00-00Z-abcd" / "transcript.json", R"({"open": true, "turns": []})");
  const auto before = testing::snapshot_folder(chats);
  const FailedRead cases[] = {
      {"the sync", {chats}, "fsync,fdatasync", "EIO"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    HeadlessClient c(home.path(), {}, failing(k.paths, k.calls, k.error));
    auto r = c.call("chatbot_new_conversation", Json::object(), 60s);
    ASSERT_FALSE(r.ok) << "answered " << to_compact(r.value);
    EXPECT_EQ(c.close_and_wait(), 0);
    EXPECT_EQ(testing::snapshot_folder(chats), before);
  }
}

// A listing's row shows its transcript's short id and last activity: a transcript that cannot be
// read fails the listing (and a new conversation, whose answer is a row of it), never a row without
// them; a transcript that is no JSON value keeps failing its own row only.
TEST_F(FailedReadsTest, AConversationListingThatCannotReadATranscriptIsAnError) {
  const fs::path chats = state() / "chats";
  const std::string shown = "2026-12-03T10-00-00Z-abcd", broken = "2026-12-04T10-00-00Z-efgh";
  const fs::path transcript = chats / shown / "transcript.json";
  write_text(transcript, R"({"open": true, "short_id": "abcd", "turns": [{"id": 1, "role": "user", "ts": 1}]})");
  write_text(chats / broken / "transcript.json", "{\"turns\": [");
  const auto before = testing::snapshot_folder(chats);
  for (const auto& k : file_read_failures(transcript)) {
    SCOPED_TRACE(k.name);
    HeadlessClient c(home.path(), {}, failing(k.paths, k.calls, k.error));
    for (const char* cmd : {"chatbot_list_conversations", "chatbot_new_conversation"}) {
      auto r = c.call(cmd, Json::object(), 60s);
      ASSERT_FALSE(r.ok) << cmd << " answered " << to_compact(r.value);
      EXPECT_NE(r.error.find(quoted(transcript)), std::string::npos) << r.error;
    }
    EXPECT_EQ(c.close_and_wait(), 0);
    EXPECT_EQ(testing::snapshot_folder(chats), before);
  }
  HeadlessClient c(home.path());
  auto rows = c.call("chatbot_list_conversations").value;
  ASSERT_EQ(rows.size(), 2u) << to_compact(rows);
  for (const auto& row : rows) EXPECT_EQ(row["short_id"], row["name"] == shown ? "abcd" : "") << to_compact(row);
  EXPECT_EQ(c.close_and_wait(), 0);
}

// A new conversation restarts a running sidecar. A restart that cannot start one (too many open
// files for the look at the conversations folder that names the conversation's folder) is the
// command's error, never a conversation ready with a sidecar that serves no conversation; and the
// conversation is taken back, so that a retry makes one, and the next turn's sidecar serves the
// conversation the page still shows.
TEST_F(FailedReadsTest, ANewConversationWhoseSidecarCannotStartIsTakenBackWithTheError) {
  const fs::path chats = state() / "chats";
  const std::string shown = "2026-12-03T10-00-00Z-abcd";
  write_text(chats / shown / "transcript.json", R"({"open": true, "turns": []})");
  const auto before = testing::snapshot_folder(chats);
  // A run with a store, which the sidecar is bound to (and says so once started).
  write_text(state() / "logs" / "2026-12-01T09-00-00Z-k7mq" / "stages" / "06-embeddings" / "vectors.db", "store");
  const fs::path env_file = home.path() / "sidecar-env.json";
  auto bound = [](const Json& p) { return p.is_object() && p.value("event", "") == "chatbot_bound"; };
  // The calls are counted on the commands' thread alone (no worker lanes): the first start's look
  // at the conversations folder and the four of the conversation's making come before the restart's.
  const FailedRead cases[] = {
      {"the restart's look at the conversations folder", {chats}, "openat", "EMFILE", "6"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    HeadlessClient c(home.path(),
                     {{"QUILLMERE_HEADLESS_LANES", "0"}, {"QUILLMERE_STANDIN_CHAT_ENV_FILE", env_file.string()}},
                     failing(k.paths, k.calls, k.error, k.when));
    ASSERT_TRUE(c.call("chatbot_set_active_conversation", {{"id", shown.substr(0, 20)}}).ok);
    ASSERT_TRUE(c.call("chatbot_select_run", Json::object()).ok);
    ASSERT_TRUE(c.wait_event("chatbot-event", 60s, bound));
    fs::remove(env_file);

    auto r = c.call("chatbot_new_conversation", Json::object(), 60s);
    ASSERT_FALSE(r.ok) << "answered " << to_compact(r.value);
    EXPECT_TRUE(r.error.starts_with("failed to start sidecar: ")) << r.error;
    EXPECT_NE(r.error.find(os_error_text(EMFILE)), std::string::npos) << r.error;
    EXPECT_EQ(testing::snapshot_folder(chats), before);

    ASSERT_TRUE(c.call("chatbot", {{"query", "hi"}, {"history", Json::array()}}, 60s).ok);
    ASSERT_TRUE(c.wait_event("chatbot-event", 60s, bound));
    auto env = parse_json(read_text(env_file));
    ASSERT_TRUE(env);
    EXPECT_EQ(env->value("QUILLMERE_CHATBOT_CONVO_DIR", ""), (chats / shown).string());
    EXPECT_EQ(c.close_and_wait(), 0);
  }
}

// The chat is bound to the newest run with a store unless the user chose one. A look at the runs
// that fails part-way (the runs folder, a run folder, its store, the state that dates a run whose
// folder name holds no time) fails the run list and the sidecar's start with the path it could not
// read: a list without that run would bind the sidecar to another one, or to none, as the default.
TEST_F(FailedReadsTest, ARunListThatCannotLookAtARunIsAnErrorNotAnotherDefault) {
  const fs::path logs = state() / "logs";
  const std::string older = "2026-12-01T09-00-00Z-k7mq", newest = "imported-notes";
  auto store_of = [&](const std::string& run) { return logs / run / "stages" / "06-embeddings" / "vectors.db"; };
  write_text(store_of(older), "store");
  write_text(store_of(newest), "store");
  write_text(logs / newest / "run.json", R"({"status": "completed", "created_at": "2026-12-02T09:00:00Z"})");
  const fs::path env_file = home.path() / "sidecar-env.json";
  auto cases = file_read_failures(logs / newest / "run.json");
  cases.push_back({"the open of the runs folder", {logs}, "openat", "EMFILE"});
  cases.push_back({"the listing of the runs folder", {logs}, "getdents64", "EIO"});
  cases.push_back({"the look at the run folder", {logs / newest}, "stat,newfstatat,statx", "EIO"});
  cases.push_back({"the look at the run's store", {store_of(newest)}, "stat,newfstatat,statx", "EIO"});
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove(env_file);
    HeadlessClient c(home.path(), {{"QUILLMERE_STANDIN_CHAT_ENV_FILE", env_file.string()}},
                     failing(k.paths, k.calls, k.error));
    auto listed = c.call("chatbot_list_runs", Json::object(), 60s);
    EXPECT_FALSE(listed.ok) << "answered " << to_compact(listed.value);
    EXPECT_NE(listed.error.find(quoted(k.paths[0])), std::string::npos) << listed.error;
    auto started = c.call("chatbot_select_run", Json::object(), 60s);
    EXPECT_FALSE(started.ok) << "a sidecar was started";
    EXPECT_TRUE(started.error.starts_with("failed to start sidecar: ")) << started.error;
    EXPECT_NE(started.error.find(quoted(k.paths[0])), std::string::npos) << started.error;
    EXPECT_EQ(c.close_and_wait(), 0);
    EXPECT_FALSE(fs::exists(env_file));
  }
  HeadlessClient c(home.path(), {{"QUILLMERE_STANDIN_CHAT_ENV_FILE", env_file.string()}});
  auto rows = c.call("chatbot_list_runs").value;
  ASSERT_EQ(rows.size(), 2u) << to_compact(rows);
  EXPECT_EQ(rows[0].value("run_id", ""), newest);
  EXPECT_EQ(rows[0].value("bound", false), true);
  ASSERT_TRUE(c.call("chatbot_select_run", Json::object()).ok);
  ASSERT_TRUE(c.wait_event("chatbot-event", 60s,
                           [](const Json& p) { return p.is_object() && p.value("event", "") == "chatbot_bound"; }));
  auto env = parse_json(read_text(env_file));
  ASSERT_TRUE(env);
  EXPECT_EQ(env->value("QUILLMERE_CHATBOT_RUN_ID", ""), newest);
  EXPECT_EQ(env->value("QUILLMERE_CHATBOT_BIND_SOURCE", ""), "default");
  EXPECT_EQ(c.close_and_wait(), 0);
}

// The page deletes "the model" without naming it: with the settings unreadable, the default model
// is not the one meant (the configured one is another), and nothing is deleted.
TEST_F(FailedReadsTest, ModelCommandsThatCannotReadTheSettingsFailAndDeleteNothing) {
  const fs::path config = state() / "config.json";
  write_text(config, R"({"local_mlx_model": "mlx-community/Other-3B-4bit"})");
  for (const char* id : {"mlx-community/Qwen3.5-9B-4bit", "mlx-community/Other-3B-4bit"})
    for (const char* file : {"config.json", "tokenizer.json", "model.safetensors"})
      write_text(state() / "models" / id / file, file);
  const auto models = testing::snapshot_folder(state() / "models");
  const FailedRead cases[] = {
      {"the open of the settings", {config}, "openat", "EMFILE"},
      {"the read of their content", {config}, "read,pread64,readv,preadv", "EIO"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    HeadlessClient c(home.path(), {}, failing(k.paths, k.calls, k.error));
    const std::string why =
        "your settings in " + quoted(config) + " could not be read: " + os_error_text(k.error == "EIO" ? EIO : EMFILE);
    for (const char* cmd : {"delete_mlx_model", "local_model_status"}) {
      auto r = c.call(cmd, Json::object(), 60s);
      ASSERT_FALSE(r.ok) << cmd << " answered " << to_compact(r.value);
      EXPECT_EQ(r.error, why) << cmd;
    }
    EXPECT_EQ(c.close_and_wait(), 0);
    EXPECT_EQ(testing::snapshot_folder(state() / "models"), models);
  }
}

// An engine an earlier launch left running: a start whose look at it fails (its command line cannot
// be opened or looked at) neither takes it for gone (the run marked failed while it runs on) nor
// stops it; the next start that can look stops it and pauses the run.
TEST_F(FailedReadsTest, AStartThatCannotLookAtALiveEngineLeavesItsRunForALaterLook) {
  const std::string id = "2026-12-02T09-00-00Z-p4ws";
  const fs::path dir = state() / "logs" / id;
  auto engine = testing::spawn_orphan_engine(id);
  ASSERT_TRUE(engine.ok());
  const fs::path cmdline = "/proc/" + std::to_string(engine->pid) + "/cmdline";
  ASSERT_TRUE(testing::wait_until([&] { return read_text(cmdline).find("engine.runner") != std::string::npos; }));
  testing::write_running_run(dir, engine->pid);
  const auto before = testing::snapshot_folder(dir);
  const FailedRead cases[] = {
      {"too many open files", {cmdline}, "openat", "EMFILE"},
      {"the open refused", {cmdline}, "openat", "EACCES"},
      {"the look at the open file", {cmdline}, "fstat,newfstatat,statx", "EIO"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    start(&k);
    EXPECT_EQ(testing::snapshot_folder(dir), before);
    EXPECT_EQ(kill(engine->pid, 0), 0) << "the engine was stopped";
  }
  HeadlessClient c(home.path());
  EXPECT_EQ(status_of(c, id), "paused");
  EXPECT_EQ(c.close_and_wait(), 0);
  EXPECT_TRUE(wait_child(engine->pid));
  EXPECT_TRUE(fs::exists(dir / "paused.flag"));
}

// A run delete cut short leaves the run's log folder in the state's trash and perhaps its notes in
// the vault; a start that cannot list the trash must not empty it, or the notes would stay for
// good, listed nowhere.
TEST_F(FailedReadsTest, AStartThatCannotListTheTrashLeavesAnInterruptedDeleteForTheNext) {
  const std::string id = "2026-12-01T09-00-00Z-k7mq";
  const fs::path trash = state() / ".deleting";
  const fs::path notes = home.path() / "Documents" / "Quillmere" / id;
  write_text(trash / ("run-" + id) / "run.json", R"({"agent":"app","status":"completed"})");
  write_text(notes / "index.md", "# Run\n");
  const auto trash_before = testing::snapshot_folder(trash);
  const auto notes_before = testing::snapshot_folder(notes);
  const FailedRead cases[] = {
      // Once: the removal that would follow the listing would succeed.
      {"the open of the trash", {trash}, "openat", "EMFILE", "1"},
      {"the look at the open trash", {trash}, "fstat,newfstatat,statx", "EIO", "1"},
      {"its listing", {trash}, "getdents64", "EIO", "1"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    start(&k);
    EXPECT_EQ(testing::snapshot_folder(trash), trash_before);
    EXPECT_EQ(testing::snapshot_folder(notes), notes_before);
  }
  start();
  EXPECT_FALSE(fs::exists(notes));
  EXPECT_FALSE(fs::exists(trash));
}

// The vault root's README counts the run folders found there and links each one's insights: a
// folder, or its insights note, that cannot be looked at would leave a run out or unlinked, so the
// summary stays as it was (the notes are written all the same: the summary's failure is logged);
// and a summary whose own write fails leaves no temporary in the user's vault.
TEST_F(FailedReadsTest, AVaultSummaryThatCannotLookAtARunIsLeftAsItWas) {
  const fs::path vault = home.path() / "Documents" / "Quillmere";
  const std::string older = "2026-12-01T09-00-00Z-k7mq", newer = "2026-12-02T09-00-00Z-p4ws";
  write_text(vault / older / "4-insights.md", "older insights\n");
  const Json files = {{"index.md", "# Run\n"}};
  {
    HeadlessClient c(home.path());
    ASSERT_TRUE(c.call("write_run_vault", {{"runId", newer}, {"files", files}}).ok);
    EXPECT_EQ(c.close_and_wait(), 0);
  }
  const std::string summary = read_text(vault / "README.md");
  ASSERT_NE(summary.find("Total runs: 2\n"), std::string::npos) << summary;
  ASSERT_NE(summary.find("[[" + older + "/4-insights|"), std::string::npos) << summary;
  const fs::path temporary = vault / ".README.md.quillmere-tmp";
  const FailedRead cases[] = {
      {"the look at a run folder", {vault / older}, "stat,newfstatat,statx", "EIO"},
      {"the look at its insights note", {vault / older / "4-insights.md"}, "stat,newfstatat,statx", "EIO"},
      {"the write of the summary", {temporary}, "write,pwrite64,writev", "EIO"},
      {"the sync of the summary", {temporary}, "fsync,fdatasync", "EIO"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    write_text(vault / "README.md", summary);
    HeadlessClient c(home.path(), {}, failing(k.paths, k.calls, k.error));
    auto r = c.call("write_run_vault", {{"runId", newer}, {"files", files}}, 60s);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(c.close_and_wait(), 0);
    EXPECT_EQ(read_text(vault / "README.md"), summary);
    EXPECT_FALSE(fs::exists(temporary));
  }
}

// A run whose engine wrote every stage: what the readers of its results read.
struct StageFiles {
  fs::path run, documents, facts, fact_file, entities_folder, entity_file, entity_marker, patterns, pattern_file,
      insight_marker, action_marker;
};

StageFiles write_stage_files(const fs::path& run) {
  const fs::path stages = run / "stages";
  StageFiles f{run,
               stages / "00-ingestion" / "documents",
               stages / "01-extraction" / "facts",
               stages / "01-extraction" / "facts" / "housing.jsonl",
               stages / "02-entities" / "entities",
               stages / "02-entities" / "entities" / "ana.jsonl",
               stages / "02-entities" / "phase_3_marker.json",
               stages / "03-patterns" / "patterns",
               stages / "03-patterns" / "patterns" / "housing.json",
               stages / "04-insights" / "phase_1_marker.json",
               stages / "05-actions" / "phase_1_marker.json"};
  write_text(run / "run.json", R"({"agent": "app", "status": "completed"})");
  write_text(f.documents / "letters.md", "Dear Ana, the house is sold.\n");
  const std::string fact =
      R"({"type": "event", "summary": "The house is sold", "evidence": [{"file_path": "letters", "file_length": 5}]})";
  write_text(f.fact_file, fact + "\n");
  write_text(f.facts / "health.jsonl", fact + "\n");
  write_text(f.entity_file, R"({"canonical_name": "Ana", "evidence_fact_refs": [["housing", 0]]})"
                            "\n");
  write_text(f.entity_marker, R"({"entities": [{"canonical_id": "ana", "canonical_name": "Ana"}]})");
  write_text(f.pattern_file, R"([{"name": "Moving on", "source_facts": [[0, 1]]}])");
  write_text(f.insight_marker, R"({"cross_domain": [{"name": "Change"}], "critical": []})");
  write_text(f.action_marker, R"({"actions": [{"recommendation": "Rest"}]})");
  return f;
}

// The readers of a run's results serve the result views, the run tree, the call statistics, the export's
// counts and the notes the export writes. A file or folder of theirs that is there but cannot be read is
// never "nothing there": the reader answers an error naming it, not the run with that part left out.
TEST_F(FailedReadsTest, AReaderOfARunsResultsThatCannotReadItsFilesIsAnError) {
  const std::string id = "2026-12-01T09-00-00Z-k7mq";
  const StageFiles f = write_stage_files(state() / "logs" / id);
  struct Reader {
    const char* cmd;
    Json args;
    std::vector<fs::path> files;    // each made to fail at its open, its look and its read
    std::vector<fs::path> folders;  // each made to fail at its open and its listing
  };
  const Json run = {{"runId", id}};
  // Two runs with statistics: one has only the engine's own, the other a call log besides.
  const std::string engine_id = "2026-12-01T10-00-00Z-p2vd", logged_id = "2026-12-01T11-00-00Z-w8rc";
  const std::string engine_stats =
      R"({"totals": {"successful": 1}, "calls": [{"call_id": "a", "stage": "01-extraction"}]})";
  const fs::path engine_file = state() / "logs" / engine_id / "llm-stats.json";
  const fs::path call_log = state() / "logs" / logged_id / "llm-calls.jsonl";
  for (const auto& stats_run : {engine_id, logged_id}) {
    write_text(state() / "logs" / stats_run / "run.json", R"({"agent": "app", "status": "completed"})");
    write_text(state() / "logs" / stats_run / "llm-stats.json", engine_stats);
  }
  write_text(call_log,
             R"({"event":"begin","call_id":"a","stage":"01-extraction","started_at_iso":"2026-01-01T00:00:00Z"})"
             "\n"
             R"({"event":"end","call_id":"a","success":true,"duration_ms":5})"
             "\n");
  auto table_of = [](const std::string& of) {
    return Json{{"runId", of}, {"start", 0}, {"count", 50}, {"embeddingsOpen", false}};
  };
  const Reader readers[] = {
      {"read_run_facts", run, {f.fact_file}, {f.facts}},
      {"read_run_facts_all", run, {f.fact_file}, {f.facts}},
      {"read_run_facts_for_topic", {{"runId", id}, {"topic", "housing"}}, {f.fact_file}, {}},
      {"read_run_entities", run, {f.entity_marker}, {}},
      {"read_run_entity", {{"runId", id}, {"entityId", "ana"}}, {f.entity_file}, {}},
      {"read_run_patterns_all", run, {f.pattern_file}, {f.patterns}},
      {"read_run_patterns_for_topic", {{"runId", id}, {"topic", "housing"}}, {f.pattern_file}, {}},
      {"read_run_insights", run, {f.insight_marker}, {}},
      {"read_run_actions", run, {f.action_marker}, {}},
      {"read_run_preprocessed_inputs", run, {f.documents / "letters.md"}, {f.documents}},
      {"list_run_tree", run, {f.fact_file, f.entity_file, f.pattern_file, f.insight_marker}, {f.facts, f.documents}},
      {"read_run_llm_stats", {{"runId", engine_id}}, {engine_file}, {}},
      {"read_run_call_table", table_of(engine_id), {engine_file}, {}},
      {"read_run_call_detail", {{"runId", engine_id}, {"callId", "a"}}, {engine_file}, {}},
      {"read_run_llm_stats", {{"runId", logged_id}}, {call_log}, {}},
      {"read_run_call_table", table_of(logged_id), {call_log}, {}},
      {"read_run_call_detail", {{"runId", logged_id}, {"callId", "a"}}, {call_log}, {}},
  };
  for (const auto& reader : readers) {
    SCOPED_TRACE(reader.cmd);
    HeadlessClient clean(home.path());
    auto whole = clean.call(reader.cmd, reader.args, 60s);
    ASSERT_TRUE(whole.ok) << whole.error;
    ASSERT_FALSE(whole.value.is_null());
    EXPECT_EQ(clean.close_and_wait(), 0);
    std::vector<FailedRead> cases;
    for (const auto& file : reader.files)
      for (auto& k : file_read_failures(file))
        // The call log is opened through its run folder's handle, by its bare name, which the
        // tracer does not take for its path: its open cannot be made to fail here, its look and
        // read can.
        if (!(file == call_log && k.calls == "openat")) cases.push_back(std::move(k));
    for (const auto& folder : reader.folders) {
      cases.push_back({"the open of the folder", {folder}, "openat", "EMFILE"});
      cases.push_back({"the listing of the folder", {folder}, "getdents64", "EIO"});
    }
    for (const auto& k : cases) {
      SCOPED_TRACE(k.name + std::string(" of ") + k.paths[0].string());
      HeadlessClient c(home.path(), {}, failing(k.paths, k.calls, k.error));
      auto r = c.call(reader.cmd, reader.args, 60s);
      EXPECT_FALSE(r.ok) << "answered " << to_compact(r.value).substr(0, 300) << " where the whole answer is "
                         << to_compact(whole.value).substr(0, 300);
      EXPECT_NE(r.error.find(quoted(k.paths[0])), std::string::npos) << r.error;
      EXPECT_EQ(c.close_and_wait(), 0);
    }
  }
}

// A run whose own files cannot be read (its state sidecar, its "run.json", its engine statistics, or
// the run folder itself) is listed as one row that says it could not be read and why, never left
// out and never a failed list: the other runs are listed whole. The run list keeps what it read of a
// finished run, whose files never change again: once its files read again, a later listing of the
// same process lists the run whole. (strace counts the calls of each thread apart, so with "1" the
// first call of every thread that reads the file fails.)
TEST_F(FailedReadsTest, ARunWhoseFilesCannotBeReadIsARowSayingSoUntilTheyCanBe) {
  // One run with the app's state sidecar and the engine's statistics, one with its call logs.
  const std::string stated = "2026-12-01T09-00-00Z-k7mq", logged = "2026-12-02T09-00-00Z-p3xz",
                    other = "2026-12-03T09-00-00Z-c2nb";
  const fs::path logs = state() / "logs", a = logs / stated, b = logs / logged;
  write_text(a / "config.json", R"({"agent": "app", "created_at": "2026-12-01T09:00:00Z"})");
  write_text(a / "run.json", R"({"status": "completed", "mode": "local"})");
  write_text(a / "llm-stats.json", R"({"warnings": {"cap_hits": 2}})");
  write_text(b / "run.json",
             R"({"agent": "app", "status": "completed", "mode": "local", "created_at": "2026-12-02T09:00:00Z"})");
  write_text(b / "llm-calls.jsonl", R"({"event":"begin","call_id":"a","stage":"t"})"
                                    "\n"
                                    R"({"event":"end","call_id":"a","success":true})"
                                    "\n");
  write_text(b / "llm-payloads.jsonl", R"({"call_id":"a","full_response":"yes"})"
                                       "\n");
  write_text(logs / other / "run.json",
             R"({"agent": "app", "status": "completed", "created_at": "2026-12-03T09:00:00Z"})");
  auto row_of = [](const Json& rows, const std::string& run_id) {
    if (rows.is_array())
      for (const auto& row : rows)
        if (row.is_object() && row.value("run_id", "") == run_id) return row;
    return Json::object();
  };
  // The run's row is whole: its state, its "run.json" and its statistics are all in it.
  auto whole = [](const Json& row) {
    return !row.contains("unreadable") && row.value("status", "") == "completed" && row.value("mode", "") == "local" &&
           row.contains("warnings");
  };
  // The run's row says that it could not be read, naming the file, and shows nothing of the run
  // it could not read.
  auto marked = [](const Json& row, const std::string& run_id, const fs::path& named) {
    return row.value("run_id", "") == run_id && row.value("short_id", "") == run_id.substr(21) &&
           row.value("unreadable", "").find(named.string()) != std::string::npos && !row.contains("status") &&
           !row.contains("mode") && !row.contains("warnings");
  };
  struct Case {
    FailedRead failure;
    std::string run;
    fs::path named;  // the file the row's error names
  };
  std::vector<Case> cases;
  for (const fs::path& file : {a / "config.json", a / "run.json", a / "llm-stats.json"})
    for (auto& k : file_read_failures(file)) cases.push_back({k, stated, file});
  cases.push_back({{"the look at the state sidecar", {a}, "newfstatat", "EIO"}, stated, a / "config.json"});
  // The logs are opened inside the run folder's handle, which strace finds by the folder: an open
  // made to fail there fails the call log's, the first.
  cases.push_back({{"the open of the file", {b}, "openat", "EMFILE"}, logged, b / "llm-calls.jsonl"});
  for (const fs::path& file : {b / "llm-calls.jsonl", b / "llm-payloads.jsonl"})
    for (auto& k : file_read_failures(file))
      if (k.calls != "openat") cases.push_back({k, logged, file});
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.failure.name) + " of " + k.named.string());
    const FailedRead& f = k.failure;
    {
      HeadlessClient c(home.path(), {}, failing(f.paths, f.calls, f.error));
      auto r = c.call("list_runs", Json::object(), 60s);
      EXPECT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.value.size(), 3u) << to_compact(r.value);
      EXPECT_TRUE(marked(row_of(r.value, k.run), k.run, k.named)) << to_compact(r.value);
      const std::string& whole_one = k.run == stated ? logged : stated;
      EXPECT_TRUE(whole(row_of(r.value, whole_one))) << whole_one << ": " << to_compact(r.value);
      EXPECT_EQ(row_of(r.value, other).value("status", ""), "completed") << to_compact(r.value);
      EXPECT_EQ(c.close_and_wait(), 0);
    }
    HeadlessClient c(home.path(), {}, failing(f.paths, f.calls, f.error, "1"));
    bool listed = false;
    for (int i = 0; i < 64 && !listed; ++i) {
      auto r = c.call("list_runs", Json::object(), 60s);
      EXPECT_TRUE(r.ok) << "listing " << i << ": " << r.error;
      if (r.ok && r.value.size() != 3u) ADD_FAILURE() << "listing " << i << " answered " << to_compact(r.value);
      if (!r.ok || r.value.size() != 3u) break;
      const Json row = row_of(r.value, k.run);
      listed = whole(row);
      if (!listed) {
        EXPECT_TRUE(marked(row, k.run, k.named)) << "listing " << i << " answered " << to_compact(r.value);
      }
    }
    EXPECT_TRUE(listed);
    EXPECT_EQ(c.close_and_wait(), 0);
  }
}

// A run folder its owner cannot look into (its mode taken away) is listed as one row that says so,
// naming the folder's state sidecar it could not look at; once the mode is back, the same process
// lists the run whole.
TEST_F(FailedReadsTest, ARunFolderThatCannotBeLookedIntoIsARowSayingSo) {
  if (geteuid() != 0) GTEST_SKIP() << "a folder closed by its mode is read by root alike: needs a second uid";
  const std::string id = "2026-12-01T09-00-00Z-k7mq", other = "2026-12-02T09-00-00Z-p3xz";
  const fs::path logs = state() / "logs", run = logs / id;
  write_text(run / "run.json", R"({"agent": "app", "status": "completed", "created_at": "2026-12-01T09:00:00Z"})");
  write_text(logs / other / "run.json",
             R"({"agent": "app", "status": "completed", "created_at": "2026-12-02T09:00:00Z"})");
  constexpr uid_t kOwner = 4242;
  ASSERT_EQ(lchown(home.path().c_str(), kOwner, kOwner), 0);
  for (const auto& e : fs::recursive_directory_iterator(home.path()))
    ASSERT_EQ(lchown(e.path().c_str(), kOwner, kOwner), 0) << e;
  HeadlessClient c(home.path(), {}, {"/usr/bin/setpriv", "--reuid", "4242", "--regid", "4242", "--clear-groups"});
  ASSERT_TRUE(c.call("list_runs").ok);  // the finished rows are kept
  fs::permissions(run, fs::perms::none);
  auto r = c.call("list_runs", Json::object(), 60s);
  fs::permissions(run, fs::perms::owner_all);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.value.size(), 2u) << to_compact(r.value);
  EXPECT_EQ(r.value[0].value("run_id", ""), other);
  EXPECT_EQ(r.value[0].value("status", ""), "completed");
  EXPECT_EQ(r.value[1].value("run_id", ""), id);
  EXPECT_NE(r.value[1].value("unreadable", "").find(quoted(run / "config.json")), std::string::npos)
      << to_compact(r.value);
  EXPECT_FALSE(r.value[1].contains("status")) << to_compact(r.value);
  auto again = c.call("list_runs", Json::object(), 60s);
  ASSERT_TRUE(again.ok) << again.error;
  ASSERT_EQ(again.value.size(), 2u) << to_compact(again.value);
  EXPECT_EQ(again.value[1].value("run_id", ""), id);
  EXPECT_EQ(again.value[1].value("status", ""), "completed") << to_compact(again.value);
  EXPECT_FALSE(again.value[1].contains("unreadable"));
  EXPECT_EQ(c.close_and_wait(), 0);
}

// A cached answer the user removes is gone once the removal answers ok: a look at the entry that
// failed is an error (the page then shows the entry again), never "nothing to remove".
TEST_F(FailedReadsTest, RemovingACachedAnswerThatCannotBeLookedAtIsAnError) {
  const std::string key = std::string(64, 'a');
  const fs::path entry = state() / "cache" / "01-extraction" / (key + ".json");
  write_text(entry, R"({"response": "kept"})");
  HeadlessClient c(home.path(), {}, failing({entry}, "stat,newfstatat,statx", "EIO", "1"));
  auto r = c.call("bust_llm_cache_entry", {{"stage", "01-extraction"}, {"cacheKey", key}}, 60s);
  EXPECT_FALSE(r.ok) << "answered " << to_compact(r.value);
  EXPECT_NE(r.error.find(quoted(entry)), std::string::npos) << r.error;
  EXPECT_TRUE(fs::exists(entry));
  auto again = c.call("bust_llm_cache_entry", {{"stage", "01-extraction"}, {"cacheKey", key}}, 60s);
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.value, true);
  EXPECT_EQ(c.close_and_wait(), 0);
  EXPECT_FALSE(fs::exists(entry));
}

}  // namespace
}  // namespace qm
