#include "platform/environment.hpp"

#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/build_settings.hpp"
#include "platform/safe_paths.hpp"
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

namespace fs = std::filesystem;

// Root and the user can change anything of the user's anyway.
bool trusted_user(uid_t uid) { return uid == geteuid() || uid == 0; }

// Whether prefix names the folder full or one of the folders on its way.
bool leads_to(const fs::path& prefix, const fs::path& full) {
  auto f = full.begin();
  for (auto p = prefix.begin(); p != prefix.end(); ++p, ++f) {
    if (f == full.end() || *p != *f) return false;
  }
  return true;
}

// Another user who can change what a path names, and whether through a folder or an entry on its
// way (else it is what the path names).
struct PathHold {
  std::optional<uid_t> other;
  bool on_the_way = false;
};

// Who can change what the path names, judged as the system resolves it, name by name, each link
// followed from the folder it lies in: another user can when a folder on the way is theirs (they
// may rename what lies in it), when an entry on the way is theirs in a folder others may write (a
// link they made in a shared folder with the sticky bit, which they may put back pointing
// elsewhere), or when what the path names is not the user's. A link of another user in a folder
// they cannot write is only a name: it is followed. The way to `trusted` (the home folder, a path
// with its links resolved) is the one the home folder was judged by, and is not judged again. A
// name that is not there yet, in a folder no other user keeps, counts as the user's: making it
// makes it so.
PathHold hold_on(const fs::path& path, const std::optional<fs::path>& trusted) {
  PathHold out;
  auto found = [&](uid_t uid, bool on_the_way) {
    if (!out.other) out = {uid, on_the_way};
  };
  std::vector<std::string> todo = path_names(path.native());
  std::reverse(todo.begin(), todo.end());  // the next name last
  fs::path at = "/";
  int links = 0;
  struct stat folder {
  }, entry{};
  while (!todo.empty()) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == "..") {
      at = at.parent_path();
      continue;
    }
    const fs::path next = at / name;
    if (::lstat(at.c_str(), &folder) != 0) return out;
    const bool there = ::lstat(next.c_str(), &entry) == 0;
    if (!trusted || !leads_to(next, *trusted)) {
      if (!trusted_user(folder.st_uid)) found(folder.st_uid, true);
      else if (there && (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !trusted_user(entry.st_uid))
        found(entry.st_uid, !todo.empty());
    }
    if (!there) return out;
    if (S_ISLNK(entry.st_mode)) {
      std::error_code ec;
      const std::string target = fs::read_symlink(next, ec).native();
      if (ec || target.empty() || ++links > 40) return out;
      std::vector<std::string> more = path_names(target);
      todo.insert(todo.end(), more.rbegin(), more.rend());
      if (target[0] == '/') at = "/";
      continue;
    }
    if (!S_ISDIR(entry.st_mode) && !todo.empty()) return out;
    at = next;
  }
  if (::lstat(at.c_str(), &entry) == 0 && entry.st_uid != geteuid()) found(entry.st_uid, false);
  return out;
}

std::string hold_text(const PathHold& hold) {
  return fmt::format("{} ({})", hold.on_the_way ? "lies in a folder of another user" : "belongs to another user",
                     user_text(*hold.other));
}

// The home folder the password database gives the user, as an absolute path in whatever bytes.
std::optional<fs::path> listed_home() {
  passwd entry{};
  std::vector<char> buf;
  const passwd* found = password_entry(geteuid(), entry, buf);
  if (!found || !found->pw_dir || found->pw_dir[0] != '/') return std::nullopt;
  return fs::path(found->pw_dir);
}

std::optional<fs::path> resolved(const std::optional<fs::path>& dir) {
  std::error_code ec;
  if (!dir) return std::nullopt;
  fs::path real = fs::canonical(*dir, ec);
  return ec ? std::nullopt : std::optional<fs::path>(real);
}

