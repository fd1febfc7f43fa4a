#include "storage/run_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.hpp"
#include "platform/safe_paths.hpp"
#include "platform/text_format.hpp"
#include "storage/app_paths.hpp"
#include "storage/json_line_parser.hpp"
#include "storage/run_state.hpp"

namespace qm {

std::filesystem::path logs_root() { return state_root() / "logs"; }

std::optional<std::filesystem::path> run_state_sidecar(const std::filesystem::path& folder) {
  std::string base = folder.native();
  if (!base.empty() && base.back() != '/') base.push_back('/');
  for (const char* name : {"config.json", "run.json"})
    if (std::string p = base + name; path_exists(p)) return std::filesystem::path(std::move(p));
  return std::nullopt;
}

namespace {

// The names of the folder's entries that may be folders (a folder, a link, or a kind the listing
// does not tell), in listing order; the entry type from the listing spares an open for files.
// The errno of a failed open or listing, 0 when the whole folder was listed.
template <class F>
int for_each_subfolder_name(int dir_fd, F&& f) {
  int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return errno;
  DIR* d = ::fdopendir(list_fd);
  if (!d) {
    const int e = errno;
    ::close(list_fd);
    return e;
  }
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    if (e->d_type != DT_DIR && e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) continue;
    f(name);
    errno = 0;
  }
  const int e = errno;
  ::closedir(d);
  return e;
}

// The folder's state sidecar, "config.json" else "run.json", as its name and stamp; the errno of
// a look at one of them that failed, other than its not being there.
std::optional<std::pair<const char*, FileStamp>> sidecar_at(int dir_fd, int& error, const char*& failed_name) {
  error = 0;
  for (const char* name : {"config.json", "run.json"}) {
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, 0) == 0) return std::make_pair(name, file_stamp_of(st));
    if (errno != ENOENT && errno != ENOTDIR) {
      error = errno;
      failed_name = name;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The folder behind fd (path names it) when it is a run folder; else the run folders below it,
// down to `below` more levels. Each subfolder is opened (O_PATH, following links) relative to
// its parent.
// A folder that could not be opened, looked into or listed is passed over, and handed to
// unreadable when given; the first such failure (its errno and the path) is kept in *failed when
// given. A name that is not a folder (ENOTDIR) or no longer there (ENOENT) is no failure.
struct WalkFailure {
  int error = 0;
  std::string path;
  void note(int e, const std::string& where) {
    if (error == 0 && e != 0 && e != ENOENT && e != ENOTDIR) {
      error = e;
      path = where;
    }
  }
};

bool counts_as_failure(int e) { return e != 0 && e != ENOENT && e != ENOTDIR; }

void visit_folder(int fd, std::string path, unsigned below, const std::function<void(const RunFolderVisit&)>& visit,
                  WalkFailure* failed = nullptr, const RunFolderUnreadable* unreadable = nullptr) {
  int look_error = 0;
  const char* look_name = nullptr;
  if (auto sidecar = sidecar_at(fd, look_error, look_name)) {
    const std::filesystem::path sidecar_path(path + "/" + sidecar->first);
    visit(RunFolderVisit{sidecar_path, fd, sidecar->second});
    return;
  }
  if (look_error != 0) {
    const std::string file = path + "/" + look_name;
    if (failed) failed->note(look_error, file);
    if (unreadable) (*unreadable)(path, "look at " + quoted(std::string_view(file)) + ": " + os_error_text(look_error));
    return;
  }
  if (below == 0) return;
  const std::string folder = path;
  path.push_back('/');
  const int listed = for_each_subfolder_name(fd, [&](std::string_view name) {
    const std::string sub_name(name);
    int sub = ::openat(fd, sub_name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (sub < 0) {
      const int e = errno;
      if (failed) failed->note(e, path + sub_name);
      if (unreadable && counts_as_failure(e))
        (*unreadable)(path + sub_name, "open " + quoted(std::string_view(path + sub_name)) + ": " + os_error_text(e));
      return;
    }
    visit_folder(sub, path + sub_name, below - 1, visit, failed, unreadable);
    ::close(sub);
  });
  if (failed) failed->note(listed, path);
  if (unreadable && counts_as_failure(listed))
    (*unreadable)(folder, "list " + quoted(std::string_view(folder)) + ": " + os_error_text(listed));
}

}  // namespace

RunFolderTop::~RunFolderTop() {
  if (fd >= 0) close_folder_handle(fd);
}

RunFolderTop open_run_folder_top(const std::filesystem::path& logs) {
  RunFolderTop top;
  top.fd = open_folder_handle(logs);
  if (top.fd < 0) {
    top.error = errno;
    return top;
  }
  top.base = logs.native();
  if (top.base.empty() || top.base.back() != '/') top.base.push_back('/');
  top.error = for_each_subfolder_name(top.fd, [&](std::string_view name) {
    if (name != "sweeps") top.names.emplace_back(name);
  });
  return top;
}

void visit_run_folders_in(const RunFolderTop& top, const std::string& name,
                          const std::function<void(const RunFolderVisit&)>& visit,
                          const RunFolderUnreadable* unreadable) {
  int sub = ::openat(top.fd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (sub < 0) {
    const int e = errno;
    if (unreadable && counts_as_failure(e))
      (*unreadable)(top.base + name, "open " + quoted(std::string_view(top.base + name)) + ": " + os_error_text(e));
    return;
  }
  // A run folder at the top, or up to three levels below it.
  visit_folder(sub, top.base + name, 3, visit, nullptr, unreadable);
  ::close(sub);
}

void visit_run_folders(const std::filesystem::path& logs, const std::function<void(const RunFolderVisit&)>& visit) {
  const RunFolderTop top = open_run_folder_top(logs);
  for (const std::string& name : top.names) visit_run_folders_in(top, name, visit);
}

std::vector<std::filesystem::path> walk_run_jsons(const std::filesystem::path& logs) {
  std::vector<std::filesystem::path> out;
  visit_run_folders(logs, [&](const RunFolderVisit& v) { out.push_back(v.sidecar); });
  return out;
}

std::optional<std::filesystem::path> find_run_json(std::string_view run_id) {
  std::filesystem::path logs = logs_root();
  if (!path_exists(logs)) return std::nullopt;
  for (const auto& sidecar : walk_run_jsons(logs)) {
    const std::string& s = sidecar.native();
    size_t slash = s.rfind('/');
    size_t start = s.rfind('/', slash == 0 ? 0 : slash - 1);
    const std::string name = s.substr(start + 1, slash - start - 1);
    if (name == run_id && is_valid_utf8(name)) return sidecar;
  }
  return std::nullopt;
}

Result<std::optional<std::filesystem::path>> find_run_folder_checked(std::string_view run_id) {
  using Found = std::optional<std::filesystem::path>;
  const std::filesystem::path logs = logs_root();
  auto failed_at = [](const std::string& where, int e) {
    return Err{"cannot look for the run's folder: " + qm::quoted(std::string_view(where)) + ": " + os_error_text(e)};
  };
  struct stat st {};
  if (::stat(logs.c_str(), &st) != 0) {
    if (errno == ENOENT) return Found{};
    return failed_at(logs.native(), errno);
  }
  // A run folder right under the logs folder (where the engine puts a run) is found without a
  // walk; the walk is for runs kept deeper.
  if (run_id != "sweeps" && is_plain_component(run_id) && is_valid_utf8(run_id)) {
    // A sidecar that could not be looked at may be there: the run is not taken for one elsewhere
    // or for none.
    const std::filesystem::path folder = logs / std::string(run_id);
    for (const char* name : {"config.json", "run.json"}) {
      auto kind = path_kind(folder / name);
      if (!kind) return Err{"cannot look for the run's folder: " + quoted(folder / name) + ": " + kind.error()};
      if (*kind) return Found{folder};
    }
  }
  const int top = ::open(logs.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return failed_at(logs.native(), errno);
  WalkFailure failed;
  Found found;
  const std::string base = logs.native() + (logs.native().ends_with('/') ? "" : "/");
  failed.note(for_each_subfolder_name(top,
                                      [&](std::string_view name) {
                                        if (name == "sweeps" || found) return;
                                        const std::string sub_name(name);
                                        int sub = ::openat(top, sub_name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
                                        if (sub < 0) {
                                          failed.note(errno, base + sub_name);
                                          return;
                                        }
                                        visit_folder(
                                            sub, base + sub_name, 3,
                                            [&](const RunFolderVisit& v) {
                                              const std::filesystem::path dir = v.sidecar.parent_path();
                                              if (!found && dir.filename().native() == run_id) found = dir;
                                            },
                                            &failed);
                                        ::close(sub);
                                      }),
              logs.native());
  ::close(top);
  if (found) return found;
  if (failed.error != 0) return failed_at(failed.path, failed.error);
  return Found{};
}

std::optional<std::filesystem::path> run_log_dir(std::string_view run_id) {
  auto sidecar = find_run_json(run_id);
  if (!sidecar) return std::nullopt;
  return sidecar->parent_path();
}

Status check_run_id(std::string_view run_id) {
  if (is_plain_component(run_id)) return ok_status();
  return Err{"invalid run id " + quoted(run_id) + ": not a plain folder name"};
}

Result<std::optional<RunRecord>> read_run_record(const std::filesystem::path& folder) {
  using Found = std::optional<RunRecord>;
  for (const char* name : {"config.json", "run.json"}) {
    auto file = folder / name;
    auto text = read_file_if_exists(file, kSmallFileMaxBytes);
    if (!text) return Err{"its record " + quoted(file) + " cannot be read: " + text.error()};
    if (!*text) continue;
    auto value = is_valid_utf8(**text) ? parse_json(**text) : std::nullopt;
    if (!value) return Err{"its record " + quoted(file) + " is damaged (not JSON)"};
    return Found(RunRecord{std::move(file), std::move(*value)});
  }
  return Found();
}

Result<std::optional<Json>> read_run_state(const std::filesystem::path& folder) {
  using State = std::optional<Json>;
  for (const char* name : {"config.json", "run.json"}) {
    const std::filesystem::path file = folder / name;
    auto kind = path_kind(file);
    if (!kind) return Err{"cannot look at " + quoted(file) + ": " + kind.error()};
    if (!*kind) continue;
    auto read = read_stored_text(file, kSmallFileMaxBytes);
    if (!read) return Err{read.error()};
    // A record that is there but no text, or no JSON, gives no state here: the runs' list names it.
    if (!read->text) return State();
    return parse_json(*read->text);
  }
  return State();
}

Result<std::optional<std::string>> read_run_status(std::string_view run_id, PidProbe probe) {
  using Answer = std::optional<std::string>;
  auto dir = run_log_dir(run_id);
  if (!dir) return Answer{};
  DerivedRunState state =
      probe == PidProbe::Probe ? derive_run_state(*dir) : derive_run_state_uncached(*dir, PidProbe::AssumeLive);
  if (state.status != "unknown") return Answer{state.status};
  const auto path = *dir / "run.json";
  if (!path_exists(path)) return Answer{};
  auto value = read_json_file_or_error(path, kSmallFileMaxBytes);
  if (!value) return Err{value.error()};
  if (value->is_object()) {
    auto it = value->find("status");
    if (it != value->end() && it->is_string()) return Answer{it->get<std::string>()};
  }
  return Answer{};
}

}  // namespace qm
