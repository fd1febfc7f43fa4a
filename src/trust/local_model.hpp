#pragma once
// The on-device model: which one is meant, where it lives under "models" in the state root,
// whether it is there and how large it is, downloading and deleting it, and checking the local
// setup. Model ids are "organisation/name", two plain path components; any other id is refused
// before a path is built from it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "platform/json.hpp"
#include "trust/child_output.hpp"

namespace qm {

inline constexpr const char* kDefaultMlxModel = "mlx-community/Qwen3.5-9B-4bit";

// The configuration's "local_mlx_model" when it is a non-blank string (trimmed), else the default;
// the settings' read error when they are there and cannot be read.
Result<std::string> configured_mlx_model();
std::filesystem::path models_dir();
// Whether the id is "organisation/name" with two plain components; the refusal text if not.
Status check_model_id(std::string_view id);

// {"model", "downloaded", "os_supported", "path", "size_bytes"} of the configured model; a read of
// the settings or a look at the model's folder that fails is the error.
Result<Json> local_model_status();
// Removes the model's folder, which must lie strictly inside the models folder.
Status delete_mlx_model(const std::optional<std::string>& model);
// At start, by the owner of the state folder: removes what downloads cut short left in the models
// folder (their hidden ".partial-" folders). Failures are logged.
void remove_unfinished_downloads();
// Runs the engine's download module for the model, streaming "model-download-progress".
Status download_mlx_model(EventSink& events, const std::optional<std::string>& model);
// Runs the engine's local-setup module ("--verify-only" for mode "verify"), streaming
// "setup-progress".
Status setup_local(EventSink& events, const std::optional<std::string>& mode);

}  // namespace qm
