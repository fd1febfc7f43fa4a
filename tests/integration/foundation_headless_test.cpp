// The configuration, settings and registry commands through the headless driver.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/headless_client.hpp"
#include "support/temp_home.hpp"

namespace qm {
namespace {

using testing::HeadlessClient;

// Each expectation depends on the state left by the calls before it, so steps cannot be reordered
// freely. The client starts with an empty built-in key in its environment.
TEST(HeadlessFoundation, ConfigurationCommands) {
  testing::TempHome home;
  HeadlessClient c(home.path(), {{"QUILLMERE_BUILTIN_TINFOIL_KEY", ""}});

  EXPECT_EQ(c.call("app_version").value, "0.2.2");
  // A fresh home reads as an empty config object, which needs the wizard and has tracing off.
  EXPECT_EQ(c.call("get_config").value, Json::object());
  EXPECT_EQ(c.call("needs_wizard").value, true);
  EXPECT_EQ(c.call("dev_tracing_enabled").value, false);

  ASSERT_TRUE(c.call("update_config", {{"patch", {{"subject", "Ada"}, {"mode", "local"}, {"dev_tracing", true}}}}).ok);
  EXPECT_EQ(c.call("needs_wizard").value, false);
  EXPECT_EQ(c.call("dev_tracing_enabled").value, true);
  // A null value in a patch removes that key, so "subject" is dropped and the other two keys
  // remain, printed in sorted order.
  ASSERT_TRUE(c.call("update_config", {{"patch", {{"subject", nullptr}}}}).ok);
  EXPECT_EQ(to_compact(c.call("get_config").value), R"({"dev_tracing":true,"mode":"local"})");

  // A null patch passes argument parsing but the command rejects it, while a missing patch fails
  // argument validation with a different message format.
  auto bad = c.call("update_config", {{"patch", nullptr}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error, "update_config: patch must be a JSON object");
  bad = c.call("update_config", Json::object());
  EXPECT_EQ(bad.error,
            "invalid args `patch` for command `update_config`: command update_config missing required key patch");

  // set_config replaces the whole config instead of merging, so dev_tracing disappears and reads
  // off again.
  ASSERT_TRUE(c.call("set_config", {{"config", {{"only", 1}}}}).ok);
  EXPECT_EQ(to_compact(c.call("get_config").value), R"({"only":1})");
  EXPECT_EQ(c.call("dev_tracing_enabled").value, false);
  // A non-object config such as an array is stored as given, and tracing still reads false.
  ASSERT_TRUE(c.call("set_config", {{"config", Json::array({1, 2})}}).ok);
  EXPECT_EQ(c.call("get_config").value, Json::array({1, 2}));
  EXPECT_EQ(c.call("dev_tracing_enabled").value, false);

  // Only a JSON boolean answers for itself; every other value reads as off.
  const std::pair<Json, bool> flags[] =
      {{true, true}, {false, false}, {"true", false}, {1, false}, {Json::array({true}), false}, {nullptr, false}};
  // Each pass rewrites the config and checks the flag, then checks app_version to confirm the
  // client still answers after the write.
  for (const auto& [value, enabled] : flags) {
    ASSERT_TRUE(c.call("set_config", {{"config", {{"dev_tracing", value}}}}).ok);
    EXPECT_EQ(c.call("dev_tracing_enabled").value, enabled) << value.dump();
    EXPECT_EQ(c.call("app_version").value, "0.2.2");
  }
  // Writing null leaves a null config, which needs the wizard just as the empty starting config
  // did.
  ASSERT_TRUE(c.call("set_config", {{"config", nullptr}}).ok);
  EXPECT_TRUE(c.call("get_config").value.is_null()) << "any JSON value is written whole";
  EXPECT_EQ(c.call("needs_wizard").value, true);

  EXPECT_EQ(to_compact(
                c.call("run_pipeline_step", {{"step", "x"}, {"inputs", Json::array()}, {"mode", "local"}}).value),
            R"({"error":null})");
  // Omitting mode or giving a non-string input fails argument validation, and the error names the
  // offending key.
  EXPECT_EQ(c.call("run_pipeline_step", {{"step", "x"}, {"inputs", Json::array()}}).error,
            "invalid args `mode` for command `run_pipeline_step`: command run_pipeline_step missing required key mode");
  EXPECT_EQ(c.call("run_pipeline_step", {{"step", "x"}, {"inputs", Json::array({1})}, {"mode", "m"}}).error,
            "invalid args `inputs` for command `run_pipeline_step`: invalid type: integer `1`, expected a string");

  EXPECT_TRUE(c.call("record_dev_trace", {{"line", "hello"}}).value.is_null());
  // An unknown command returns a not-found error instead of ending the client.
  EXPECT_EQ(c.call("nope").error, "Command nope not found");

  ASSERT_TRUE(c.call("reset_quillmere").ok);
  // Reset removes config.json under the state root, and close_and_wait returning 0 means the
  // client exited cleanly.
  EXPECT_FALSE(std::filesystem::exists(home.state_root() / "config.json"));
  EXPECT_EQ(c.close_and_wait(), 0);
}

TEST(HeadlessFoundation, SettingsShowOnlyTheMask) {
  testing::TempHome home;
  // A non-empty built-in key sets bundled_key_set while no user key is saved.
  HeadlessClient c(home.path(), {{"QUILLMERE_BUILTIN_TINFOIL_KEY", "tfk_builtin"}});
  EXPECT_EQ(to_compact(c.call("get_settings").value),
            R"({"tinfoil_key_masked":null,"tinfoil_key_set":false,"bundled_key_set":true})");
  ASSERT_TRUE(c.call("save_settings", {{"tinfoilKey", "sk-0123456789"}}).ok);
  auto s = c.call("get_settings").value;
  // The mask is eight bullets followed by the last four characters, so "sk-0123456789" shows as
  // bullets then "6789".
  EXPECT_EQ(s["tinfoil_key_masked"], std::string("\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u20226789"));
  struct stat st {};
  ASSERT_EQ(stat((home.config_dir() / ".env").c_str(), &st), 0);
  // The .env file holding the key must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Null and absent optional arguments are alike: the file is rewritten without change.
  ASSERT_TRUE(c.call("save_settings", {{"tinfoilKey", nullptr}}).ok);
  ASSERT_TRUE(c.call("save_settings").ok);
  // After both empty calls, .env still holds only the key saved earlier.
  EXPECT_EQ(testing::read_text(home.config_dir() / ".env"), "TINFOIL_API_KEY=sk-0123456789\n");
  EXPECT_EQ(c.call("save_settings", {{"tinfoilKey", 5}}).error,
            "invalid args `tinfoilKey` for command `save_settings`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(c.close_and_wait(), 0);
  // The key never reaches the log.
  for (auto& e : std::filesystem::recursive_directory_iterator(home.state_root() / "sessions")) {
    if (e.path().filename() == "app.log") {
      EXPECT_EQ(testing::read_text(e.path()).find("0123456789"), std::string::npos);
    }
  }
}

TEST(HeadlessFoundation, StartupMigratesLegacyValues) {
  testing::TempHome home;
  // Legacy state is written before launch: a "cloud" mode in config.json and a subject that exists
  // only in .env.
  testing::write_text(home.state_root() / "config.json", R"({"mode": "cloud"})");
  testing::write_text(home.config_dir() / ".env", "QUILLMERE_SUBJECT=Grace\n");
  HeadlessClient c(home.path());
  auto cfg = c.call("get_config").value;
  // Startup rewrites cloud to tee and moves the subject from .env into the config.
  EXPECT_EQ(to_compact(cfg), R"({"mode":"tee","subject":"Grace"})");
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / "Documents" / "Quillmere"));
  EXPECT_EQ(c.close_and_wait(), 0);
  // One session folder with its log.
  auto session_logs = [&] {
    std::vector<std::string> logs;
    for (auto& e : std::filesystem::directory_iterator(home.state_root() / "sessions")) {
      // Every entry under sessions is expected to be a folder with its own app.log.
      EXPECT_TRUE(std::filesystem::exists(e.path() / "app.log"));
      logs.push_back(testing::read_text(e.path() / "app.log"));
    }
    return logs;
  };
  ASSERT_EQ(session_logs().size(), 1u);
  EXPECT_NE(session_logs()[0].find("migrate_legacy_modes: rewrote config.json (mode\u2192tee)"), std::string::npos);
  // A second launch logs into a folder of its own and leaves the first log alone.
  std::string first = session_logs()[0];
  HeadlessClient again(home.path());
  EXPECT_TRUE(again.call("save_settings").ok);
  EXPECT_EQ(again.close_and_wait(), 0);
  auto logs = session_logs();
  ASSERT_EQ(logs.size(), 2u);
  // Directory iteration order is not fixed, so the first log may be either entry.
  EXPECT_TRUE(logs[0] == first || logs[1] == first);
}

}  // namespace
}  // namespace qm
