#include "platform/environment.hpp"

#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/build_settings.hpp"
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

// The password database's entry of a user, read into buf; nothing when it has none.
const passwd* password_entry(uid_t uid, passwd& entry, std::vector<char>& buf) {
  for (buf.resize(4096); buf.size() <= (1u << 20); buf.resize(buf.size() * 4)) {
    passwd* found = nullptr;
    const int rc = getpwuid_r(uid, &entry, buf.data(), buf.size(), &found);
    if (rc == ERANGE) continue;
    return rc == 0 ? found : nullptr;
  }
  return nullptr;
}

}  // namespace

namespace {

// The owner of a folder named as a home folder: the folder a link of the user's (or the system's)
// names, the link itself when it is another user's (who can point it elsewhere); nothing when it
// is not there.
std::optional<uid_t> home_owner(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode) && st.st_uid != geteuid() && st.st_uid != 0) return st.st_uid;
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

// $HOME when it is an absolute path in valid UTF-8; an empty or relative HOME would put the user's
// folders in whatever folder the process was started in (another user's, in /tmp).
std::optional<std::filesystem::path> home_variable() {
  if (auto home = env_text("HOME"); home && !home->empty() && (*home)[0] == '/') return std::filesystem::path(*home);
  return std::nullopt;
}

// A folder of another user as the home folder would let that user swap what the application
// makes in it after the start has checked it: such a folder is never the home folder.
bool usable_home(const std::filesystem::path& dir) {
  const auto owner = home_owner(dir);
  return !owner || *owner == geteuid();
}

std::optional<std::filesystem::path> listed_home() {
  passwd entry{};
  std::vector<char> buf;
  const passwd* found = password_entry(geteuid(), entry, buf);
  if (!found || !found->pw_dir || found->pw_dir[0] != '/') return std::nullopt;
  std::string dir(found->pw_dir);
  if (!is_valid_utf8(dir)) return std::nullopt;
  return std::filesystem::path(dir);
}

}  // namespace

std::optional<std::filesystem::path> home_folder() {
  if (auto home = home_variable(); home && usable_home(*home)) return home;
  if (auto listed = listed_home(); listed && usable_home(*listed)) return listed;
  return std::nullopt;
}

std::string home_variable_passed_over() {
  auto home = home_variable();
  if (!home) return {};
  const auto owner = home_owner(*home);
  if (!owner || *owner == geteuid()) return {};
  const auto used = home_folder();
  return fmt::format("HOME {} belongs to another user ({}): using {}", quoted(*home), user_text(*owner),
                     used ? "the home folder the password database gives, " + quoted(*used)
                          : std::string("the shared fallback folders, as with no home folder at all"));
}

std::string user_text(uid_t uid) {
  passwd entry{};
  std::vector<char> buf;
  const passwd* found = password_entry(uid, entry, buf);
  if (found && found->pw_name && found->pw_name[0] != '\0' && is_valid_utf8(found->pw_name))
    return fmt::format("{}, uid {}", found->pw_name, uid);
  return fmt::format("uid {}", uid);
}

