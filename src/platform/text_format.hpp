#pragma once
// Formatting helpers for messages: the quoted form of strings and paths, system error texts.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The quoted form: between double quotes, with double quotes, backslashes and control
// characters escaped by a backslash.
std::string quoted(std::string_view text);
inline std::string quoted(const std::filesystem::path& p) { return quoted(std::string_view(p.native())); }

// The operating system's description of an errno value, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int err);
// The text of a std::error_code from the filesystem library, in the same shape.
std::string os_error_text(const std::error_code& ec);

// Whether the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);
// The code point of the UTF-8 sequence at byte i and, in len, its length, read from its lead and
// continuation bytes alone (an overlong form or a surrogate reads as what it encodes); nothing
// when a byte is not where the form needs it or the text ends inside the sequence.
std::optional<char32_t> utf8_code_point_at(std::string_view s, size_t i, size_t& len);
// Length of the valid UTF-8 sequence starting at byte i, or 0 when it is invalid: overlong forms,
// surrogates and code points past U+10FFFF are invalid too.
size_t utf8_sequence_length(std::string_view s, size_t i);
// Replaces each invalid UTF-8 sequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace qm
