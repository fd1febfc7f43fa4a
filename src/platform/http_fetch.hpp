#pragma once
// HTTP transfers with libcurl for the updater: https everywhere, plain http only to a loopback
// address; redirects only to https.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace qm {

// Whether the address may be fetched: a valid URL with scheme https, or http to localhost,
// 127.0.0.0/8 or ::1. The error names the reason.
Status check_fetch_url(const std::string& url);

// The address with its last path segment replaced by name ("…/latest.json" -> "…/latest-rc.json").
Result<std::string> sibling_url(const std::string& url, const std::string& name);

// Fetches a small text (at most max_bytes). A status of 400 or more is an error.
Result<std::string> http_get(const std::string& url, uint64_t max_bytes = 1 << 20);

// Streams the body into the file (created 0600, replaced). on_piece gets each piece's length and
// the size the server announced, or nothing when it announced none. A status of 400 or more
// fails at once: nothing of its body reaches the file or on_piece.
using PieceFn = std::function<void(uint64_t length, std::optional<uint64_t> total)>;
Status http_download(const std::string& url, const std::filesystem::path& file, const PieceFn& on_piece,
                     uint64_t max_bytes);

}  // namespace qm
