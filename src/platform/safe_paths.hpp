#pragma once
// Checks for values from outside that are joined into paths.
#include <filesystem>
#include <string_view>

namespace qm {

// One plain path component: not empty, not "." or "..", no "/" or NUL. A backslash is an
// ordinary character of a file name here.
inline bool is_plain_component(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s)
    if (c == '/' || c == '\0') return false;
  return true;
}

// Whether a path holds a NUL byte, which no system call can take.
inline bool has_nul(const std::filesystem::path& p) { return p.native().find('\0') != std::string::npos; }

}  // namespace qm
