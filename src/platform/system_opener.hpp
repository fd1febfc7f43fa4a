#pragma once
// Hands a path or a link to the desktop's default application through xdg-open.
//
// Only two kinds of value ever reach the opener: an existing absolute path, or a link whose
// scheme is on the short allowed list. Both begin with a character that cannot start an option,
// so no value can turn into an option of the opener, and the value is always its one argument.
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace qm {

// The program that opens a path or a link in its default application.
inline constexpr const char* kSystemOpener = "/usr/bin/xdg-open";

// Whether the value is a link whose scheme may be opened ("obsidian:", "http:", "https:").
bool is_allowed_link(std::string_view target);
// Whether target may be handed to the opener: an existing absolute path (following links) or an
// allowed link, with no NUL byte and not beginning with "-".
bool opener_accepts(std::string_view target);

// Starts the system opener with target as its only argument, detached (in a session of its own,
// with this process's standard streams; a reaper thread collects it). Returns once it has
// started; the system's error text when it cannot start, and a refusal (nothing started) for a
// target that opener_accepts turns down.
Status open_in_default_app(const std::string& target);
// The same with another opener program (an absolute path); used by tests.
Status open_with_program(const std::string& program, const std::string& target);

}  // namespace qm
