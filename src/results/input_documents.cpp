#include "results/input_documents.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/text_format.hpp"
#include "results/result_files.hpp"
#include "results/run_paths.hpp"
#include "storage/run_folders.hpp"

namespace qm {

namespace {

using FolderId = std::pair<dev_t, ino_t>;

// The folder's identity when the path names a folder (following links); nothing when it names
// something else or nothing; the error when it could not be looked at.
Result<std::optional<FolderId>> folder_id(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::optional<FolderId>();
    return Err{"look at " + quoted(p) + ": " + os_error_text(errno)};
  }
  if (!S_ISDIR(st.st_mode)) return std::optional<FolderId>();
  return std::optional<FolderId>(FolderId{st.st_dev, st.st_ino});
}

std::string document_id(std::string rel) {
  while (rel.size() >= 3 && rel.compare(rel.size() - 3, 3, ".md") == 0) rel.resize(rel.size() - 3);
  return rel;
}

// The canonical path, or errno.
Result<std::filesystem::path> canonical(const std::filesystem::path& p, int& err);
bool inside(const std::filesystem::path& target, const std::filesystem::path& root);

// Whether the entry is a link whose real path lies outside the folder whose real path is given (a
// link to nothing counts as one); the error when it could not be looked at or resolved.
Result<bool> leads_out(const std::filesystem::path& entry, const std::filesystem::path* real_root) {
  if (!real_root) return false;
  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Err{"look at " + quoted(entry) + ": " + os_error_text(errno)};
  }
  if (!S_ISLNK(st.st_mode)) return false;
  int err = 0;
  auto real = canonical(entry, err);
  if (!real) {
    if (err == ENOENT || err == ENOTDIR || err == ELOOP) return true;
    return Err{"canonicalize " + quoted(entry) + ": " + real.error()};
  }
  return !inside(*real, *real_root);
}

// Called with each folder below the walked one as the walk enters it.
using FolderVisitor = std::function<void(const std::filesystem::path& folder)>;

// real_root, when given, confines the walk: a link whose real path leaves that folder is neither
// followed nor visited.
Status walk_files_guarded(const std::filesystem::path& folder, const std::filesystem::path& root,
                          std::set<FolderId>& open_folders, const DocumentFileVisitor& visit,
                          const std::filesystem::path* real_root = nullptr, const FolderVisitor* entered = nullptr) {
  auto entries = list_results_folder(folder);
  if (!entries) return Err{entries.error()};
  if (!*entries) return ok_status();
  for (const auto& entry : **entries) {
    auto out = leads_out(entry, real_root);
    if (!out) return Err{out.error()};
    if (*out) continue;
    auto id = folder_id(entry);
    if (!id) return Err{id.error()};
    if (*id) {
      // A link back to a folder that is being walked would never end.
      if (!open_folders.insert(**id).second) continue;
      if (entered) (*entered)(entry);
      if (auto walked = walk_files_guarded(entry, root, open_folders, visit, real_root, entered); !walked)
        return walked;
      open_folders.erase(**id);
      continue;
    }
    std::string rel = entry.lexically_relative(root).generic_string();
    if (auto visited = visit(rel, entry); !visited) return visited;
  }
  return ok_status();
}

// The canonical path, or errno.
Result<std::filesystem::path> canonical(const std::filesystem::path& p, int& err) {
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (!resolved) {
    err = errno;
    return Err{os_error_text(err)};
  }
  std::filesystem::path out(resolved);
  std::free(resolved);
  return out;
}

bool inside(const std::filesystem::path& target, const std::filesystem::path& root) {
  auto t = target.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++t) {
    if (t == target.end() || *t != *r) return false;
  }
  return true;
}

// The walk of a folder from the start: the folder itself is among those being walked.
Status walk_from(const std::filesystem::path& folder, const std::filesystem::path& root,
                 const DocumentFileVisitor& visit, const std::filesystem::path* real_root,
                 const FolderVisitor* entered = nullptr) {
  std::set<FolderId> open_folders;
  auto id = folder_id(folder);
  if (!id) return Err{id.error()};
  if (!*id) return ok_status();
  open_folders.insert(**id);
  return walk_files_guarded(folder, root, open_folders, visit, real_root, entered);
}

// Whether a document id lies below the folder whose path below the documents folder is given.
bool holds_document(const Json& documents, const std::string& folder_rel) {
  const std::string prefix = folder_rel + "/";
  for (auto it = documents.begin(); it != documents.end(); ++it)
    if (it.key().starts_with(prefix)) return true;
  return false;
}

}  // namespace

Status walk_document_files(const std::filesystem::path& folder, const DocumentFileVisitor& visit) {
  int err = 0;
  auto real_root = canonical(folder, err);
  if (!real_root) {
    if (err == ENOENT || err == ENOTDIR || err == ELOOP) return ok_status();
    return Err{"canonicalize " + quoted(folder) + ": " + real_root.error()};
  }
  return walk_from(folder, folder, visit, &*real_root);
}

