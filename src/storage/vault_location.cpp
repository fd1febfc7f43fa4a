/*
 * Finds the vault root and whether the settings chose it, checks that a chosen root exists, and
 * tells run notes folders by their names.
 */
#include "storage/vault_location.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/safe_paths.hpp"
#include "platform/text_format.hpp"
#include "storage/app_paths.hpp"
#include "storage/config.hpp"
#include "storage/timestamps.hpp"

namespace qm {

Result<VaultLocation> vault_location() {
  auto root = vault_root();
  if (!root) return Err{root.error()};
  // A setting that names the default folder counts as not chosen.
  const bool chosen = *root != default_vault_root();
  return VaultLocation{std::move(*root), chosen};
}

Status vault_root_reachable(const VaultLocation& vault) {
  auto kind = path_kind(vault.root);
  if (!kind) return Err{fmt::format("look at the vault folder {}: {}", quoted(vault.root), kind.error())};
  // An empty inner value means nothing is at the path.
  if (!kind->has_value()) {
    if (!vault.chosen) return ok_status();
    return Err{fmt::format("The vault folder {} is not there. Is the drive connected?", quoted(vault.root))};
  }
  return ok_status();
}

bool is_run_notes_name(std::string_view name) { return is_plain_component(name) && is_run_id_form(name); }

}  // namespace qm
