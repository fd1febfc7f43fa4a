#include "trust/local_model.hpp"

#include <dirent.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "platform/entry_kind.hpp"
#include "platform/files.hpp"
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

std::string request_model(const std::optional<std::string>& model) {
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

// Whether the folder holds a whole model: its configuration, its tokenizer and at least one file
// of weights, each a regular file. A folder a download or a removal left half made is not one.
bool holds_whole_model(const std::filesystem::path& dir) {
  if (!is_regular_following_links(dir / "config.json")) return false;
  if (!is_regular_following_links(dir / "tokenizer.json") && !is_regular_following_links(dir / "tokenizer.model"))
    return false;
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool weights = false;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name.ends_with(".safetensors") && is_regular_following_links(dir / std::string(name))) {
      weights = true;
      break;
    }
  }
  closedir(d);
  return weights;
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

std::string configured_mlx_model() {
  Json config = get_config();
  if (config.is_object()) {
    auto it = config.find("local_mlx_model");
    if (it != config.end() && it->is_string()) {
      std::string_view t = trim_unicode(it->get_ref<const std::string&>());
      if (!t.empty()) return std::string(t);
    }
  }
  return kDefaultMlxModel;
}

std::filesystem::path models_dir() { return state_root() / "models"; }

Status check_model_id(std::string_view id) {
  size_t slash = id.find('/');
  if (slash != std::string_view::npos && is_plain_component(id.substr(0, slash)) &&
      is_plain_component(id.substr(slash + 1)))
    return ok_status();
  return Err{fmt::format("invalid model id {}: expected organisation/name", quoted(id))};
}

Json local_model_status() {
  std::string id = configured_mlx_model();
  std::filesystem::path dir = models_dir() / id;
  // An id that is not organisation/name is never looked up: its path could lie anywhere.
  bool valid = static_cast<bool>(check_model_id(id));
  bool downloaded = valid && is_dir_following_links(dir) && holds_whole_model(dir);
  Json status = Json::object();
  status["model"] = id;
  status["downloaded"] = downloaded;
  // The program runs on every Linux system it was built for; there is no minimum to compare.
  status["os_supported"] = true;
  status["path"] = utf8_lossy(dir.native());
  status["size_bytes"] = downloaded ? dir_size_bytes(dir) : 0;
  return status;
}

Status delete_mlx_model(const std::optional<std::string>& model) {
  std::string id = request_model(model);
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
  std::string id = request_model(model);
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