// The home folder and why HOME is not it.
struct HomeChoice {
  std::optional<fs::path> home;
  // Why HOME is not the home folder, and what is used instead; empty when it is, or when HOME is
  // unset and there is no home folder at all.
  std::string home_variable_note;
  bool home_of_another_user = false;  // HOME names a folder another user can change
  std::string refusal;                // see home_folder_refusal
};

// The password database's home folder is the system's word on where the user's home is: it is
// the home folder unless it is a folder of another user's, whatever bytes its path holds and
// whoever keeps the folders on its way (an administrator's layout). HOME is the home folder when
// it is an absolute path in UTF-8 that no other user can change (see hold_on), or names the
// password database's home folder in other bytes.
HomeChoice choose_home() {
  HomeChoice out;
  const auto listed = listed_home();
  struct stat st {};
  const std::optional<uid_t> listed_owner =
      listed && ::stat(listed->c_str(), &st) == 0 ? std::optional<uid_t>(st.st_uid) : std::nullopt;
  const bool listed_usable = listed && (!listed_owner || *listed_owner == geteuid());
  const char* raw = std::getenv("HOME");
  std::string why;
  if (!raw) {
    why = "HOME is not set";
  } else if (raw[0] == '\0') {
    why = "HOME is empty";
  } else if (!is_valid_utf8(raw)) {
    if (raw[0] == '/' && listed_usable && path_names(raw) == path_names(listed->native())) {
      out.home = fs::path(raw);
      return out;
    }
    why = "HOME is not valid UTF-8";
  } else if (raw[0] != '/') {
    why = fmt::format("HOME {} is no absolute path", quoted(std::string_view(raw)));
  } else if (const PathHold hold = hold_on(raw, listed_usable ? resolved(listed) : std::nullopt); hold.other) {
    why = fmt::format("HOME {} {}", quoted(std::string_view(raw)), hold_text(hold));
    out.home_of_another_user = true;
  } else {
    out.home = fs::path(raw);
    return out;
  }
  if (listed_usable) out.home = listed;
  if (listed && !listed_usable)
    out.refusal = fmt::format(
        "the home folder {} belongs to another user ({}), and {}: Quillmere keeps the user's data, key and notes "
        "only in folders of the user's own. Start Quillmere with HOME set to a folder of your own, or ask an "
        "administrator for a home folder of your own",
        quoted(*listed), user_text(*listed_owner), why);
  if (raw || out.home)
    out.home_variable_note =
        fmt::format("{}: using {}", why,
                    out.home ? "the home folder the password database gives, " + quoted(*out.home)
                             : std::string("the shared fallback folders, as with no home folder at all"));
  return out;
}

}  // namespace

std::optional<std::filesystem::path> home_folder() { return choose_home().home; }

std::string home_folder_refusal() { return choose_home().refusal; }

std::string home_variable_passed_over() {
  HomeChoice choice = choose_home();
  return choice.home_of_another_user ? choice.home_variable_note : std::string();
}

std::string user_text(uid_t uid) {
  passwd entry{};
  std::vector<char> buf;
  const passwd* found = password_entry(uid, entry, buf);
  if (found && found->pw_name && found->pw_name[0] != '\0' && is_valid_utf8(found->pw_name))
    return fmt::format("{}, uid {}", found->pw_name, uid);
  return fmt::format("uid {}", uid);
}

std::string held_by_another_user(const std::filesystem::path& path) {
  const PathHold hold = hold_on(path, resolved(home_folder()));
  return hold.other ? hold_text(hold) : std::string();
}

