#pragma once
// Checks for values from outside that are joined into paths.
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

}  // namespace qm
