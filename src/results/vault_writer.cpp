#include "results/vault_writer.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/safe_paths.hpp"
#include "platform/text_format.hpp"
#include "results/folder_replace.hpp"
#include "storage/config.hpp"
#include "storage/vault_location.hpp"

namespace qm {

namespace {

constexpr size_t kReadmeRecentRuns = 20;
// The first line of the README this application writes at the vault root; a README that does not
// start with it is the user's own.
constexpr std::string_view kReadmeFirstLine = "# Quillmere runs";

template <size_t N>
bool is_one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_managed_name(std::string_view name) {
  return is_one_of(name, kManagedVaultFolders) || is_one_of(name, kManagedVaultFiles);
}

constexpr const char* kReadmeName = "README.md";
// Where the README is written before it takes its name: hidden, like every entry this application
// keeps for itself in the vault.
constexpr const char* kReadmeTemporary = ".README.md.quillmere-tmp";

// Whether the vault root's README may be (re)written: there is none, an empty one (what an
// interrupted write of ours once left), or the one there is ours. Its text then ("" for none);
// nothing for a link in its place, a folder, anything that is no regular file, or the user's own,
// which are left alone. One that cannot be looked at or read is an error.
Result<std::optional<std::string>> our_readme_text(int root_fd) {
  using Ours = std::optional<std::string>;
  auto file = open_regular_file_nofollow_at(root_fd, kReadmeName, kSmallFileMaxBytes);
  if (!file) {
    struct stat st {};
    if (fstatat(root_fd, kReadmeName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return Ours(std::string());
      return Err{os_error_text(errno)};
    }
    // A regular file of ours in size that did not open (too many open files, a failing disk).
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kSmallFileMaxBytes) return Err{file.error()};
    return Ours();
  }
  std::string text;
  if (auto s = read_regular_file_from(*file, 0, kSmallFileMaxBytes, text); !s) return Err{s.error()};
  if (text.empty()) return Ours(std::move(text));
  std::string_view first(text);
  first = first.substr(0, first.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  if (first != kReadmeFirstLine) return Ours();
  return Ours(std::move(text));
}

// Removes the README's temporary: what a write of ours cut short (the application killed) left.
void remove_readme_temporary(int root_fd) {
  if (unlinkat(root_fd, kReadmeTemporary, 0) != 0 && errno != ENOENT)
    log::warn("remove {}: {}", kReadmeTemporary, os_error_text(errno));
}

// The README replaced whole: written to a temporary sibling, synced, renamed over the old one, and
// the folder synced.
Status write_readme_at(int root_fd, std::string_view text) {
  Status s = write_file_at(root_fd, kReadmeTemporary, text, 0666, true);
  if (s && renameat(root_fd, kReadmeTemporary, root_fd, kReadmeName) != 0) s = Err{os_error_text(errno)};
  if (!s) {
    unlinkat(root_fd, kReadmeTemporary, 0);
    return s;
  }
  return sync_fd(root_fd);
}

// Syncs the folder that holds path, so that an entry just made in it lasts.
Status sync_parent_folder(const std::string& path) { return sync_dir(std::filesystem::path(path).parent_path()); }

// Writes the notes into the (empty) staging folder; error texts name where each note is going.
Status write_notes(int stage_fd, const std::filesystem::path& folder,
                   const std::vector<std::pair<std::filesystem::path, const std::string*>>& writes) {
  FreshNames names;
  for (const auto& [rel, text] : writes) {
    UniqueFd dir;
    int at = stage_fd;
    std::string inside;  // the folder reached, below the run folder ("" or ending in "/")
    std::filesystem::path parent = rel.parent_path();
    for (const auto& part : parent) {
      if (!names.was_made(inside, part.native())) {
        if (auto s = names.claim(at, inside, part.native()); !s)
          return Err{fmt::format("mkdir {}: {}", quoted(folder / parent), s.error())};
        if (mkdirat(at, part.c_str(), 0777) != 0)
          return Err{fmt::format("mkdir {}: {}", quoted(folder / parent), os_error_text(errno))};
      }
      auto next = open_folder_at(at, part.native());
      // A note already written under the name the key needs as a folder.
      if (!next) return Err{fmt::format("mkdir {}: {}", quoted(folder / parent), os_error_text(EEXIST))};
      dir = std::move(*next);
      at = dir.get();
      inside += part.native() + "/";
    }
    if (auto s = names.claim(at, inside, rel.filename().native()); !s)
      return Err{fmt::format("write {}: {}", quoted(folder / rel), s.error())};
    if (auto s = write_file_at(at, rel.filename().native(), *text, 0666); !s)
      return Err{fmt::format("write {}: {}", quoted(folder / rel), s.error())};
  }
  return ok_status();
}

}  // namespace

Status create_vault_dirs(const std::filesystem::path& dir) {
  if (has_nul(dir)) return Err{"file name contained an unexpected NUL byte"};
  std::string path = dir.native();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return ok_status();
  if (mkdir(path.c_str(), 0777) == 0) return sync_parent_folder(path);
  int err = errno;
  if (err != ENOENT) {
    if (is_dir_following_links(path)) return ok_status();
    return Err{os_error_text(err)};
  }
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty() || parent == path) return Err{os_error_text(err)};
  if (auto s = create_vault_dirs(parent); !s) return s;
  if (mkdir(path.c_str(), 0777) == 0) return sync_parent_folder(path);
  err = errno;
  if (is_dir_following_links(path)) return ok_status();
  return Err{os_error_text(err)};
}

Result<std::filesystem::path> run_vault_folder(std::string_view run_id) {
  auto root = vault_root();
  if (!root) return Err{root.error()};
  return *root / std::string(run_id);
}

Result<std::filesystem::path> managed_relative_path(const std::string& key) {
  if (!key.empty() && key.front() == '/') return Err{"rel path must be relative: " + key};
  if (key.find('\0') != std::string::npos)
    return Err{"rel path may not contain a NUL byte: " + qm::quoted(std::string_view(key))};
  // Split as the platform splits paths: "/" separates, empty segments and "." segments are
  // dropped, except that a leading "." is a component of its own.
  std::vector<std::string_view> parts;
  std::string_view rest(key);
  if (rest == "." || rest.starts_with("./")) return Err{"rel path may not contain CurDir: " + key};
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") return Err{"rel path may not contain ParentDir: " + key};
    parts.push_back(seg);
  }
  bool managed = (parts.size() == 1 && is_one_of(parts[0], kManagedVaultFiles)) ||
                 (parts.size() >= 2 && is_one_of(parts[0], kManagedVaultFolders));
  if (!managed) return Err{"rel path lies outside the run's managed entries: " + key};
  std::filesystem::path rel;
  for (std::string_view p : parts) rel /= std::string(p);
  return rel;
}

