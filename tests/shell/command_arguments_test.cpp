// Every string argument of every command, sent holding a lone "\udcfc" (the escape the page sends
// for a byte of a path that is not UTF-8): a path takes it as its byte, text as U+FFFD, and a
// name, key or word that must be exact refuses it. Nothing the page sent as text is ever stored or
// used as a byte that is not UTF-8.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "chat/conversations.hpp"
#include "platform/log.hpp"
#include "platform/text_format.hpp"
#include "shell/headless_host.hpp"
#include "shell/registry.hpp"
#include "storage/config.hpp"
#include "support/temp_home.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// The kind chooses the checks the main test makes. Exact expects the exact refusal. Path expects
// only that no byte refusal came. Text expects success, with U+FFFD and never the byte in files
// and logs.
enum class Kind { Path, Text, Exact };

// Used only to label each case in the trace.
const char* kind_name(Kind k) { return k == Kind::Path ? "path" : k == Kind::Text ? "text" : "exact"; }

struct Row {
  const char* command;
  // Goes into the expected refusal text, so it must be spelled as the command names the argument
  // in its error.
  const char* argument;
  Kind kind;
  // The arguments as the page sends them; "{conv}" is a conversation made for the case.
  const char* args;
};

// Run id of the folder every Bench writes into the vault. Rows that must reach a real run use it,
// while refused rows can use "r".
constexpr const char* kRun = "2026-12-12T10-00-00Z-abcd";

