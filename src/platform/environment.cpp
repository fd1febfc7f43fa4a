#include "build_config.hpp"
#include "platform/environment.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "platform/text_format.hpp"

namespace qm {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::chrono::seconds time_limit_setting(const char* variable, std::chrono::seconds fallback) {
  auto text = env_text(variable);
  if (!text || text->empty()) return fallback;
  char* end = nullptr;
  long long v = std::strtoll(text->c_str(), &end, 10);
  if (*end != '\0' || v <= 0 || v > 86400) return fallback;
  return std::chrono::seconds(v);
}

namespace {

// The XDG rule: a variable counts only when it holds an absolute path; otherwise the default
// inside the home folder.
std::optional<std::filesystem::path> xdg_base(const char* variable, const char* default_in_home) {
  if (auto x = env_text(variable); x && !x->empty() && (*x)[0] == '/') {
    return std::filesystem::path(*x);
  }
  if (auto home = env_text("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / default_in_home;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> xdg_config_home() { return xdg_base("XDG_CONFIG_HOME", ".config"); }

std::optional<std::filesystem::path> xdg_data_home() { return xdg_base("XDG_DATA_HOME", ".local/share"); }

std::optional<std::filesystem::path> xdg_cache_home() { return xdg_base("XDG_CACHE_HOME", ".cache"); }

std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> bundle_of_executable(const std::filesystem::path& exe) {
  if (!exe.has_parent_path()) return std::nullopt;
  auto macos = exe.parent_path();
  if (macos.filename() != "MacOS" || !macos.has_parent_path()) return std::nullopt;
  auto contents = macos.parent_path();
  if (contents.filename() != "Contents" || !contents.has_parent_path()) return std::nullopt;
  auto bundle = contents.parent_path();
  if (bundle.extension() != ".app") return std::nullopt;
  return bundle;
}

std::optional<std::filesystem::path> resources_dir() {
  if (auto dir = env_text("QUILLMERE_RESOURCES_DIR"); dir && !dir->empty()) {
    return std::filesystem::path(*dir);
  }
  if (auto exe = current_executable()) {
    if (auto bundle = bundle_of_executable(*exe)) return *bundle / "Contents" / "Resources";
  }
  std::string built = QUILLMERE_BUILD_RESOURCES_DIR;
  if (!built.empty()) return std::filesystem::path(built);
  return std::nullopt;
}

}  // namespace qm