Status write_run_vault(const std::string& run_id, const std::vector<std::pair<std::string, std::string>>& files) {
  if (auto s = check_run_id(run_id); !s) return s;
  // Every key is checked first, so a refused request leaves the earlier notes in place.
  std::vector<std::pair<std::filesystem::path, const std::string*>> writes;
  writes.reserve(files.size());
  for (const auto& [key, text] : files) {
    auto rel = managed_relative_path(key);
    if (!rel) return Err{rel.error()};
    writes.emplace_back(std::move(rel.value()), &text);
  }

  auto configured = vault_location();
  if (!configured) return Err{fmt::format("write the notes of run {}: {}", run_id, configured.error())};
  const std::filesystem::path root = configured->root;
  std::filesystem::path folder = root / run_id;
  // The default vault folder is made when missing; one the settings name must be there (its drive
  // connected), or the notes would land in the drive's empty mount point.
  if (configured->chosen && !has_nul(root)) {
    if (auto there = vault_root_reachable(*configured); !there) return there;
  } else if (auto s = create_vault_dirs(root); !s) {
    return Err{fmt::format("create {}: {}", quoted(folder), s.error())};
  }
  // The vault root is the user's choice and may be reached through a link; nothing below it is.
  UniqueFd root_fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return Err{fmt::format("create {}: {}", quoted(folder), os_error_text(errno))};

  // The new notes are written beside the old ones and swapped in only when all are on disk.
  FolderReplacement replacement{root_fd.get(), run_id, folder.native(), 0777, InPlace::refuse, is_managed_name};
  if (auto s = replace_folder(replacement, [&](int stage_fd) { return write_notes(stage_fd, folder, writes); }); !s)
    return s;

  log::info("write_run_vault: run_id={} files={} → {}", run_id, files.size(), folder.native());
  rewrite_vault_summary();
  return ok_status();
}

void rewrite_vault_summary() {
  if (auto s = write_vault_root_readme(); !s) log::warn("write_vault_root_readme: {}", s.error());
}