// Every string argument of every command. The arguments that are not strings, and the commands
// that take no string, are listed in kWithoutText.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      // runs and staging
      {"run_pipeline", "paths", Kind::Path, R"({"paths": ["a\udcfc.md"], "mode": "local"})"},
      {"run_pipeline", "mode", Kind::Exact, R"({"paths": [], "mode": "local\udcfc"})"},
      {"pause_run", "runId", Kind::Exact, R"({"runId": "r\udcfc"})"},
      {"resume_run", "runId", Kind::Exact, R"({"runId": "r\udcfc"})"},
      {"cancel_run", "runId", Kind::Exact, R"({"runId": "r\udcfc"})"},
      {"delete_run", "runId", Kind::Exact, R"({"runId": "r\udcfc"})"},
      {"skip_call", "runId", Kind::Exact, R"({"runId": "r\udcfc", "callId": "c"})"},
      {"skip_call", "callId", Kind::Exact, R"({"runId": "r", "callId": "c\udcfc"})"},
      {"expand_paths", "paths", Kind::Path, R"({"paths": ["/nowhere/a\udcfc"]})"},
      {"stat_paths", "paths", Kind::Path, R"({"paths": ["/nowhere/a\udcfc"]})"},
      {"estimate_work", "paths", Kind::Path, R"({"paths": ["/nowhere/a\udcfc"]})"},
      {"run_pipeline_step", "step", Kind::Exact, R"({"step": "s\udcfc", "inputs": [], "mode": "local"})"},
      {"run_pipeline_step", "inputs", Kind::Path, R"({"step": "s", "inputs": ["/a\udcfc"], "mode": "local"})"},
      {"run_pipeline_step", "mode", Kind::Exact, R"({"step": "s", "inputs": [], "mode": "local\udcfc"})"},
      // configuration and settings
      {"update_config", "patch", Kind::Text,
       R"({"patch": {"subject": "Ren\udcfc", "run_aliases": {"r": "Bericht \udcfc"}, "categories": ["a\udcfc"]}})"},
      {"update_config", "patch", Kind::Path, R"({"patch": {"export_dir": "/x\udcfc", "inputs": ["/y\udcfc"]}})"},
      {"set_config", "config", Kind::Text, R"({"config": {"subject": "Ren\udcfc", "t\udcfc": 1}})"},
      {"set_config", "config", Kind::Path,
       R"({"config": {"import_dir": "/x\udcfc", "obsidian_vault_path": "/v\udcfc"}})"},
      {"save_settings", "tinfoilKey", Kind::Exact, R"({"tinfoilKey": "tk-abc\udcfc"})"},
      {"record_dev_trace", "line", Kind::Text, R"({"line": "[LAUNCH_TRACE] tab_opened Caf\udcc3\udca9"})"},
      // results and the response cache
      {"read_run_facts", "runId", Kind::Exact, R"({"runId": "r\udcfc"})"},
      {"read_run_facts_all", "runId", Kind::Exact, R"({"runId": "r\udcfc"})"},
      {"read_run_facts_for_topic", "runId", Kind::Exact, R"({"runId": "r\udcfc", "topic": "t"})"},
      {"read_run_facts_for_topic", "topic", Kind::Exact, R"({"runId": "r", "topic": "t\udcfc"})"},
      {"read_run_entities", "runId", Kind::Exact, R"({"runId": "r\udcfc"})"},
      {"read_run_entity", "runId", Kind::Exact, R"({"runId": "r\udcfc", "entityId": "e"})"},
      {"read_run_entity", "entityId", Kind::Exact, R"({"runId": "r", "entityId": "e\udcfc"})"},
      {"read_run_patterns_all", "runId", Kind::Exact, R"({"runId": "r\udcfc"})"},
      {"read_run_patterns_for_topic", "runId", Kind::Exact, R"({"runId": "r\udcfc", "topic": "t"})"},
      {"read_run_patterns_for_topic", "topic", Kind::Exact, R"({"runId": "r", "topic": "t\udcfc"})"},
      {"read_run_insights", "runId", Kind::Exact, R"({"runId": "r\udcfc"})"},
      {"read_run_actions", "runId", Kind::Exact, R"({"runId": "r\udcfc"})"},
      {"read_run_preprocessed_inputs", "runId", Kind::Exact, R"({"runId": "r\udcfc"})"},
      {"read_run_file", "runId", Kind::Exact, R"({"runId": "r\udcfc", "relPath": "a.md"})"},
      {"read_run_file", "relPath", Kind::Path, R"({"runId": "r", "relPath": "0-inputs/a\udcfc.md"})"},
      {"list_run_tree", "runId", Kind::Exact, R"({"runId": "r\udcfc"})"},
      {"read_run_llm_stats", "runId", Kind::Exact, R"({"runId": "r\udcfc"})"},
      {"read_run_call_table", "runId", Kind::Exact,
       R"({"runId": "r\udcfc", "start": 0, "count": 1, "embeddingsOpen": false})"},
      {"read_run_call_table", "since", Kind::Exact,
       R"({"runId": "r", "start": 0, "count": 1, "embeddingsOpen": false, "since": "s\udcfc"})"},
      {"read_run_call_detail", "runId", Kind::Exact, R"({"runId": "r\udcfc", "callId": "c"})"},
      {"read_run_call_detail", "callId", Kind::Exact, R"({"runId": "r", "callId": "c\udcfc"})"},
      {"read_llm_cache_entry", "stage", Kind::Exact, R"({"stage": "s\udcfc", "cacheKey": "k"})"},
      {"read_llm_cache_entry", "cacheKey", Kind::Exact, R"({"stage": "s", "cacheKey": "k\udcfc"})"},
      {"bust_llm_cache_entry", "stage", Kind::Exact, R"({"stage": "s\udcfc", "cacheKey": "k"})"},
      {"bust_llm_cache_entry", "cacheKey", Kind::Exact, R"({"stage": "s", "cacheKey": "k\udcfc"})"},
      // vault, export and openers
      {"write_run_vault", "runId", Kind::Exact, R"({"runId": "r\udcfc", "files": {}})"},
      {"write_run_vault", "files", Kind::Text,
       R"({"runId": "2026-12-12T10-00-00Z-abcd", "files": {"4-insights.md": "Bericht \udcfc"}})"},
      {"write_run_vault", "files", Kind::Path,
       R"({"runId": "2026-12-12T10-00-00Z-abcd", "files": {"0-inputs/a\udcfc.md": "x"}})"},
      {"export_run", "runId", Kind::Exact, R"({"runId": "r\udcfc", "dest": "/x", "overwrite": false})"},
      {"export_run", "dest", Kind::Path,
       R"({"runId": "2026-12-12T10-00-00Z-abcd", "dest": "/nowhere/x\udcfc", "overwrite": false})"},
      {"export_run", "label", Kind::Text,
       R"({"runId": "2026-12-12T10-00-00Z-abcd", "dest": "{home}/Exports", "label": "Bericht \udcfc", "overwrite": false})"},
      {"export_run", "label", Kind::Text,
       R"({"runId": "2026-12-12T10-00-00Z-abcd", "dest": "{home}/Exports", "label": "Caf\udcc3\udca9", "overwrite": false})"},
      {"export_target_path", "runId", Kind::Exact, R"({"runId": "r\udcfc", "dest": "/x"})"},
      {"export_target_path", "dest", Kind::Path, R"({"runId": "2026-12-12T10-00-00Z-abcd", "dest": "/x\udcfc"})"},
      {"export_target_path", "label", Kind::Text,
       R"({"runId": "2026-12-12T10-00-00Z-abcd", "dest": "{home}/Exports", "label": "Bericht \udcfc"})"},
      {"pick_export_dir", "defaultPath", Kind::Path, R"({"defaultPath": "/x\udcfc"})"},
      {"open_vault_for_run", "runId", Kind::Exact, R"({"runId": "r\udcfc"})"},
      {"open_output_folder", "path", Kind::Path, R"({"path": "/nowhere/x\udcfc"})"},
      {"reveal_in_finder", "path", Kind::Path, R"({"path": "/nowhere/x\udcfc"})"},
      {"check_obsidian_vault", "path", Kind::Path, R"({"path": "/nowhere/x\udcfc"})"},
      // window
      {"announce", "text", Kind::Text, R"({"text": "Run Bericht \udcfc: Paused"})"},
      // chat
      {"chatbot_select_run", "runId", Kind::Exact, R"({"runId": "r\udcfc"})"},
      {"chatbot_load_conversation", "id", Kind::Exact, R"({"id": "c\udcfc"})"},
      {"chatbot_save_conversation", "id", Kind::Exact, R"({"id": "c\udcfc", "state": {}})"},
      {"chatbot_save_conversation", "state", Kind::Text,
       R"({"id": "{conv}", "state": {"open": true, "turns": [{"id": 1, "q": "Wer ist M\udcfcller?", "a": "x"}]}})"},
      {"chatbot_save_conversation", "state", Kind::Path,
       R"({"id": "{conv}", "state": {"turns": [{"id": 1, "resources": [{"record_id": "/d/a\udcfc.md@0", "relPath": "0-inputs/a\udcfc.md"}]}]}})"},
      {"chatbot_rename_conversation", "id", Kind::Exact, R"({"id": "c\udcfc", "label": "x"})"},
      {"chatbot_rename_conversation", "label", Kind::Text, R"({"id": "{conv}", "label": "Bericht \udcfc"})"},
      {"chatbot_delete_conversation", "id", Kind::Exact, R"({"id": "c\udcfc"})"},
      {"chatbot_set_active_conversation", "id", Kind::Exact, R"({"id": "c\udcfc"})"},
      {"chatbot_set_active_conversation", "runId", Kind::Exact, R"({"id": "{conv}", "runId": "r\udcfc"})"},
      {"chatbot_save_transcript", "state", Kind::Text, R"({"state": [{"q": "Wer ist M\udcfcller?"}]})"},
      // verification and local model
      {"delete_mlx_model", "model", Kind::Exact, R"({"model": "m\udcfc"})"},
      {"verify_tinfoil_key", "key", Kind::Exact, R"({"key": "tk-abc\udcfc"})"},
      {"verify_attestation", "provider", Kind::Exact, R"({"provider": "p\udcfc"})"},
      {"verify_attestation", "model", Kind::Exact, R"({"model": "m\udcfc"})"},
      {"verify_attestation", "apiKey", Kind::Exact, R"({"apiKey": "tk-abc\udcfc"})"},
      {"setup_local", "mode", Kind::Exact, R"({"mode": "m\udcfc"})"},
      {"download_mlx_model", "model", Kind::Exact, R"({"model": "m\udcfc"})"},
  };
  // A function-local static, built on first use and shared by both tests that read it.
  return table;
}

