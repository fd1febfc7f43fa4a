// Every registered command, sent an empty argument object, names its first required key; a
// command whose keys are all optional is never sent anything here. Catches keys that drift from
// the camelCase names the page sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <optional>
#include <string>

#include "shell/headless_host.hpp"
#include "shell/registry.hpp"
#include "support/temp_home.hpp"

namespace qm {
namespace {

// The first required key of each command; nothing for commands with no required key.
const std::map<std::string, std::optional<std::string>>& first_required_keys() {
  static const std::map<std::string, std::optional<std::string>> table = {
      // runs, configuration and inputs
      {"run_pipeline", "paths"},
      {"list_runs", std::nullopt},
      {"pause_run", "runId"},
      {"resume_run", "runId"},
      {"cancel_run", "runId"},
      {"delete_run", "runId"},
      {"skip_call", "runId"},
      {"get_output", std::nullopt},
      {"get_config", std::nullopt},
      {"update_config", "patch"},
      {"set_config", "config"},
      {"reset_quillmere", std::nullopt},
      {"needs_wizard", std::nullopt},
      {"dev_tracing_enabled", std::nullopt},
      {"record_dev_trace", "line"},
      {"get_settings", std::nullopt},
      {"save_settings", std::nullopt},
      {"expand_paths", "paths"},
      {"stat_paths", "paths"},
      {"estimate_work", "paths"},
      {"run_pipeline_step", "step"},
      {"app_version", std::nullopt},
      // results, statistics, response cache, vault and export
      {"read_run_facts", "runId"},
      {"read_run_facts_all", "runId"},
      {"read_run_facts_for_topic", "runId"},
      {"read_run_entities", "runId"},
      {"read_run_entity", "runId"},
      {"read_run_patterns_all", "runId"},
      {"read_run_patterns_for_topic", "runId"},
      {"read_run_insights", "runId"},
      {"read_run_actions", "runId"},
      {"read_run_preprocessed_inputs", "runId"},
      {"read_run_file", "runId"},
      {"list_run_tree", "runId"},
      {"read_run_llm_stats", "runId"},
      {"read_run_call_table", "runId"},
      {"read_run_call_detail", "runId"},
      {"get_llm_cache_stats", std::nullopt},
      {"wipe_llm_cache", std::nullopt},
      {"read_llm_cache_entry", "stage"},
      {"bust_llm_cache_entry", "stage"},
      {"write_run_vault", "runId"},
      {"export_run", "runId"},
      {"export_target_path", "runId"},
      {"export_default_dir", std::nullopt},
      {"pick_export_dir", std::nullopt},
      {"open_vault_for_run", "runId"},
      {"open_output_folder", "path"},
      {"reveal_in_finder", "path"},
      {"check_obsidian_vault", std::nullopt},
      // window and menu
      {"reset_window_size", std::nullopt},
      {"set_export_menu_enabled", "enabled"},
      {"announce", "text"},
      // chat
      {"chatbot", "query"},
      {"chatbot_cancel", std::nullopt},
      {"chatbot_list_runs", std::nullopt},
      {"chatbot_select_run", std::nullopt},
      {"chatbot_new_conversation", std::nullopt},
      {"chatbot_list_conversations", std::nullopt},
      {"chatbot_load_conversation", "id"},
      {"chatbot_save_conversation", "id"},
      {"chatbot_rename_conversation", "id"},
      {"chatbot_delete_conversation", "id"},
      {"chatbot_set_active_conversation", "id"},
      {"chatbot_load_transcript", std::nullopt},
      {"chatbot_save_transcript", "state"},
      {"reveal_chats_dir", std::nullopt},
      // verification, local model and updates
      {"delete_mlx_model", std::nullopt},
      {"local_model_status", std::nullopt},
      {"open_attestation_log", std::nullopt},
      {"verify_tinfoil_key", std::nullopt},
      {"verify_attestation", std::nullopt},
      {"setup_local", std::nullopt},
      {"download_mlx_model", std::nullopt},
      {"check_update", std::nullopt},
      {"download_and_install_update", std::nullopt},
  };
  return table;
}

class CommandKeysTest : public testing::HomeTest {
 protected:
  Outcome call(const std::string& cmd, Json args) {
    std::promise<Outcome> answer;
    auto done = answer.get_future();
    host.run_on_ui([&] { registry.invoke(cmd, std::move(args), [&](Outcome o) { answer.set_value(std::move(o)); }); });
    EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << cmd;
    return done.get();
  }