namespace {

// The XDG folders the program and the libraries it loads use, each with its default in the home
// folder (the runtime folder has none).
struct XdgVariable {
  const char* name;
  const char* default_in_home;
};
constexpr XdgVariable kXdgVariables[] = {{"XDG_CONFIG_HOME", ".config"},
                                         {"XDG_DATA_HOME", ".local/share"},
                                         {"XDG_CACHE_HOME", ".cache"},
                                         {"XDG_STATE_HOME", ".local/state"},
                                         {"XDG_RUNTIME_DIR", nullptr}};

// What the environment said of its folders before adopt_resolved_folders changed it: the notes the
// start logs. Set once, before any thread starts.
std::optional<std::vector<std::string>> adopted_notes;

// Why the folder an XDG variable names is passed over, and what is used instead: a value that is
// not UTF-8 or no absolute path (the XDG rule ignores it), or a folder another user can change (as
// a HOME is passed over). Empty when it is used, or the variable is unset or empty (counts as
// unset).
std::string xdg_passed_over(const XdgVariable& variable) {
  const char* raw = std::getenv(variable.name);
  if (!raw || raw[0] == '\0') return {};
  std::string why;
  const auto home = home_folder();
  if (!is_valid_utf8(raw)) {
    why = fmt::format("{} is not valid UTF-8", variable.name);
  } else if (raw[0] != '/') {
    why = fmt::format("{} {} is no absolute path", variable.name, quoted(std::string_view(raw)));
  } else if (const PathHold hold = hold_on(raw, resolved(home)); hold.other) {
    why = fmt::format("{} {} {}", variable.name, quoted(std::string_view(raw)), hold_text(hold));
  } else {
    return {};
  }
  return fmt::format("{}: using {}", why,
                     !variable.default_in_home ? std::string("none")
                     : home                    ? "the default folder in the home folder " + quoted(*home)
                            : std::string("the shared fallback folders, as with no home folder at all"));
}

const XdgVariable& xdg_variable(std::string_view name) {
  for (const XdgVariable& v : kXdgVariables)
    if (name == v.name) return v;
  std::abort();
}

// The XDG rule: a variable counts only when it holds an absolute path (and here, one in UTF-8 that
// no other user can change); otherwise the default inside the home folder.
std::optional<std::filesystem::path> xdg_base(const char* name) {
  const XdgVariable& variable = xdg_variable(name);
  if (const char* raw = std::getenv(name); raw && raw[0] != '\0' && xdg_passed_over(variable).empty())
    return std::filesystem::path(raw);
  if (auto home = home_folder()) return *home / variable.default_in_home;
  return std::nullopt;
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
    for (const XdgVariable& variable : kXdgVariables) {
      if (std::string passed = xdg_passed_over(variable); !passed.empty()) notes.push_back(std::move(passed));
    }
  }
  if (std::string open = home_open_to_others(); !open.empty()) notes.push_back(std::move(open));
  return notes;
}

std::vector<std::string> adopt_resolved_folders() {
  std::vector<std::string> notes;
  const HomeChoice choice = choose_home();
  if (!choice.home_variable_note.empty())
    notes.push_back(choice.home_variable_note + (choice.home ? "; HOME set to match" : "; HOME removed"));
  std::vector<const char*> dropped;
  for (const XdgVariable& variable : kXdgVariables) {
    const char* raw = std::getenv(variable.name);
    if (raw && raw[0] == '\0') dropped.push_back(variable.name);
    if (std::string passed = xdg_passed_over(variable); !passed.empty()) {
      notes.push_back(passed + "; " + variable.name + " removed");
      dropped.push_back(variable.name);
    }
  }
  if (choice.home) ::setenv("HOME", choice.home->c_str(), 1);
  else ::unsetenv("HOME");
  for (const char* variable : dropped) ::unsetenv(variable);
  adopted_notes = notes;
  return notes;
}

std::optional<std::filesystem::path> xdg_config_home() { return xdg_base("XDG_CONFIG_HOME"); }

std::optional<std::filesystem::path> xdg_data_home() { return xdg_base("XDG_DATA_HOME"); }

std::optional<std::filesystem::path> xdg_cache_home() { return xdg_base("XDG_CACHE_HOME"); }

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