// The commands whose arguments hold no string the page wrote: none at all, or booleans and
// integers only; and the chat's question, whose text reaches the chat process and no file
// (ChatSidecarTest.AQuestionReachesTheChatAsText).
const std::set<std::string> kWithoutText = {"list_runs",
                                            "get_output",
                                            "get_config",
                                            "reset_quillmere",
                                            "needs_wizard",
                                            "dev_tracing_enabled",
                                            "get_settings",
                                            "app_version",
                                            "get_llm_cache_stats",
                                            "wipe_llm_cache",
                                            "export_default_dir",
                                            "reset_window_size",
                                            "set_export_menu_enabled",
                                            "chatbot_cancel",
                                            "chatbot_list_runs",
                                            "chatbot_new_conversation",
                                            "chatbot_list_conversations",
                                            "chatbot_load_transcript",
                                            "reveal_chats_dir",
                                            "local_model_status",
                                            "open_attestation_log",
                                            "check_update",
                                            "download_and_install_update",
                                            "chatbot"};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // Each search restarts after the inserted text, so a replacement holding `from` is not replaced
  // again; "{conv}" becomes the conversation id once per occurrence.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// What a case left in the files, names and log lines it wrote: the byte 0xFC, its escape or
// its lone surrogate where text was expected, and whether U+FFFD (the text's form of it) is there.
struct Found {
  std::vector<std::string> stray;  // 0xFC as a byte, or "\udcfc" stored
  bool replacement = false;        // U+FFFD somewhere
};

