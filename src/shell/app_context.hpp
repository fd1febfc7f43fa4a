#pragma once
// The application context: everything the window needs that is fixed when the program is built
// (identity, the window "main", the updater settings, the permission set of the page's calls to
// the host's own operations, and the embedded page files). Built once at start on a thread with
// an 8 MiB stack; GTK-independent.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "trust/update_settings.hpp"

namespace qm {

// One embedded page file, stored as a Brotli stream.
struct EmbeddedAsset {
  const char* path;          // "/index.html", "/assets/index-<hash>.js"
  const char* content_type;  // served as Content-Type
  const unsigned char* data;
  size_t size;      // compressed bytes
  size_t raw_size;  // bytes when decompressed
};

struct AssetTable {
  const EmbeddedAsset* assets = nullptr;
  size_t count = 0;
};

struct WindowConfig {
  std::string label;
  std::string url;  // a path inside the asset table
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool resizable = true;
  bool drag_drop = true;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_description;
  std::vector<WindowConfig> windows;
  UpdaterSettings updater;
  std::vector<std::string> icons;
  // The host operations the page may call, for the window "main" only.
  std::vector<std::string> permissions;
  std::vector<std::string> opener_scope;  // glob patterns ("https://*")
  AssetTable assets;
  std::unordered_map<std::string_view, const EmbeddedAsset*> asset_index;

  const EmbeddedAsset* find_asset(std::string_view path) const;
};

// The page's origin and the Content-Security-Policy every served document carries.
inline constexpr std::string_view kPageOrigin = "app://localhost";
extern const char* const kContentSecurityPolicy;

// Builds the context from the embedded asset table. Pure: no files, processes or events.
AppContext make_generated_context(const AssetTable& assets);

// Runs build on a new thread with an 8 MiB stack and waits for it. When build throws, writes one
// line to standard error and ends the process with exit status 101.
AppContext build_context_or_exit(const std::function<AppContext()>& build);

// The names the page uses for the host's own operations; they never reach the command registry.
inline constexpr std::string_view kHostCommandPrefix = "shell:";
inline bool is_host_command(std::string_view cmd) {
  return cmd.substr(0, kHostCommandPrefix.size()) == kHostCommandPrefix;
}

// Whether the page in window `label` may call the host operation `cmd`; the refusal text if not.
std::optional<std::string> check_host_permission(const AppContext& context, std::string_view label,
                                                 std::string_view cmd);
// Whether the opener may open this address for the page.
bool opener_scope_allows(const AppContext& context, std::string_view url);

}  // namespace qm
