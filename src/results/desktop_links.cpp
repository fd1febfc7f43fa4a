/*
 * Opens a run's results from the desktop. Any folder handed to the desktop opener is first checked
 * to exist and made absolute. A run's vault folder opens as an Obsidian link when a vault name is
 * configured, and in the file manager otherwise. The link's note path is the folder's place under
 * the vault root, compared component by component. A vault is recognised by a ".obsidian" folder
 * under the given or default root.
 */
#include "results/desktop_links.hpp"

#include <vector>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/text_format.hpp"
#include "results/run_export.hpp"
#include "results/vault_writer.hpp"
#include "storage/app_paths.hpp"
#include "storage/config.hpp"
#include "storage/text_helpers.hpp"

namespace qm {

namespace {

// The path's components as the platform counts them: repeated separators and "." dropped.
std::vector<std::string> path_components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  // Iterating a path collapses repeated separators, and a trailing separator gives an empty
  // element that is skipped: "/a//b/./c/" yields "/", "a", "b", "c".
  for (const auto& part : p) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

// An existing path in absolute form, so that it can never read as an option of the opener.
std::optional<std::string> existing_absolute(const std::string& path) {
  if (path.empty() || !path_exists(path)) return std::nullopt;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return std::nullopt;
  return abs.native();
}

std::optional<std::string> obsidian_vault_name() {
  Json config = get_config();
  if (!config.is_object()) return std::nullopt;
  auto it = config.find("obsidian_vault_name");
  if (it == config.end() || !it->is_string()) return std::nullopt;
  // A name of only whitespace counts as unset, and a set name is used trimmed.
  std::string_view name = trim_unicode(it->get_ref<const std::string&>());
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

}  // namespace

std::string obsidian_link(const std::string& vault_name, const std::string& note_path) {
  return fmt::format("obsidian://open?vault={}&file={}", url_encode(vault_name), url_encode(note_path));
}

std::string run_note_path(const std::string& run_id, const std::filesystem::path& source,
                          const std::filesystem::path& vault_root) {
  std::vector<std::string> src = path_components(source), root = path_components(vault_root);
  // Whole components are compared, so "/vault2/x" is not under "/vault": "vault2" differs from
  // "vault".
  bool under = src.size() >= root.size() && std::equal(root.begin(), root.end(), src.begin());
  // A folder outside the vault root falls back to the run id: run "abc" gives "abc/4-insights".
  if (!under) return run_id + "/4-insights";
  std::string rel;
  // Root "/v" and source "/v/runs/abc" give "runs/abc/4-insights".
  for (size_t i = root.size(); i < src.size(); ++i) {
    if (!rel.empty()) rel += '/';
    rel += src[i];
  }
  return rel + "/4-insights";
}

Status reveal_in_finder(Desktop& desktop, const std::string& path) {
  auto target = existing_absolute(path);
  // The error names the path as the caller gave it, not its absolute form.
  if (!target) return Err{"path does not exist: " + path};
  if (auto s = desktop.open_external(*target); !s)
    return Err{fmt::format("open {}: {}", qm::quoted(std::string_view(path)), s.error())};
  return ok_status();
}

void open_output_folder(Desktop& desktop, const std::string& path) {
  log::info("open_output_folder: {}", path);
  // A missing path is not handed to the opener; the caller is answered the same either way.
  if (auto target = existing_absolute(path)) (void)desktop.open_external(*target);
}

Status open_vault_for_run(Desktop& desktop, const std::string& run_id) {
  // A run id that fails check_run_id is returned as the error before any folder is looked up.
  if (auto s = check_run_id(run_id); !s) return s;
  auto source = run_vault_source(run_id);
  if (!source) return Err{source.error()};
  const std::filesystem::path folder = std::move(*source);
  auto target = existing_absolute(folder.native());
  if (!target) {
    return Err{fmt::format("vault dir not found: {} (run {} may have been deleted or not yet written)", folder.native(),
                           run_id)};
  }
  auto name = obsidian_vault_name();
  if (!name) {
    // Without a vault name the folder still opens, and the call still succeeds.
    log::info("open_vault_for_run: obsidian_vault_name not set — opening {} in the file manager", folder.native());
    (void)desktop.open_external(*target);
    return ok_status();
  }
  auto root = vault_root();
  if (!root) return Err{root.error()};
  // Compared resolved: a recorded folder is known by its real path, the vault root may be reached
  // through a link.
  auto resolved = [](const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::path real = std::filesystem::canonical(p, ec);
    // A path that cannot be resolved, such as one that no longer exists, is compared as given.
    return ec ? p : real;
  };
  std::string link = obsidian_link(*name, run_note_path(run_id, resolved(folder), resolved(*root)));
  log::info("open_vault_for_run: {}", link);
  (void)desktop.open_external(link);
  return ok_status();
}

bool check_obsidian_vault(const std::optional<std::string>& path) {
  std::filesystem::path base;
  // A missing, empty or whitespace-only path falls back to default_vault_root.
  if (path && !trim_unicode(*path).empty()) {
    base = std::string(trim_unicode(*path));
  } else {
    base = default_vault_root();
  }
  std::filesystem::path marker = base / ".obsidian";
  bool result = is_dir_following_links(marker);
  log::info("check_obsidian_vault: {} → {}", marker.native(), result ? "true" : "false");
  return result;
}

}  // namespace qm