  HeadlessHost host;
  AppState state;
  Registry registry{host, state};
};

TEST_F(CommandKeysTest, EveryRegisteredCommandNamesItsFirstRequiredKey) {
  register_all_commands(registry);
  const auto& table = first_required_keys();
  for (const std::string& name : registry.names()) {
    auto row = table.find(name);
    ASSERT_NE(row, table.end()) << "registered command " << name << " is not a command of the program";
    if (!row->second) continue;
    const std::string& key = *row->second;
    Outcome out = call(name, Json::object());
    EXPECT_FALSE(out.ok) << name << " accepted an empty argument object";
    EXPECT_EQ(out.error, "invalid args `" + key + "` for command `" + name + "`: command " + name +
                             " missing required key " + key);
  }
}

// The commands that wait for a child process answer from the worker pool, so the window stays
// responsive; the ones that only read or remove files answer on the UI thread.
TEST_F(CommandKeysTest, VerificationAndLocalModelCommandsRunWhereTheyShould) {
  register_all_commands(registry);
  for (const char* name : {"verify_tinfoil_key", "verify_attestation", "setup_local", "download_mlx_model"})
    EXPECT_TRUE(registry.is_async(name)) << name;
  for (const char* name : {"local_model_status", "delete_mlx_model", "open_attestation_log"})
    EXPECT_FALSE(registry.is_async(name)) << name;
}

TEST_F(CommandKeysTest, EveryCommandOfTheProgramIsRegistered) {
  register_all_commands(registry);
  const std::vector<std::string> names = registry.names();
  for (const auto& [name, key] : first_required_keys()) {
    EXPECT_TRUE(std::find(names.begin(), names.end(), name) != names.end())
        << "command " << name << " is not registered";
  }
  EXPECT_EQ(first_required_keys().size(), 76u);
}

TEST_F(CommandKeysTest, UnknownNamesAreNotFound) {
  register_all_commands(registry);
  for (const char* name : {"App_version", "app_versio", "app_version ", "", "shell:ready"}) {
    Outcome out = call(name, Json::object());
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error, std::string("Command ") + name + " not found");
  }
}

TEST_F(CommandKeysTest, WindowCommandsOnAHostWithoutWindow) {
  register_all_commands(registry);
  Outcome out = call("set_export_menu_enabled", Json{{"enabled", true}});
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_TRUE(out.value.is_null());
  EXPECT_TRUE(host.export_menu_enabled());
  out = call("set_export_menu_enabled", Json{{"enabled", "yes"}});
  EXPECT_FALSE(out.ok);
  EXPECT_NE(out.error.find("invalid args `enabled`"), std::string::npos) << out.error;
  out = call("reset_window_size", Json::object());
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, "main window not found");
  // A message for a screen reader reaches the host as it was given; one without text is refused.
  out = call("announce", Json{{"text", "Run #ab12: Paused"}});
  ASSERT_TRUE(out.ok) << out.error;
  out = call("announce", Json::object());
  EXPECT_FALSE(out.ok);
  // An error is said as an alert; a flag that is not a boolean is refused.
  out = call("announce", Json{{"text", "Couldn't reach the server"}, {"alert", true}});
  ASSERT_TRUE(out.ok) << out.error;
  out = call("announce", Json{{"text", "Saved"}, {"alert", "yes"}});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(host.announcements(), (std::vector<std::string>{"Run #ab12: Paused", "alert: Couldn't reach the server"}));
}

}  // namespace
}  // namespace qm