namespace {

constexpr const char* kXdgVariables[] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"};

// What the environment said of its folders before adopt_resolved_folders changed it: the notes the
// start logs. Set once, before any thread starts.
std::optional<std::vector<std::string>> adopted_notes;

// Whether prefix names the folder full or one of the folders on its way.
bool leads_to(const std::filesystem::path& prefix, const std::filesystem::path& full) {
  auto f = full.begin();
  for (auto p = prefix.begin(); p != prefix.end(); ++p, ++f) {
    if (f == full.end() || *p != *f) return false;
  }
  return true;
}

// The owner of the first folder on the way to dir (as written and as its links resolve) that
// belongs to another user, who can rename what lies in it: root's folders and the user's own are
// trusted, and so is the home folder and the way to it, which home_folder has judged. Nothing
// when there is none.
std::optional<uid_t> other_users_folder_on_the_way(const std::filesystem::path& dir) {
  const auto home = home_folder();
  std::error_code ec;
  const auto resolved = std::filesystem::weakly_canonical(dir, ec);
  for (const auto& full : {dir, ec ? dir : resolved}) {
    std::filesystem::path prefix;
    for (const auto& part : full.parent_path()) {
      prefix /= part;
      if (home && leads_to(prefix, *home)) continue;
      const auto owner = home_owner(prefix);
      if (owner && *owner != geteuid() && *owner != 0) return owner;
    }
  }
  return std::nullopt;
}

// The folder an XDG variable names, when it holds an absolute path in valid UTF-8 (a relative one
// counts as unset, the XDG rule).
std::optional<std::filesystem::path> xdg_variable(const char* variable) {
  if (auto x = env_text(variable); x && !x->empty() && (*x)[0] == '/') return std::filesystem::path(*x);
  return std::nullopt;
}

// Why the folder an XDG variable names is passed over, as home_folder passes over such a HOME: it
// is another user's folder, or lies in one (that user could swap it after the start checked it).
// Empty when it is used, or the variable is unset.
std::string xdg_passed_over(const char* variable) {
  const auto dir = xdg_variable(variable);
  if (!dir) return {};
  std::optional<uid_t> owner = home_owner(*dir);
  std::string where = "belongs to another user";
  if (!owner || *owner == geteuid()) {
    owner = other_users_folder_on_the_way(*dir);
    where = "lies in a folder of another user";
  }
  if (!owner || *owner == geteuid()) return {};
  const auto home = home_folder();
  return fmt::format("{} {} {} ({}): using {}", variable, quoted(*dir), where, user_text(*owner),
                     home ? "the default folder in the home folder " + quoted(*home)
                          : std::string("the shared fallback folders, as with no home folder at all"));
}

// The XDG rule: a variable counts only when it holds an absolute path (and here, no folder of
// another user's); otherwise the default inside the home folder.
std::optional<std::filesystem::path> xdg_base(const char* variable, const char* default_in_home) {
  if (auto x = xdg_variable(variable); x && xdg_passed_over(variable).empty()) return x;
  if (auto home = home_folder(); home && !home->empty()) {
    return *home / default_in_home;
  }
  return std::nullopt;
}

// Why the process's HOME is not the home folder: empty when it is.
std::string home_variable_replaced(const std::optional<std::filesystem::path>& used) {
  if (std::string passed = home_variable_passed_over(); !passed.empty()) return passed;
  const char* raw = std::getenv("HOME");
  if (raw && used && raw == used->native()) return {};
  if (!raw && !used) return {};
  std::string why = !raw                  ? "HOME is not set"
                    : raw[0] == '\0'      ? "HOME is empty"
                    : !is_valid_utf8(raw) ? "HOME is not valid UTF-8"
                    : raw[0] != '/'
                        ? fmt::format("HOME {} is no absolute path", quoted(std::string_view(raw)))
                        : fmt::format("HOME {} is not the home folder in use", quoted(std::string_view(raw)));
  return fmt::format("{}: using {}", why,
                     used ? "the home folder the password database gives, " + quoted(*used)
                          : std::string("the shared fallback folders, as with no home folder at all"));
}

// A home folder of the user's own that others can write to (group or others, without the sticky
// bit) lets them rename what lies in it, the state folder included (whose own contents stay
// private). It is the user's setup, so it is used, and the start says so: empty when it is closed.
std::string home_open_to_others() {
  const auto home = home_folder();
  struct stat st {};
  if (!home || ::stat(home->c_str(), &st) != 0) return {};
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0) return {};
  return fmt::format("the home folder {} can be written by other users (mode {:04o}): they can move what Quillmere "
                     "keeps there, though not read the state folder; \"chmod go-w\" on it makes it the user's alone",
                     quoted(*home), st.st_mode & 07777);
}

}  // namespace

std::vector<std::string> folder_variable_notes() {
  std::vector<std::string> notes;
  if (adopted_notes) {
    notes = *adopted_notes;
  } else {
    if (std::string passed = home_variable_passed_over(); !passed.empty()) notes.push_back(std::move(passed));
    for (const char* variable : kXdgVariables) {
      if (std::string passed = xdg_passed_over(variable); !passed.empty()) notes.push_back(std::move(passed));
    }
  }
  if (std::string open = home_open_to_others(); !open.empty()) notes.push_back(std::move(open));
  return notes;
}

std::vector<std::string> adopt_resolved_folders() {
  std::vector<std::string> notes;
  const auto home = home_folder();
  if (std::string why = home_variable_replaced(home); !why.empty())
    notes.push_back(why + (home ? "; HOME set to match" : "; HOME removed"));
  std::vector<const char*> dropped;
  for (const char* variable : kXdgVariables) {
    if (std::string passed = xdg_passed_over(variable); !passed.empty()) {
      notes.push_back(passed + "; " + variable + " removed");
      dropped.push_back(variable);
    }
  }
  if (home) ::setenv("HOME", home->c_str(), 1);
  else ::unsetenv("HOME");
  for (const char* variable : dropped) ::unsetenv(variable);
  adopted_notes = notes;
  return notes;
}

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
  std::string built = built_resources_dir();
  if (!built.empty()) return std::filesystem::path(built);
  return std::nullopt;
}

}  // namespace qm
