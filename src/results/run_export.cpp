#include "results/run_export.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/text_format.hpp"
#include "results/vault_writer.hpp"
#include "storage/app_paths.hpp"
#include "platform/json.hpp"
#include "storage/run_folders.hpp"
#include "storage/text_helpers.hpp"

namespace qm {

namespace {

// Whether inner is outer or lies below it, comparing canonical paths component by component.
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

std::string rewrite_wiki_links(std::string_view text, const std::string& from, const std::string& to) {
  const std::string needle = "[[" + from;
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(needle, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out += "[[";
    out += to;
    pos = hit + needle.size();
  }
  out.append(text.substr(pos));
  return out;
}

struct FolderId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FolderId&) const = default;
};

std::optional<FolderId> folder_id(const std::filesystem::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return std::nullopt;
  return FolderId{st.st_dev, st.st_ino};
}

struct CopyWalk {
  const std::pair<std::string, std::string>& rename;
  bool rename_active;
  std::vector<FolderId> open_sources;     // source folders on the way down to the current one
  std::vector<FolderId> created_targets;  // folders this copy has made
};

bool seen(const std::vector<FolderId>& ids, const FolderId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

Status copy_file_entry(CopyWalk& walk, const std::filesystem::path& from, const std::filesystem::path& to,
                       const std::string& name) {
  if (walk.rename_active && name.ends_with(".md")) {
    auto text = read_file_or_error(from, kDocumentMaxBytes);
    if (!text) return Err{text.error()};
    if (!is_valid_utf8(*text)) return Err{"stream did not contain valid UTF-8"};
    return write_file(to, rewrite_wiki_links(*text, walk.rename.first, walk.rename.second));
  }
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return Err{os_error_text(ec)};
  return ok_status();
}

Status copy_tree(CopyWalk& walk, const std::filesystem::path& source, const std::filesystem::path& target) {
  if (auto s = create_vault_dirs(target); !s) return s;
  if (auto id = folder_id(target)) walk.created_targets.push_back(*id);
  auto source_id = folder_id(source);
  if (source_id) walk.open_sources.push_back(*source_id);

  std::error_code ec;
  std::filesystem::directory_iterator it(source, ec);
  if (ec) return Err{os_error_text(ec)};
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return Err{os_error_text(ec)};
    const std::filesystem::path& from = it->path();
    std::string name = from.filename().native();
    if (!is_valid_utf8(name) || name.starts_with('.')) continue;
    std::filesystem::path to = target / name;
    struct stat st {};
    if (stat(from.c_str(), &st) != 0) continue;  // a dangling link
    if (S_ISDIR(st.st_mode)) {
      FolderId id{st.st_dev, st.st_ino};
      if (seen(walk.open_sources, id) || seen(walk.created_targets, id)) {
        log::warn("copy_dir_recursive: not entering {} again (link cycle)", from.native());
        continue;
      }
      if (auto s = copy_tree(walk, from, to); !s) return s;
    } else if (S_ISREG(st.st_mode)) {
      if (auto s = copy_file_entry(walk, from, to, name); !s) return s;
    }
  }
  if (source_id) walk.open_sources.pop_back();
  return ok_status();
}

}  // namespace

std::filesystem::path run_vault_source(std::string_view run_id) {
  // The notes are written under the current vault root; the folder the run's sidecar recorded
  // may be one the user has since moved away from (and may hold what the user chose to leave).
  std::filesystem::path current = run_vault_folder(run_id);
  std::error_code ec;
  if (std::filesystem::is_directory(current, ec)) return current;
  if (auto sidecar = find_run_json(run_id)) {
    if (auto state = read_json_file(*sidecar, kSmallFileMaxBytes); state && state->is_object()) {
      auto it = state->find("vault_dir");
      if (it != state->end() && it->is_string()) return std::filesystem::path(it->get<std::string>());
    }
  }
  return current;
}

std::string export_leaf(const std::string& run_id, const std::optional<std::string>& label) {
  std::string base = run_id;
  if (label) {
    std::string_view trimmed = trim_unicode(*label);
    if (!trimmed.empty()) base = std::string(trimmed);
  }
  for (char& c : base) {
    // NUL would cut the name short where the system reads it; it becomes "_" like a separator.
    if (c == '/' || c == ':' || c == '\\' || c == '\0') c = '_';
  }
  size_t dots = base.find_first_not_of('.');
  if (dots == std::string::npos) return run_id;
  return base.substr(dots);
}

