#include "results/run_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/safe_paths.hpp"
#include "platform/text_format.hpp"
#include "results/folder_replace.hpp"
#include "results/vault_writer.hpp"
#include "storage/app_paths.hpp"
#include "storage/config.hpp"
#include "platform/json.hpp"
#include "storage/run_folders.hpp"
#include "storage/text_helpers.hpp"
#include "storage/vault_location.hpp"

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

// The text a link in the copy gets when the link stays inside the vault folder: its own text when
// it is relative and climbs no higher than the folder (".." only at its start), an absolute link
// into the folder made relative; nothing when it leads out. rel_depth is how many folders below
// the vault folder the link lies.
std::optional<std::string> link_inside(const std::string& text, size_t rel_depth,
                                       const std::vector<std::filesystem::path>& roots) {
  if (text.empty()) return std::nullopt;
  std::vector<std::string> parts = path_names(text);
  if (text.front() != '/') {
    size_t climbs = 0;
    bool below = false;
    for (const auto& p : parts) {
      if (p != "..") {
        below = true;
      } else if (below || ++climbs > rel_depth) {
        return std::nullopt;
      }
    }
    return text;
  }
  for (const auto& root : roots) {
    std::vector<std::string> root_parts = path_names(root.native());
    if (parts.size() < root_parts.size() || !std::equal(root_parts.begin(), root_parts.end(), parts.begin())) continue;
    std::string out;
    for (size_t i = 0; i < rel_depth; ++i) out += out.empty() ? ".." : "/..";
    for (size_t i = root_parts.size(); i < parts.size(); ++i) {
      if (parts[i] == "..") return std::nullopt;
      if (!out.empty()) out += '/';
      out += parts[i];
    }
    return out.empty() ? "." : out;
  }
  return std::nullopt;
}

struct CopyWalk {
  std::pair<std::string, std::string> rename;
  bool rename_active;
  std::vector<std::filesystem::path> roots;  // the vault folder's path as found and resolved
  std::vector<std::string> skipped_links;    // below the vault folder, "/"-separated
  FreshNames made = {};                      // what the copy made, folder by folder
};

Status copy_link(CopyWalk& walk, int from_fd, int to_fd, const std::string& name, const std::string& rel,
                 size_t depth) {
  std::string text(4096, '\0');
  ssize_t n = readlinkat(from_fd, name.c_str(), text.data(), text.size());
  if (n < 0) return Err{os_error_text(errno)};
  text.resize(static_cast<size_t>(n) < text.size() ? static_cast<size_t>(n) : 0);
  auto inside = link_inside(text, depth, walk.roots);
  if (!inside) {
    log::warn("export_run: the link {} leads outside the run's vault folder; not copied",
              quoted(std::string_view(rel)));
    walk.skipped_links.push_back(rel);
    return ok_status();
  }
  if (symlinkat(inside->c_str(), to_fd, name.c_str()) != 0) return Err{os_error_text(errno)};
  return ok_status();
}

