// The bundle's interpreter as the application starts it.
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "storage/python_child.hpp"
#include "support/temp_home.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

// A child of the application writes nothing into the bundle it runs from: an update compares the
// installed bundle byte for byte, and another user's copy may not be writable. The modules it
// imports leave no compiled copies beside them.
TEST(PythonChildTest, ImportsLeaveNoCompiledModulesInTheBundle) {
  testing::TempHome home;
  const fs::path resources = home.path() / "Quillmere.app" / "Contents" / "Resources";
  fs::create_directories(resources / "python" / "bin");
  fs::create_symlink("/usr/bin/python3", resources / "python" / "bin" / "python3");
  write_text(resources / "python" / "probe" / "__init__.py", "");
  write_text(resources / "python" / "probe" / "__main__.py", "from probe import helper\n");
  write_text(resources / "python" / "probe" / "helper.py", "VALUE = 1\n");
  const auto old = testing::env_value("QUILLMERE_RESOURCES_DIR");
  ::setenv("QUILLMERE_RESOURCES_DIR", resources.c_str(), 1);
  auto spec = python_module_spec("probe", {});
  testing::restore_env("QUILLMERE_RESOURCES_DIR", old);
  ASSERT_TRUE(spec) << spec.error();
  auto ran = run_capture(*spec);
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_TRUE(ran->status.success()) << ran->err;
  for (const auto& e : fs::recursive_directory_iterator(resources / "python"))
    EXPECT_NE(e.path().filename(), "__pycache__") << e.path();
}

}  // namespace
}  // namespace qm
