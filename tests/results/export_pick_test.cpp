// The export folder dialog, through the registry and the headless host.
#include <future>

#include <gtest/gtest.h>

#include "shell/headless_host.hpp"
#include "shell/registry.hpp"
#include "support/temp_home.hpp"

namespace qm {
namespace {

// The registry is built over the host and state with every command registered. Members are
// initialised in declaration order, so host and state exist before the registry takes them.
class PickExportDirTest : public testing::HomeTest {
 protected:
  PickExportDirTest() : registry(host, state) { register_all_commands(registry); }

  // The command runs on the UI thread through run_on_ui, and the test thread blocks on the future
  // until the completion callback supplies the Outcome.
  Outcome invoke_on_ui(const std::string& cmd, Json args) {
    std::promise<Outcome> answer;
    host.run_on_ui([&] { registry.invoke(cmd, args, [&](Outcome o) { answer.set_value(std::move(o)); }); });
    return answer.get_future().get();
  }

  HeadlessHost host;
  AppState state;
  Registry registry;
};

TEST_F(PickExportDirTest, AnswersTheChosenFolderFromTheDialog) {
  host.set_folder_choice("/chosen/folder");
  Outcome o = invoke_on_ui("pick_export_dir", {{"defaultPath", "/start/here"}});
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.value, "/chosen/folder");
  FolderDialogRequest req = host.last_folder_request();
  EXPECT_EQ(req.title, "Export selected runs");
  EXPECT_EQ(req.accept_label, "Export");
  EXPECT_EQ(req.default_path, std::optional<std::string>("/start/here"));
  EXPECT_TRUE(req.can_create_folders);
}

// With cancel chosen, an empty args object and a null defaultPath both give a null value and no
// default path in the dialog request.
TEST_F(PickExportDirTest, CancelAnswersNull) {
  host.set_folder_choice(std::nullopt);
  for (Json args : {Json::object(), Json{{"defaultPath", nullptr}}}) {
    Outcome o = invoke_on_ui("pick_export_dir", args);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_TRUE(o.value.is_null());
    EXPECT_EQ(host.last_folder_request().default_path, std::nullopt);
  }
}

// The command is invoked from the test thread rather than through run_on_ui, yet the dialog still
// runs, its request is recorded, and its answer comes back through the callback.
TEST_F(PickExportDirTest, FromAnotherThreadTheDialogIsHandedToTheUiThread) {
  host.set_folder_choice("/chosen");
  std::promise<Outcome> answer;
  registry.invoke("pick_export_dir", {{"defaultPath", "/start"}}, [&](Outcome o) { answer.set_value(std::move(o)); });
  Outcome o = answer.get_future().get();
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.value, "/chosen");
  EXPECT_EQ(host.last_folder_request().title, "Export selected runs");
  EXPECT_EQ(host.last_folder_request().default_path, std::optional<std::string>("/start"));
}

// A number for defaultPath is rejected as an argument error naming both the argument and the
// command.
TEST_F(PickExportDirTest, DefaultPathOfTheWrongTypeIsAnArgumentError) {
  Outcome o = invoke_on_ui("pick_export_dir", {{"defaultPath", 3}});
  ASSERT_FALSE(o.ok);
  EXPECT_NE(o.error.find("invalid args `defaultPath` for command `pick_export_dir`"), std::string::npos) << o.error;
}

}  // namespace
}  // namespace qm
