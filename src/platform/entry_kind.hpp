#pragma once
// A look at a path that tells "nothing there" from "could not look": a command that removes or
// changes what it finds must not take a failed look (too many open files, a failing disk, a folder
// it may not enter) for an empty place and answer that it is done.
#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "platform/result.hpp"

namespace qm {

// The kind bits (S_IFDIR, S_IFREG, ...) of what the path names, following links; nothing when it
// names nothing (ENOENT, ENOTDIR: a link to nothing counts as nothing, as does a path holding a
// NUL byte); otherwise the system's text of the look that failed. The look opens the path (without
// reading it), so that it fails as the open that would follow it does.
Result<std::optional<mode_t>> look_up_kind(const std::filesystem::path& path);

}  // namespace qm