Status copy_file_at(CopyWalk& walk, int from_fd, int to_fd, const std::string& name, mode_t mode) {
  const bool rewrite = walk.rename_active && name.ends_with(".md");
  auto from = open_regular_file_nofollow_at(from_fd, name, rewrite ? kDocumentMaxBytes : UINT64_MAX);
  if (!from) return Err{from.error()};
  if (rewrite) {
    std::string text;
    if (auto s = read_regular_file_from(*from, 0, kDocumentMaxBytes, text); !s) return s;
    // The links are found byte by byte: a note that holds a byte that is not UTF-8 keeps it.
    return write_file_at(to_fd, name, rewrite_wiki_links(text, walk.rename.first, walk.rename.second), mode);
  }
  UniqueFd to(openat(to_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!to) return Err{os_error_text(errno)};
  char buf[65536];
  for (;;) {
    ssize_t got = read(from->fd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Err{os_error_text(errno)};
    if (got == 0) break;
    if (!write_all_fd(to.get(), std::string_view(buf, static_cast<size_t>(got)))) return Err{os_error_text(errno)};
  }
  if (close(to.release()) != 0) return Err{os_error_text(errno)};
  return ok_status();
}

// Copies the entries of one open folder into another; rel is the folder's place below the vault
// folder ("" or ending in "/"). Links are never followed: each is copied as a link or skipped.
Status copy_entries(CopyWalk& walk, int from_fd, int to_fd, const std::string& rel, size_t depth) {
  auto names = folder_entry_names(from_fd);
  if (!names) return Err{names.error()};
  for (const std::string& name : *names) {
    // A note named after a file whose name is not UTF-8 is copied with its name's bytes.
    if (name.starts_with('.')) continue;
    struct stat st {};
    if (fstatat(from_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Err{os_error_text(errno)};
    // What the copy makes is no more open than what it copies (and the umask applies).
    const mode_t mode = st.st_mode & 0777;
    // Two names the destination's drive takes for one (letter case) would leave one note out.
    if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))
      if (auto s = walk.made.claim(to_fd, rel, name); !s) return s;
    if (S_ISLNK(st.st_mode)) {
      if (auto s = copy_link(walk, from_fd, to_fd, name, rel + name, depth); !s) return s;
    } else if (S_ISDIR(st.st_mode)) {
      if (mkdirat(to_fd, name.c_str(), mode) != 0) return Err{os_error_text(errno)};
      auto from = open_folder_at(from_fd, name);
      if (!from) return Err{from.error()};
      auto to = open_folder_at(to_fd, name);
      if (!to) return Err{to.error()};
      if (auto s = copy_entries(walk, from->get(), to->get(), rel + name + "/", depth + 1); !s) return s;
    } else if (S_ISREG(st.st_mode)) {
      if (auto s = copy_file_at(walk, from_fd, to_fd, name, mode); !s) return s;
    }
  }
  return ok_status();
}

// The folder the run's sidecar recorded, resolved, when it lies below the vault root; the error
// naming what could not be looked at or read, or the sidecar that is not JSON (a damaged record
// is never taken for a run that recorded no folder).
Result<std::optional<std::filesystem::path>> recorded_vault_dir(std::string_view run_id,
                                                                const std::filesystem::path& vault) {
  using Recorded = std::optional<std::filesystem::path>;
  auto folder = find_run_folder_checked(run_id);
  if (!folder) return Err{folder.error()};
  if (!*folder) return Recorded();
  auto record = read_run_record(**folder);
  if (!record) return Err{record.error()};
  if (!*record || !(*record)->value.is_object()) return Recorded();
  const Json& state = (*record)->value;
  auto it = state.find("vault_dir");
  if (it == state.end() || !it->is_string()) return Recorded();
  std::filesystem::path recorded(it->get<std::string>());
  if (has_nul(recorded)) return Recorded();
  std::error_code ec, root_ec;
  std::filesystem::path real = std::filesystem::canonical(recorded, ec);
  std::filesystem::path root = std::filesystem::canonical(vault, root_ec);
  if (ec || root_ec) return Recorded();
  if (real == root || !is_within(real, root)) {
    log::warn("run {}: the recorded vault folder {} lies outside the vault root {}; not used", run_id, quoted(recorded),
              quoted(root));
    return Recorded();
  }
  return Recorded(real);
}

// Where each export under way records its target before it swaps the new copy in: a start after a
// kill finishes (or undoes) every one recorded, wherever it lies (a USB stick the next export may
// never write to again).
std::filesystem::path unfinished_exports_dir() { return state_root() / ".unfinished-exports"; }

constexpr std::string_view kLeftoverEndings[] = {kStagingName, kSetAsideName};

// The record's name for a target: stable, so that a second export to the same folder shares it.
std::string export_record_name(const std::filesystem::path& folder, const std::string& leaf) {
  uint64_t h = 1469598103934665603ULL;  // FNV-1a over the folder, a NUL and the name
  for (char c : folder.native() + std::string(1, '\0') + leaf) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  return fmt::format("{:016x}.json", h);
}

// The record names the target's folder and the device that folder lies on: a stick taken out
// leaves its mount point, an empty folder of another file system, where nothing of the export is.
Status record_export(const std::filesystem::path& folder, dev_t device, const std::string& leaf, mode_t mode,
                     const std::string& name) {
  const auto dir = unfinished_exports_dir();
  if (auto s = create_dir_durable(dir); !s) return Err{fmt::format("create {}: {}", quoted(dir), s.error())};
  // The folder as its bytes (see to_compact_keeping_bytes): the start after a kill finds it again.
  const std::string text = to_compact_keeping_bytes(
      Json{{"folder", folder.native()}, {"name", leaf}, {"mode", mode}, {"device", static_cast<uint64_t>(device)}});
  if (auto s = write_file_atomic(dir / name, text + "\n"); !s)
    return Err{fmt::format("write {}: {}", quoted(dir / name), s.error())};
  return ok_status();
}

FolderReplacement export_replacement(int dest_fd, const std::string& leaf, const std::filesystem::path& target,
                                     mode_t mode) {
  return {dest_fd, leaf, target.native(), mode, InPlace::replace_link, [](std::string_view name) {
            return !name.starts_with('.');
          }};
}

}  // namespace

void finish_interrupted_exports() {
  const auto dir = unfinished_exports_dir();
  std::error_code ec;
  std::vector<std::filesystem::path> records, cut_short;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".json") records.push_back(it->path());
    // A record whose write was cut short never took its name: the export it was for had not begun.
    else if (it->path().filename().native().ends_with(".json.tmp")) cut_short.push_back(it->path());
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    log::warn("finish_interrupted_exports: list {}: {}", quoted(dir), os_error_text(ec));
    return;
  }
  for (const auto& left : cut_short)
    if (::unlink(left.c_str()) != 0 && errno != ENOENT)
      log::warn("finish_interrupted_exports: remove {}: {}", quoted(left), os_error_text(errno));
  for (const auto& record : records) {
    auto value = read_json_file_or_error(record, kSmallFileMaxBytes);
    const Json* v = value ? &*value : nullptr;
    if (!v || !v->is_object() || !v->contains("folder") || !(*v)["folder"].is_string() || !v->contains("name") ||
        !(*v)["name"].is_string()) {
      log::warn("finish_interrupted_exports: {} is not an export's record ({}); left as it is", quoted(record),
                value ? "not the expected keys" : value.error());
      continue;
    }
    const std::filesystem::path folder = (*v)["folder"].get<std::string>();
    const std::string leaf = (*v)["name"].get<std::string>();
    const mode_t mode =
        v->contains("mode") && (*v)["mode"].is_number_unsigned() ? (*v)["mode"].get<mode_t>() & 0777 : 0755;
    if (!is_plain_component(leaf)) continue;
    UniqueFd folder_fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_fd) {
      // A stick that is not plugged in: its export is finished at a later start.
      log::info("finish_interrupted_exports: {} is not there now ({}); finished later", quoted(folder),
                os_error_text(errno));
      continue;
    }
    // The folder is there, but on another device than the export's (the stick's mount point, left
    // while the stick is out): the export is finished once the stick is back.
    struct stat folder_st {};
    if (fstat(folder_fd.get(), &folder_st) != 0) {
      log::warn("finish_interrupted_exports: look at {}: {}; finished later", quoted(folder), os_error_text(errno));
      continue;
    }
    if (v->contains("device") && (*v)["device"].is_number_unsigned() &&
        (*v)["device"].get<uint64_t>() != static_cast<uint64_t>(folder_st.st_dev)) {
      log::info("finish_interrupted_exports: {} is on another device now (its own not mounted); finished later",
                quoted(folder));
      continue;
    }
    const auto target = folder / leaf;
    if (auto s = finish_interrupted_replacement(export_replacement(folder_fd.get(), leaf, target, mode)); !s) {
      log::warn("finish_interrupted_exports: {}", s.error());
      continue;
    }
    log::info("finish_interrupted_exports: finished the export to {} cut short", quoted(target));
    if (::unlink(record.c_str()) != 0 && errno != ENOENT)
      log::warn("finish_interrupted_exports: remove {}: {}", quoted(record), os_error_text(errno));
  }
}