void finish_interrupted_vault_writes() {
  auto configured = vault_root();
  if (!configured) {
    log::warn("finish_interrupted_vault_writes: {}", configured.error());
    return;
  }
  const std::filesystem::path root = std::move(*configured);
  UniqueFd root_fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return;
  remove_readme_temporary(root_fd.get());
  auto names = folder_entry_names(root_fd.get());
  if (!names) {
    log::warn("finish_interrupted_vault_writes: read_dir {}: {}", quoted(root), names.error());
    return;
  }
  std::vector<std::string> runs;
  for (const std::string& name : *names) {
    for (std::string_view ending : {kStagingName, kSetAsideName}) {
      if (!name.starts_with('.') || !name.ends_with(ending) || name.size() <= ending.size() + 1) continue;
      std::string run_id = name.substr(1, name.size() - 1 - ending.size());
      if (is_run_notes_name(run_id)) runs.push_back(std::move(run_id));
    }
  }
  std::sort(runs.begin(), runs.end());
  runs.erase(std::unique(runs.begin(), runs.end()), runs.end());
  for (const std::string& run_id : runs) {
    const std::filesystem::path folder = root / run_id;
    FolderReplacement replacement{root_fd.get(), run_id, folder.native(), 0777, InPlace::refuse, is_managed_name};
    if (auto s = finish_interrupted_replacement(replacement); !s)
      log::warn("finish_interrupted_vault_writes: {}", s.error());
    else log::info("finish_interrupted_vault_writes: finished the write of {} cut short", quoted(folder));
  }
}

Status write_vault_root_readme(WithoutSummary without) {
  auto configured = vault_root();
  if (!configured) return Err{configured.error()};
  const std::filesystem::path root = std::move(*configured);
  const std::filesystem::path readme = root / kReadmeName;
  if (has_nul(root)) return ok_status();
  UniqueFd root_fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) {
    if (errno == ENOENT) return ok_status();
    return Err{fmt::format("write {}: {}", quoted(readme), os_error_text(errno))};
  }
  // What a write of ours cut short left goes first, whatever comes of this one.
  remove_readme_temporary(root_fd.get());
  if (without == WithoutSummary::Leave) {
    struct stat st {};
    if (fstatat(root_fd.get(), kReadmeName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return ok_status();
      return Err{fmt::format("look at {}: {}", quoted(readme), os_error_text(errno))};
    }
  }

  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return Err{fmt::format("read_dir {}: {}", quoted(root), os_error_text(ec))};
  struct RunFolder {
    std::string name;
    bool has_insights;
  };
  // A folder or insights note that cannot be looked at would leave a run out of the summary or
  // unlinked: the old summary stays.
  std::vector<RunFolder> folders;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path& p = it->path();
    std::string name = p.filename().native();
    // The user's own folders in the vault (an existing notes vault's) are no runs.
    if (!is_run_notes_name(name)) continue;
    auto kind = path_kind(p);
    if (!kind) return Err{fmt::format("stat {}: {}", quoted(p), kind.error())};
    if (*kind != S_IFDIR) continue;
    const std::filesystem::path insights = p / "4-insights.md";
    auto insights_kind = path_kind(insights);
    if (!insights_kind) return Err{fmt::format("stat {}: {}", quoted(insights), insights_kind.error())};
    folders.push_back({name, insights_kind->has_value()});
  }
  // A listing cut short would leave runs out of the summary: the old one stays.
  if (ec) return Err{fmt::format("read_dir {}: {}", quoted(root), os_error_text(ec))};
  // Byte-wise, descending: run ids sort newest first.
  std::sort(folders.begin(), folders.end(), [](const RunFolder& a, const RunFolder& b) { return a.name > b.name; });

  std::vector<std::string> lines = {std::string(kReadmeFirstLine) + "\n",
                                    fmt::format("Total runs: {}\n", folders.size()), "## Most recent\n"};
  for (size_t i = 0; i < folders.size() && i < kReadmeRecentRuns; ++i) {
    const RunFolder& f = folders[i];
    std::string target = f.has_insights ? f.name + "/4-insights" : f.name;
    lines.push_back(fmt::format("- [[{}|{}]]", target, f.name));
  }
  if (folders.size() > kReadmeRecentRuns) {
    lines.push_back(fmt::format("\n*(+{} older runs)*", folders.size() - kReadmeRecentRuns));
  }
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  text += '\n';

  auto ours = our_readme_text(root_fd.get());
  if (!ours) return Err{fmt::format("read {}: {}", quoted(readme), ours.error())};
  if (!*ours) {
    log::info("write_vault_root_readme: {} is not one this application wrote; left as it is", quoted(readme));
    return ok_status();
  }
  // A summary that already says what the runs say stays as it is (each start compares).
  if (**ours == text) return ok_status();
  if (auto s = write_readme_at(root_fd.get(), text); !s)
    return Err{fmt::format("write {}: {}", quoted(readme), s.error())};
  return ok_status();
}

}  // namespace qm
