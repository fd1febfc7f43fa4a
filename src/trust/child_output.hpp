#pragma once
// What the verification and local-model operations share about their Python children: the
// scrubbing of the service keys out of child output before it is logged or shown.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "platform/event_sink.hpp"
#include "platform/json.hpp"

namespace qm {

// The text with the user's key, the built-in key and each of extra_keys replaced.
std::string scrub_keys(std::string text, const std::vector<std::string>& extra_keys = {});

// The number of lines of the text (0 for empty text; a final line break ends the last line).
size_t count_lines(std::string_view text);

}  // namespace qm