Result<std::filesystem::path> run_vault_source(std::string_view run_id) {
  // The notes are written under the current vault root; the folder the run's sidecar recorded
  // may be one the user has since moved away from (and may hold what the user chose to leave).
  // Whatever stands at the current place counts, a link too (it is never followed); a look there
  // that fails is not taken for nothing there.
  auto vault = vault_root();
  if (!vault) return Err{vault.error()};
  std::filesystem::path current = *vault / std::string(run_id);
  struct stat st {};
  if (has_nul(current)) return current;
  if (lstat(current.c_str(), &st) == 0) return current;
  if (errno != ENOENT)
    return Err{fmt::format("the notes of run {} in {}: {}", run_id, quoted(current), os_error_text(errno))};
  auto recorded = recorded_vault_dir(run_id, *vault);
  if (!recorded) return Err{fmt::format("the notes of run {}: {}", run_id, recorded.error())};
  return recorded->value_or(current);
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

Result<std::pair<std::string, bool>> export_target_path(const std::string& run_id, const std::string& dest,
                                                        const std::optional<std::string>& label) {
  if (auto s = check_run_id(run_id); !s) return Err{s.error()};
  if (!is_dir_following_links(dest)) return Err{"destination not a directory: " + dest};
  std::filesystem::path target = std::filesystem::path(dest) / export_leaf(run_id, label);
  struct stat st {};
  if (lstat(target.c_str(), &st) == 0) return std::make_pair(target.string(), true);
  if (errno != ENOENT) return Err{fmt::format("{}: {}", quoted(target), os_error_text(errno))};
  return std::make_pair(target.string(), false);
}

Result<std::vector<std::string>> export_run(const std::string& run_id, const std::string& dest,
                                            const std::optional<std::string>& label, bool overwrite) {
  if (auto s = check_run_id(run_id); !s) return Err{s.error()};
  auto found = run_vault_source(run_id);
  if (!found) return Err{found.error()};
  const std::filesystem::path source = std::move(*found);
  struct stat source_st {};
  if (has_nul(source)) return Err{"vault dir not found for run " + run_id};
  if (lstat(source.c_str(), &source_st) != 0) {
    if (errno == ENOENT) {
      // Its vault folder not there (a drive out) is said as such.
      if (auto vault = vault_location(); vault && vault->chosen)
        if (auto there = vault_root_reachable(*vault); !there) return Err{there.error()};
      return Err{"vault dir not found for run " + run_id};
    }
    return Err{fmt::format("the notes of run {} in {}: {}", run_id, quoted(source), os_error_text(errno))};
  }
  if (!is_dir_following_links(dest)) return Err{"destination not a directory: " + dest};
  if (!S_ISDIR(source_st.st_mode)) {
    return Err{fmt::format("the run's vault folder {} is not a folder (a link there is not followed)", quoted(source))};
  }
  std::string leaf = export_leaf(run_id, label);
  std::filesystem::path target = std::filesystem::path(dest) / leaf;

  std::error_code src_ec, target_ec, dest_ec;
  std::filesystem::path source_canon = std::filesystem::canonical(source, src_ec);
  std::filesystem::path target_canon = std::filesystem::canonical(target, target_ec);
  if (!src_ec && !target_ec && source_canon == target_canon) {
    log::info("export_run: src == target ({}) — no-op (vault dir already at dest)", source_canon.native());
    return std::vector<std::string>{};
  }

  // What the export replaces and fills is the entry named leaf in the real destination folder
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

  UniqueFd source_fd(open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!source_fd) return Err{fmt::format("open {}: {}", quoted(source), os_error_text(errno))};
  UniqueFd dest_fd(open(dest_canon.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dest_fd) return Err{fmt::format("open {}: {}", quoted(dest_canon), os_error_text(errno))};

  struct stat target_st {};
  if (fstatat(dest_fd.get(), leaf.c_str(), &target_st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!overwrite) {
      log::info("export_run: target {} exists, overwrite=false, returning EXISTS", target.native());
      return Err{"EXISTS:" + target.string()};
    }
    // An earlier export is a folder (or a link, which goes itself); a file is not taken for one.
    if (!S_ISDIR(target_st.st_mode) && !S_ISLNK(target_st.st_mode))
      return Err{fmt::format("remove existing {}: {}", quoted(target), os_error_text(ENOTDIR))};
  }

  log::info("export_run: {} → {}", source.native(), target.native());
  CopyWalk walk{{run_id, leaf}, run_id != leaf, {source, source_canon}, {}};
  FolderReplacement replacement = export_replacement(dest_fd.get(), leaf, target, source_st.st_mode & 0777);
  auto fill = [&](int stage_fd) -> Status {
    if (auto s = copy_entries(walk, source_fd.get(), stage_fd, "", 0); !s)
      return Err{fmt::format("copy {} → {}: {}", quoted(source), quoted(target), s.error())};
    return ok_status();
  };
  // The target is recorded before anything beside it changes, and the record goes once the
  // export is whole; an export that fails keeps it, so that the next start finishes its leftovers.
  const std::string record = export_record_name(dest_canon, leaf);
  struct stat dest_st {};
  if (fstat(dest_fd.get(), &dest_st) != 0)
    return Err{fmt::format("look at {}: {}", quoted(dest_canon), os_error_text(errno))};
  if (auto s = record_export(dest_canon, dest_st.st_dev, leaf, source_st.st_mode & 0777, record); !s)
    return Err{fmt::format("export to {}: {}", quoted(target), s.error())};
  if (auto s = replace_folder(replacement, fill); !s) return Err{s.error()};
  // A copy the replacement could not remove beside the target is the next start's to remove.
  const bool left_beside = std::any_of(std::begin(kLeftoverEndings), std::end(kLeftoverEndings), [&](auto ending) {
    struct stat st {};
    const std::string name = "." + leaf + std::string(ending);
    return fstatat(dest_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
  });
  if (!left_beside && ::unlink((unfinished_exports_dir() / record).c_str()) != 0 && errno != ENOENT)
    log::warn("export_run: remove {}: {}", quoted(unfinished_exports_dir() / record), os_error_text(errno));
  return std::move(walk.skipped_links);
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
