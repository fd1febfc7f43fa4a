#include "trust/local_model.hpp"

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/text_format.hpp"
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

}  // namespace
}  // namespace qm