Status walk_md(const std::filesystem::path& folder, const std::filesystem::path& root, Json& out) {
  // The engine names each document "<id>.md" and makes a folder only to hold documents: a folder
  // named so that holds none stands in a document's place.
  std::vector<std::filesystem::path> md_folders;
  const FolderVisitor entered = [&](const std::filesystem::path& f) {
    const std::string name = f.filename().native();
    auto ext = name_extension(name);
    if (ext && *ext == "md") md_folders.push_back(f);
  };
  auto walked = walk_from(
      folder, root,
      [&](const std::string& rel, const std::filesystem::path& file) -> Status {
        const std::string name = file.filename().native();
        auto ext = name_extension(name);
        if (!ext || *ext != "md") return ok_status();
        auto text = read_results_text(file);
        if (!text) return Err{text.error()};
        if (*text) json_set(out, document_id(rel), std::move(**text));
        return ok_status();
      },
      nullptr, &entered);
  if (!walked) return walked;
  for (const auto& f : md_folders)
    if (!holds_document(out, f.lexically_relative(root).generic_string()))
      return Err{"read " + quoted(f) + ": not a regular file"};
  return ok_status();
}

Result<Json> read_run_preprocessed_inputs(std::string_view run_id) {
  Json out = Json::object();
  auto run = results_run_folder(run_id);
  if (!run) return Err{run.error()};
  if (!*run) return out;
  auto docs = documents_dir(**run);
  if (auto walked = walk_md(docs, docs, out); !walked) return Err{walked.error()};
  return out;
}

Result<std::string> read_run_file(std::string_view run_id, std::string_view rel_path) {
  if (!rel_path.empty() && rel_path.front() == '/')
    return Err{fmt::format("rel_path must be relative, got {}", quoted(rel_path))};

  // Components as the path reader sees them: empty ones dropped, "." kept only at the start.
  size_t i = 0;
  bool first = true;
  while (i <= rel_path.size()) {
    size_t j = rel_path.find('/', i);
    if (j == std::string_view::npos) j = rel_path.size();
    std::string_view comp = rel_path.substr(i, j - i);
    if (comp == "..") return Err{"rel_path may not contain ParentDir"};
    if (comp == "." && first) return Err{"rel_path may not contain CurDir"};
    if (!comp.empty()) first = false;
    i = j + 1;
  }

  auto run = run_log_dir(run_id);
  if (!run) return Err{fmt::format("run dir not found for run {}", run_id)};

  constexpr std::string_view kPrefix = "0-inputs/";
  if (rel_path.substr(0, kPrefix.size()) != kPrefix)
    return Err{fmt::format("read_run_file only serves 0-inputs/* paths now; rendered views go through the per-stage "
                           "structured-data commands. Got: {}",
                           rel_path)};
  std::string_view rest = rel_path.substr(kPrefix.size());
  std::filesystem::path docs = documents_dir(*run);
  std::filesystem::path target = docs / std::filesystem::path(std::string(rest));

  int err = 0;
  auto docs_real = canonical(docs, err);
  if (!docs_real) return Err{fmt::format("canonicalize {}: {}", quoted(docs), docs_real.error())};
  // A NUL would cut the path short at the system call and name another file.
  if (rest.find('\0') != std::string_view::npos)
    return Err{fmt::format("canonicalize {}: file name contained an unexpected NUL byte", quoted(target))};
  auto target_real = canonical(target, err);
  if (!target_real) {
    if (err == ENOENT) return Err{fmt::format("file not available: {}", rest)};
    return Err{fmt::format("canonicalize {}: {}", quoted(target), target_real.error())};
  }
  if (!inside(*target_real, *docs_real)) return Err{fmt::format("rel_path escapes its root: {}", quoted(*target_real))};

  struct stat st {};
  if (::stat(target_real->c_str(), &st) != 0)
    return Err{fmt::format("stat {}: {}", quoted(*target_real), os_error_text(errno))};
  if (!S_ISREG(st.st_mode)) return Err{fmt::format("{} is not a file", quoted(*target_real))};

  // Any size will do: only the head is read.
  auto file = open_regular_file(*target_real, std::numeric_limits<uint64_t>::max());
  if (!file) return Err{fmt::format("open {}: {}", quoted(*target_real), file.error())};
  const uint64_t size = file->size;
  std::string buf;
  buf.reserve(static_cast<size_t>(std::min(size, kRunFileCapBytes)));
  char chunk[65536];
  while (buf.size() < kRunFileCapBytes) {
    size_t want = std::min<size_t>(sizeof chunk, kRunFileCapBytes - buf.size());
    ssize_t n = ::read(file->fd.get(), chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{fmt::format("read {}: {}", quoted(*target_real), os_error_text(errno))};
    }
    if (n == 0) break;
    buf.append(chunk, static_cast<size_t>(n));
  }
  std::string text = utf8_lossy(buf);
  if (size <= kRunFileCapBytes) return text;
  return fmt::format("{}\n\n_… file truncated at {} MiB; open in an external editor for the full contents._", text, 4);
}

}  // namespace qm
