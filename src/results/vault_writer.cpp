#include "results/vault_writer.hpp"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/safe_paths.hpp"
#include "platform/text_format.hpp"
#include "storage/config.hpp"

namespace qm {

namespace {

constexpr size_t kReadmeRecentRuns = 20;
// The first line of the README this application writes at the vault root; a README that does not
// start with it is the user's own.
constexpr std::string_view kReadmeFirstLine = "# Quillmere runs";

bool has_nul(const std::filesystem::path& p) { return p.native().find('\0') != std::string::npos; }

template <size_t N>
bool is_one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Removes one managed file, or the link standing in its place; a failure is left for the
// following write to overwrite.
void remove_managed_file(const std::filesystem::path& entry) {
  struct stat st {};
  if (lstat(entry.c_str(), &st) == 0) unlink(entry.c_str());
}

// Whether the vault root's README may be (re)written: there is none, or the one there is ours.
// Anything that cannot be read as a file (a folder, a dangling link) is left alone.
bool readme_is_ours(const std::filesystem::path& readme) {
  struct stat st {};
  if (lstat(readme.c_str(), &st) != 0) return errno == ENOENT;
  auto text = read_file(readme, kDocumentMaxBytes);
  if (!text) return false;
  std::string_view first(*text);
  first = first.substr(0, first.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  return first == kReadmeFirstLine;
}

}  // namespace

Status remove_folder_tree(const std::filesystem::path& entry) {
  struct stat st {};
  if (has_nul(entry) || lstat(entry.c_str(), &st) != 0) return ok_status();
  if (S_ISLNK(st.st_mode)) {
    if (unlink(entry.c_str()) != 0) return Err{os_error_text(errno)};
    return ok_status();
  }
  if (!S_ISDIR(st.st_mode)) return Err{os_error_text(ENOTDIR)};
  std::error_code ec;
  std::filesystem::remove_all(entry, ec);
  if (ec) return Err{os_error_text(ec)};
  return ok_status();
}

Status create_vault_dirs(const std::filesystem::path& dir) {
  if (has_nul(dir)) return Err{"file name contained an unexpected NUL byte"};
  std::string path = dir.native();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return ok_status();
  if (mkdir(path.c_str(), 0777) == 0) return ok_status();
  int err = errno;
  if (err != ENOENT) {
    if (is_dir_following_links(path)) return ok_status();
    return Err{os_error_text(err)};
  }
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty() || parent == path) return Err{os_error_text(err)};
  if (auto s = create_vault_dirs(parent); !s) return s;
  if (mkdir(path.c_str(), 0777) == 0) return ok_status();
  err = errno;
  if (is_dir_following_links(path)) return ok_status();
  return Err{os_error_text(err)};
}

std::filesystem::path run_vault_folder(std::string_view run_id) { return vault_root() / std::string(run_id); }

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

  std::filesystem::path folder = run_vault_folder(run_id);
  if (auto s = create_vault_dirs(folder); !s) return Err{fmt::format("create {}: {}", quoted(folder), s.error())};

  for (std::string_view name : kManagedVaultFolders) {
    std::filesystem::path entry = folder / std::string(name);
    if (auto s = remove_folder_tree(entry); !s) return Err{fmt::format("remove {}: {}", quoted(entry), s.error())};
  }
  for (std::string_view name : kManagedVaultFiles) remove_managed_file(folder / std::string(name));

  for (const auto& [rel, text] : writes) {
    std::filesystem::path target = folder / rel;
    std::filesystem::path parent = target.parent_path();
    if (auto s = create_vault_dirs(parent); !s) return Err{fmt::format("mkdir {}: {}", quoted(parent), s.error())};
    if (auto s = write_file(target, *text); !s) return Err{fmt::format("write {}: {}", quoted(target), s.error())};
  }

  log::info("write_run_vault: run_id={} files={} → {}", run_id, files.size(), folder.native());
  if (auto s = write_vault_root_readme(); !s) log::warn("write_vault_root_readme: {}", s.error());
  return ok_status();
}

Status write_vault_root_readme() {
  std::filesystem::path root = vault_root();
  if (!path_exists(root)) return ok_status();

  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return Err{fmt::format("read_dir {}: {}", quoted(root), os_error_text(ec))};
  struct RunFolder {
    std::string name;
    bool has_insights;
  };
  std::vector<RunFolder> folders;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path& p = it->path();
    std::string name = p.filename().native();
    if (!is_valid_utf8(name) || name.starts_with('.') || !is_dir_following_links(p)) continue;
    folders.push_back({name, path_exists(p / "4-insights.md")});
  }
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

  std::filesystem::path readme = root / "README.md";
  if (!readme_is_ours(readme)) {
    log::info("write_vault_root_readme: {} is not one this application wrote; left as it is", quoted(readme));
    return ok_status();
  }
  if (auto s = write_file(readme, text); !s) return Err{fmt::format("write {}: {}", quoted(readme), s.error())};
  return ok_status();
}

}  // namespace qm