void look_into(const std::string& where, const std::string& bytes, Found& found) {
  // The byte and escape checks run on the copy without "ü". The UTF-8 check and the U+FFFD search
  // use the bytes as given.
  const std::string text = replaced(bytes, "\xC3\xBC", "");  // "ü" in UTF-8 holds 0xBC, not 0xFC
  if (text.find('\xFC') != std::string::npos) found.stray.push_back(where + ": the byte 0xFC");
  // The escape counts whether stored as the letters "udcfc" or as the three bytes a UTF-8 encoder
  // writes for U+DCFC.
  if (text.find("udcfc") != std::string::npos || text.find("\xED\xB3\xBC") != std::string::npos)
    found.stray.push_back(where + ": the escape");
  if (!is_valid_utf8(bytes)) found.stray.push_back(where + ": not UTF-8");
  if (bytes.find("\xEF\xBF\xBD") != std::string::npos) found.replacement = true;
}

Found look_under(const fs::path& root) {
  Found found;
  std::error_code ec;
  // The error_code form turns a root that cannot be opened into an empty walk instead of a throw.
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    // Each entry's own name is checked as raw bytes; utf8_lossy only makes the label printable.
    look_into("name " + utf8_lossy(p.native()), p.filename().native(), found);
    // is_regular_file follows links, so the symlink test keeps a link's target from being read as
    // if it were stored under root.
    if (it->is_regular_file() && !it->is_symlink()) look_into(utf8_lossy(p.native()), testing::read_text(p), found);
  }
  return found;
}

