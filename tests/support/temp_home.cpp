/*
 * Points HOME at a fresh temporary folder and unsets XDG_CONFIG_HOME for one test, saving the
 * earlier values so the destructor can put them back. It also holds whole-file text helpers and a
 * reader that joins each session's app.log.
 */
#include "support/temp_home.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qm::testing {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}
void restore_env(const char* name, const std::optional<std::string>& v) {
  // Overwrites any current value, so the saved one comes back exactly.
  if (v) setenv(name, v->c_str(), 1);
  else unsetenv(name);
}

TempHome::TempHome() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qm-home-XXXXXX").string();
  char* made = mkdtemp(tmpl.data());
  home_ = made ? std::filesystem::path(made) : std::filesystem::path(tmpl);
  old_home_ = env_value("HOME");
  old_xdg_ = env_value("XDG_CONFIG_HOME");
  setenv("HOME", home_.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
}

TempHome::~TempHome() {
  restore_env("HOME", old_home_);
  restore_env("XDG_CONFIG_HOME", old_xdg_);
  std::error_code ec;
  // Owner permissions are added back to the top folder first, so remove_all can enter it even if a
  // test made it unreadable or unwritable.
  std::filesystem::permissions(home_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(home_, ec);
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  // trunc replaces an existing file; binary keeps the text's bytes as given.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string TempHome::app_logs() const {
  std::string all;
  std::error_code ec;
  // Sessions are read in directory order, which is unspecified. A missing sessions folder sets ec
  // and yields an empty string.
  for (const auto& session : std::filesystem::directory_iterator(state_root() / "sessions", ec))
    if (std::filesystem::exists(session.path() / "app.log")) all += read_text(session.path() / "app.log");
  return all;
}

}  // namespace qm::testing
