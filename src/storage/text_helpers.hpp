#pragma once
// Small text and path helpers shared across the backend.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace qm {

std::string path_basename(std::string_view text);
std::string title_case(std::string_view text);
std::string url_encode(std::string_view text);
std::string tail_lines(std::string_view text, size_t n);
std::string sanitize_home_paths(std::string_view text);
// The bytes of the regular files below the folder (links not followed); 0 when it is not there, and
// the error of a listing or a look that fails.
Result<uint64_t> dir_size_bytes(const std::filesystem::path& dir);

// Unicode white space trimming (White_Space property) of UTF-8 text.
std::string_view trim_unicode(std::string_view text);
// The code point starting at byte i (U+FFFD for an invalid byte) and its length in bytes.
char32_t decode_utf8_at(std::string_view text, size_t i, size_t& len);
bool is_unicode_whitespace(char32_t c);

}  // namespace qm