// A home of its own with the commands of the program: a run's notes in the vault, a folder to
// export to, tracing on and one conversation.
struct Bench {
  // Registers every command and writes the run's insights note under the home's Documents folder,
  // so vault and export commands find a run. It also makes the Exports folder, turns dev tracing
  // on and creates one conversation whose id replaces "{conv}".
  Bench() {
    register_all_commands(registry);
    testing::write_text(home.path() / "Documents" / "Quillmere" / kRun / "4-insights.md", "# Insights\n");
    fs::create_directories(home.path() / "Exports");
    testing::write_text(home.state_root() / "config.json", R"({"dev_tracing": true})");
    auto made = create_convo();
    EXPECT_TRUE(made) << made.error();
    // When creation fails, conv stays empty and "{conv}" rows run with an empty id; the EXPECTs
    // above have already reported it.
    auto meta = made ? convo_meta(*made) : Result<Json>(Err{"no conversation"});
    EXPECT_TRUE(meta) << meta.error();
    if (meta) conv = (*meta)["id"].get<std::string>();
  }

  Outcome call(const std::string& cmd, const std::string& page_args) {
    // "{home}" becomes the temp home's native path, so export destinations land inside it and
    // exist.
    std::string text = replaced(replaced(page_args, "{conv}", conv), "{home}", home.path().native());
    auto args = parse_page_json(text);
    EXPECT_TRUE(args) << text;
    std::promise<Outcome> answer;
    auto done = answer.get_future();
    host.run_on_ui(
        [&] { registry.invoke(cmd, args ? *args : Json(), [&](Outcome o) { answer.set_value(std::move(o)); }); });
    // The lambdas capture locals by reference, so this method must not return before the callback
    // has set the promise; get() waits for it even after the 60-second check fails.
    EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << cmd;
    Outcome out = done.get();
    host.drain();
    return out;
  }

  // Members are built in declaration order. home comes first, so it exists before host, state and
  // registry and is destroyed after them. registry is built from host and state, which are
  // declared above it.
  testing::TempHome home;
  HeadlessHost host;
  AppState state;
  Registry registry{host, state};
  std::string conv;
};

// One Bench per test; the escape test builds a further Bench per row of its own.
class CommandArgumentsTest : public ::testing::Test {
 protected:
  Outcome call(const std::string& cmd, const std::string& page_args) { return bench.call(cmd, page_args); }
  Bench bench;
  // Refers into bench, which is declared above, so it is bound after bench is built.
  const testing::TempHome& home = bench.home;
};

TEST_F(CommandArgumentsTest, EveryCommandIsListedWithItsStringArguments) {
  std::set<std::string> listed = kWithoutText;
  for (const Row& r : rows()) listed.insert(r.command);
  const std::vector<std::string> names = bench.registry.names();
  // Checks both directions: every registered command must be listed, and every listed name must be
  // registered. A new command that is not listed, or a listed one that was removed, fails here.
  for (const std::string& name : names) EXPECT_TRUE(listed.count(name)) << name << " is not in the table";
  for (const std::string& name : listed)
    EXPECT_TRUE(std::find(names.begin(), names.end(), name) != names.end()) << name << " is not a command";
}

