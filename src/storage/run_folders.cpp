#include "storage/run_folders.hpp"

#include <sys/stat.h>

#include "platform/files.hpp"
#include "platform/text_format.hpp"
#include "storage/app_paths.hpp"

namespace qm {

namespace {

bool exists_following_links(const std::filesystem::path& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0;
}

bool is_dir_following_links(const std::filesystem::path& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

template <class F>
void for_each_entry(const std::filesystem::path& folder, F&& f) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    f(it->path());
  }
}

}  // namespace

std::filesystem::path logs_root() { return state_root() / "logs"; }

std::optional<std::filesystem::path> run_state_sidecar(const std::filesystem::path& folder) {
  if (auto p = folder / "config.json"; exists_following_links(p)) return p;
  if (auto p = folder / "run.json"; exists_following_links(p)) return p;
  return std::nullopt;
}

void walk_for_sidecars(const std::filesystem::path& folder, unsigned depth, std::vector<std::filesystem::path>& out) {
  for_each_entry(folder, [&](const std::filesystem::path& entry) {
    if (!is_dir_following_links(entry)) return;
    if (auto sidecar = run_state_sidecar(entry)) {
      out.push_back(*sidecar);
    } else if (depth != 0) {
      walk_for_sidecars(entry, depth - 1, out);
    }
  });
}

std::vector<std::filesystem::path> walk_run_jsons(const std::filesystem::path& logs) {
  std::vector<std::filesystem::path> out;
  for_each_entry(logs, [&](const std::filesystem::path& entry) {
    if (!is_dir_following_links(entry)) return;
    if (entry.filename() == "sweeps") return;
    if (auto sidecar = run_state_sidecar(entry)) {
      out.push_back(*sidecar);
    } else {
      walk_for_sidecars(entry, 2, out);
    }
  });
  return out;
}

std::optional<std::filesystem::path> find_run_json(std::string_view run_id) {
  std::filesystem::path logs = logs_root();
  if (!exists_following_links(logs)) return std::nullopt;
  for (const auto& sidecar : walk_run_jsons(logs)) {
    std::string name = sidecar.parent_path().filename().native();
    if (name == run_id && is_valid_utf8(name)) return sidecar;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> run_log_dir(std::string_view run_id) {
  auto sidecar = find_run_json(run_id);
  if (!sidecar) return std::nullopt;
  return sidecar->parent_path();
}

std::optional<Json> read_run_state(const std::filesystem::path& folder) {
  auto sidecar = run_state_sidecar(folder);
  if (!sidecar) return std::nullopt;
  auto text = read_file(*sidecar);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return parse_json(*text);
}

}  // namespace qm
