#include "trust/local_model.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "platform/entry_kind.hpp"
#include "platform/files.hpp"
#include "platform/folder_at.hpp"
#include "platform/log.hpp"
#include "platform/safe_paths.hpp"
#include "platform/text_format.hpp"
#include "storage/app_paths.hpp"
#include "storage/config.hpp"
#include "storage/deletion.hpp"
#include "storage/text_helpers.hpp"
#include "trust/progress_runner.hpp"

namespace qm {

namespace {

// The model a command names, else the configured one; the settings' read error when they are
// needed and cannot be read (the default model is never taken in the configured one's place).
Result<std::string> request_model(const std::optional<std::string>& model) {
  if (model) {
    std::string_view t = trim_unicode(*model);
    if (!t.empty()) return std::string(t);
  }
  return configured_mlx_model();
}

// Whether listing the folder yields a first entry; false when it cannot be listed.
bool has_entry(const std::filesystem::path& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    found = true;
    break;
  }
  closedir(d);
  return found;
}

// Whether the path names a regular file (links followed); a look that fails is the error.
Result<bool> holds_regular_file(const std::filesystem::path& path) {
  auto kind = look_up_kind(path);
  if (!kind) return Err{quoted(path) + ": " + kind.error()};
  return *kind && S_ISREG(**kind);
}

// Whether the folder holds a whole model: its configuration, its tokenizer and at least one file
// of weights, each a regular file. A folder a download or a removal left half made is not one. A
// look that fails is the error, never "not downloaded".
Result<bool> holds_whole_model(const std::filesystem::path& dir) {
  auto kind = look_up_kind(dir);
  if (!kind) return Err{quoted(dir) + ": " + kind.error()};
  if (!*kind || !S_ISDIR(**kind)) return false;
  auto config = holds_regular_file(dir / "config.json");
  if (!config || !*config) return config;
  auto tokenizer = holds_regular_file(dir / "tokenizer.json");
  if (tokenizer && !*tokenizer) tokenizer = holds_regular_file(dir / "tokenizer.model");
  if (!tokenizer || !*tokenizer) return tokenizer;
  UniqueFd folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!folder) return Err{quoted(dir) + ": " + os_error_text(errno)};
  auto names = folder_entry_names(folder.get());
  if (!names) return Err{quoted(dir) + ": " + names.error()};
  for (const std::string& name : *names) {
    if (!name.ends_with(".safetensors")) continue;
    auto weights = holds_regular_file(dir / name);
    if (!weights || *weights) return weights;
  }
  return false;
}

// Whether inner lies strictly inside outer, compared component by component.
bool strictly_inside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return i != inner.end();
}

}  // namespace

Result<std::string> configured_mlx_model() {
  auto config = load_config();
  if (!config) return Err{config.error()};
  if (config->is_object()) {
    auto it = config->find("local_mlx_model");
    if (it != config->end() && it->is_string()) {
      std::string_view t = trim_unicode(it->get_ref<const std::string&>());
      if (!t.empty()) return std::string(t);
    }
  }
  return std::string(kDefaultMlxModel);
}

std::filesystem::path models_dir() { return state_root() / "models"; }

Status check_model_id(std::string_view id) {
  size_t slash = id.find('/');
  if (slash != std::string_view::npos && is_plain_component(id.substr(0, slash)) &&
      is_plain_component(id.substr(slash + 1)))
    return ok_status();
  return Err{fmt::format("invalid model id {}: expected organisation/name", quoted(id))};
}

Result<Json> local_model_status() {
  auto configured = configured_mlx_model();
  if (!configured) return Err{configured.error()};
  const std::string& id = *configured;
  std::filesystem::path dir = models_dir() / id;
  // An id that is not organisation/name is never looked up: its path could lie anywhere.
  bool downloaded = false;
  if (check_model_id(id)) {
    auto whole = holds_whole_model(dir);
    if (!whole) return Err{"the local model cannot be looked at: " + whole.error()};
    downloaded = *whole;
  }
  uint64_t size = 0;
  if (downloaded) {
    auto measured = dir_size_bytes(dir);
    if (!measured) return Err{"the local model cannot be measured: " + measured.error()};
    size = *measured;
  }
  Json status = Json::object();
  status["model"] = id;
  status["downloaded"] = downloaded;
  // The program runs on every Linux system it was built for; there is no minimum to compare.
  status["os_supported"] = true;
  status["path"] = utf8_lossy(dir.native());
  status["size_bytes"] = size;
  return status;
}

Status delete_mlx_model(const std::optional<std::string>& model) {
  auto requested = request_model(model);
  if (!requested) return Err{requested.error()};
  const std::string& id = *requested;
  if (auto s = check_model_id(id); !s) return s;
  const std::filesystem::path models = models_dir();
  const std::filesystem::path dir = models / id;
  // Only a look that succeeded may say the model is not there: a failed one is this delete's error.
  auto kind = look_up_kind(dir);
  if (!kind) return Err{"delete model: the model folder " + quoted(dir) + " cannot be looked at: " + kind.error()};
  if (!*kind) return ok_status();

  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(dir, ec);
  if (ec) return Err{os_error_text(ec)};
  std::filesystem::path canonical_models = std::filesystem::canonical(models, ec);
  if (ec) return Err{os_error_text(ec)};
  // Strictly inside: the models folder itself, and anything a link leads out to, stay.
  if (!strictly_inside(canonical, canonical_models))
    return Err{"refusing to delete outside models dir: " + quoted(canonical)};

  // Out of sight in one rename, then removed: a removal cut short never leaves half a model in
  // the model's place.
  std::string trash_name = "model-" + id;
  std::replace(trash_name.begin(), trash_name.end(), '/', '-');
  if (auto s = delete_state_entry(canonical, trash_name); !s) return Err{"delete model: " + s.error()};

  // Tidy the organisation folder when this was its last model.
  std::filesystem::path org = dir.parent_path();
  if (org != models && is_dir_following_links(org) && !has_entry(org)) std::filesystem::remove(org, ec);

  log::info("delete_mlx_model: removed {}", quoted(canonical));
  return ok_status();
}

void remove_unfinished_downloads() {
  const std::filesystem::path models = models_dir();
  std::error_code ec;
  std::vector<std::filesystem::path> partial;
  for (std::filesystem::directory_iterator it(models, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().native().starts_with(".partial-")) partial.push_back(it->path());
  for (const auto& path : partial) {
    std::filesystem::remove_all(path, ec);
    if (ec) log::warn("remove_unfinished_downloads: {}: {}", quoted(path), os_error_text(ec));
    else log::info("remove_unfinished_downloads: removed {}", quoted(path));
  }
}

Status download_mlx_model(EventSink& events, const std::optional<std::string>& model) {
  auto requested = request_model(model);
  if (!requested) return Err{requested.error()};
  const std::string& id = *requested;
  if (auto s = check_model_id(id); !s) return s;
  return stream_python_progress(events, ProgressRun{"engine.download_model",
                                                    "model-download-progress",
                                                    "download_mlx_model",
                                                    {"--model", id}});
}

Status setup_local(EventSink& events, const std::optional<std::string>& mode) {
  std::vector<std::string> args;
  if (mode && *mode == "verify") args.push_back("--verify-only");
  return stream_python_progress(events, ProgressRun{"engine.setup_local", "setup-progress", "setup_local", args});
}

}  // namespace qm