Status copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& target,
                          const std::pair<std::string, std::string>& rename) {
  CopyWalk walk{rename, rename.first != rename.second, {}, {}};
  return copy_tree(walk, source, target);
}

Result<std::pair<std::string, bool>> export_target_path(const std::string& run_id, const std::string& dest,
                                                        const std::optional<std::string>& label) {
  if (auto s = check_run_id(run_id); !s) return Err{s.error()};
  if (!is_dir_following_links(dest)) return Err{"destination not a directory: " + dest};
  std::filesystem::path target = std::filesystem::path(dest) / export_leaf(run_id, label);
  return std::make_pair(target.string(), path_exists(target));
}

Status export_run(const std::string& run_id, const std::string& dest, const std::optional<std::string>& label,
                  bool overwrite) {
  if (auto s = check_run_id(run_id); !s) return s;
  std::filesystem::path source = run_vault_source(run_id);
  if (!path_exists(source)) return Err{"vault dir not found for run " + run_id};
  if (!is_dir_following_links(dest)) return Err{"destination not a directory: " + dest};
  std::string leaf = export_leaf(run_id, label);
  std::filesystem::path target = std::filesystem::path(dest) / leaf;

  std::error_code src_ec, target_ec, dest_ec;
  std::filesystem::path source_canon = std::filesystem::canonical(source, src_ec);
  std::filesystem::path target_canon = std::filesystem::canonical(target, target_ec);
  if (!src_ec && !target_ec && source_canon == target_canon) {
    log::info("export_run: src == target ({}) — no-op (vault dir already at dest)", source_canon.native());
    return ok_status();
  }

  // What the export removes and fills is the entry named leaf in the real destination folder
  // (a link there is replaced, not followed). It must neither hold the source nor lie inside it.
  // Without both real paths the two cannot be told apart, so nothing is done.
  if (src_ec) return Err{fmt::format("resolve {}: {}", quoted(source), os_error_text(src_ec))};
  std::filesystem::path dest_canon = std::filesystem::canonical(dest, dest_ec);
  if (dest_ec) return Err{fmt::format("resolve {}: {}", quoted(std::filesystem::path(dest)), os_error_text(dest_ec))};
  std::filesystem::path target_real = dest_canon / leaf;
  if (is_within(source_canon, target_real)) {
    return Err{fmt::format("export target {} contains the run's vault folder {}; nothing was changed", quoted(target),
                           quoted(source_canon))};
  }
  if (is_within(target_real, source_canon)) {
    return Err{fmt::format("export target {} lies inside the run's vault folder {}; nothing was changed",
                           quoted(target), quoted(source_canon))};
  }

  if (path_exists(target)) {
    if (!overwrite) {
      log::info("export_run: target {} exists, overwrite=false, returning EXISTS", target.native());
      return Err{"EXISTS:" + target.string()};
    }
    // An earlier export is a folder; a file under that name is not taken for one.
    if (auto s = remove_folder_tree(target); !s) {
      return Err{fmt::format("remove existing {}: {}", quoted(target), s.error())};
    }
  }

  log::info("export_run: {} → {}", source.native(), target.native());
  if (auto s = copy_dir_recursive(source, target, {run_id, leaf}); !s) {
    return Err{fmt::format("copy {} → {}: {}", quoted(source), quoted(target), s.error())};
  }
  return ok_status();
}

Result<std::string> export_default_dir() {
  std::filesystem::path folder = default_vault_root();
  if (!path_exists(folder)) {
    if (auto s = create_vault_dirs(folder); !s)
      return Err{fmt::format("create_dir_all {}: {}", quoted(folder), s.error())};
    log::info("export_default_dir: created {}", folder.native());
  }
  return utf8_lossy(folder.native());
}

void pick_export_dir(Desktop& desktop, const std::optional<std::string>& default_path, PickFolderDone done) {
  // The dialog belongs to the UI thread: shown at once when called there, otherwise handed to it.
  auto show = [&desktop, default_path, done = std::move(done)]() mutable {
    if (!desktop.on_ui_thread()) {
      done(Err{"pick_export_dir: not on main thread"});
      return;
    }
    FolderDialogRequest request;
    request.title = "Export selected runs";
    request.accept_label = "Export";
    request.default_path = default_path;
    request.can_create_folders = true;
    desktop.pick_folder(request,
                        [done = std::move(done)](std::optional<std::string> choice) { done(std::move(choice)); });
  };
  if (desktop.on_ui_thread()) {
    show();
  } else {
    desktop.run_on_ui(std::move(show));
  }
}

}  // namespace qm
