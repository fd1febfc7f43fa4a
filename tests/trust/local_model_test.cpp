#include "trust/local_model.hpp"

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/text_format.hpp"
#include "trust/attestation.hpp"
#include "support/descriptors_taken.hpp"
#include "support/temp_home.hpp"

namespace qm {
namespace {

using testing::read_text;
using testing::write_text;

// A model delete whose look at the model's folder fails (too many open files) removes nothing
// and says so; only a look that succeeded may answer that there was nothing to delete.
TEST(LocalModelDelete, ALookThatFailsIsAnErrorNeverNothingThere) {
  testing::TempHome home;
  const std::string id = "acme-models/Tiny-2B-4bit";
  const auto dir = models_dir() / id;
  write_text(dir / "config.json", "{}");
  const Status starved = [&] {
    testing::DescriptorsTaken taken(0);
    return delete_mlx_model(id);
  }();
  ASSERT_FALSE(starved);
  EXPECT_EQ(starved.error(),
            "delete model: the model folder " + quoted(dir) + " cannot be looked at: " + os_error_text(EMFILE));
  EXPECT_EQ(read_text(dir / "config.json"), "{}");

  ASSERT_TRUE(delete_mlx_model(id));
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_TRUE(delete_mlx_model(id)) << "nothing there, looked at: done";
}

// Settings that are there and cannot be read (a folder in the file's place stands in for a failing
// disk) are the error of every check that needs them: the default model or service is never taken
// in the configured one's place.
TEST(SettingsThatCannotBeRead, AreTheErrorOfTheChecksThatNeedThem) {
  testing::TempHome home;
  const auto config = home.state_root() / "config.json";
  for (const char* id : {kDefaultMlxModel, "acme-models/Tiny-2B-4bit"})
    for (const char* file : {"config.json", "tokenizer.json", "model.safetensors"})
      write_text(models_dir() / id / file, file);
  std::filesystem::create_directories(config);
  const std::string why = "your settings in " + quoted(config) + " could not be read: not a regular file";
  struct Case {
    const char* name;
    std::function<std::string()> error;
  } cases[] = {
      {"configured model", [] { return configured_mlx_model().error(); }},
      {"model status", [] { return local_model_status().error(); }},
      {"model delete", [] { return delete_mlx_model(std::nullopt).error(); }},
      {"attestation", [] { return resolve_attestation_target({}).error(); }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error(), why) << c.name;
  EXPECT_TRUE(std::filesystem::exists(models_dir() / kDefaultMlxModel / "model.safetensors"));

  std::filesystem::remove(config);
  write_text(config, R"({"local_mlx_model": "acme-models/Tiny-2B-4bit", "tee_provider": "other"})");
  EXPECT_EQ(local_model_status().value()["model"], "acme-models/Tiny-2B-4bit");
  EXPECT_EQ(resolve_attestation_target({}).value().provider, "other");
}

// A look at the model's folder that fails is the status's error, never "not downloaded".
TEST(LocalModelStatus, ALookThatFailsIsAnErrorNeverNotDownloaded) {
  testing::TempHome home;
  for (const char* file : {"config.json", "tokenizer.json", "model.safetensors"})
    write_text(models_dir() / kDefaultMlxModel / file, file);
  const auto starved = [&] {
    testing::DescriptorsTaken taken(0);
    return local_model_status();
  }();
  ASSERT_FALSE(starved.ok());
  EXPECT_NE(starved.error().find(os_error_text(EMFILE)), std::string::npos) << starved.error();
  EXPECT_EQ(local_model_status().value()["downloaded"], true);
}

}  // namespace
}  // namespace qm