TEST_F(CommandArgumentsTest, ALoneEscapeIsABytePathUFFFDInTextAndRefusedInANameOrKey) {
  for (const Row& r : rows()) {
    SCOPED_TRACE(std::string(r.command) + " " + r.argument + " (" + kind_name(r.kind) + ")");
    Bench own;  // nothing another case stored is looked at
    std::vector<std::string> logged;
    // Logging is captured only around the call and reset at once, so no later Bench writes into
    // this row's vector after it goes out of scope.
    log::set_capture([&](log::Level, const std::string& line) { logged.push_back(line); });
    const Outcome out = own.call(r.command, r.args);
    log::set_capture(nullptr);
    const std::string refusal = std::string("invalid args `") + r.argument + "` for command `" + r.command +
                                "`: holds \\udcfc, a byte of a file name, not text (only a path may hold one)";
    if (r.kind == Kind::Exact) {
      EXPECT_FALSE(out.ok);
      EXPECT_EQ(out.error, refusal);
      continue;
    }
    // Path and Text rows must not get the byte refusal. A Path row may fail for other reasons,
    // such as a missing "/nowhere" folder, and still pass.
    EXPECT_EQ(out.error.find("a byte of a file name"), std::string::npos) << out.error;
    if (r.kind == Kind::Path) continue;
    EXPECT_TRUE(out.ok) << out.error;
    // Text: stored, written or said as U+FFFD, never as the byte.
    Found found = look_under(own.home.path());
    for (const std::string& line : logged) look_into("logged \"" + utf8_lossy(line) + "\"", line, found);
    EXPECT_TRUE(found.stray.empty()) << ::testing::PrintToString(found.stray);
    // announce stores nothing, so its U+FFFD is read from the host's last announcement.
    // export_target_path only returns a path and gets no storage check. Every other Text row must
    // leave U+FFFD in a file or log line.
    if (std::string(r.command) == "announce") {
      ASSERT_FALSE(own.host.announcements().empty());
      EXPECT_EQ(own.host.announcements().back(), "Run Bericht \xEF\xBF\xBD: Paused");
    } else if (std::string(r.command) != "export_target_path") {
      EXPECT_TRUE(found.replacement) << "the text was not stored";
    }
  }
}

// Two escapes that happen to form UTF-8 are two characters that are not text, not "é": a label
// names the folder the page shows.
TEST_F(CommandArgumentsTest, ALabelIsTheTextThePageShows) {
  Outcome out = call("export_target_path", R"({"runId": "2026-12-12T10-00-00Z-abcd", "dest": "{home}/Exports",
                                               "label": "Caf\udcc3\udca9"})");
  ASSERT_TRUE(out.ok) << out.error;
  // As a label, the two escapes give two U+FFFD in the folder name, not the two bytes they would
  // make in a path.
  EXPECT_EQ(out.value[0], (home.path() / "Exports" / "Caf\xEF\xBF\xBD\xEF\xBF\xBD").native());
  out = call("export_run", R"({"runId": "2026-12-12T10-00-00Z-abcd", "dest": "{home}/Exports",
                               "label": "Bericht \udcfc", "overwrite": false})");
  ASSERT_TRUE(out.ok) << out.error;
  // export_run copies the run's insights note into the folder named by the label with U+FFFD.
  EXPECT_TRUE(fs::exists(home.path() / "Exports" / "Bericht \xEF\xBF\xBD" / "4-insights.md"));
  // A path keeps its bytes: the same escapes in the export's folder name the folder "Café".
  fs::create_directories(home.path() / "Caf\xC3\xA9");
  // The folder made just above has the real bytes; the same escapes in dest are taken as those
  // bytes, and the target is that folder plus the run id.
  out = call("export_target_path", R"({"runId": "2026-12-12T10-00-00Z-abcd", "dest": "{home}/Caf\udcc3\udca9"})");
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.value[0], (home.path() / "Caf\xC3\xA9" / kRun).native());
}

// A run's alias and every other text of the configuration is stored as text; a folder in it keeps
// its bytes.
TEST_F(CommandArgumentsTest, TheConfigurationStoresTextAsTextAndPathsAsBytes) {
  Outcome out = call("update_config", R"({"patch": {"run_aliases": {"2026-12-12T10-00-00Z-abcd": "Bericht \udcfc"},
                                                    "export_dir": "/home/m\udcfcller/Exports"}})");
  ASSERT_TRUE(out.ok) << out.error;
  const Json config = get_config();
  // The alias is read back with U+FFFD, while the export folder keeps the raw byte 0xFC.
  EXPECT_EQ(config["run_aliases"]["2026-12-12T10-00-00Z-abcd"], "Bericht \xEF\xBF\xBD");
  EXPECT_EQ(config["export_dir"], "/home/m\xFCller/Exports");
}

}  // namespace
}  // namespace qm
