#pragma once
// A temporary HOME (and XDG_CONFIG_HOME) for one test; the previous values come back after it.
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace qm::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::filesystem::path& path() const { return home_; }
  std::filesystem::path state_root() const { return home_ / ".quillmere"; }
  std::filesystem::path config_dir() const { return home_ / ".config" / "Quillmere"; }
  // What every launch in this home logged: the "app.log" of each session folder, in one text.
  std::string app_logs() const;

 private:
  std::filesystem::path home_;
  std::optional<std::string> old_home_, old_xdg_;
};

// A gtest fixture with a fresh HOME per test.
class HomeTest : public ::testing::Test {
 protected:
  TempHome home;
};

// A variable of the process environment as it is (nothing when unset), and set back to such a value.
std::optional<std::string> env_value(const char* name);
void restore_env(const char* name, const std::optional<std::string>& value);

// Writes text to a file, creating parent folders.
void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);

}  // namespace qm::testing
