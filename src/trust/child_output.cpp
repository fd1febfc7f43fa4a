/*
 * Key scrubbing hands the text to a SecretScrubber built from the extra keys; line counting counts
 * breaks plus one for an unterminated last line.
 */
#include "trust/child_output.hpp"

#include "runs/engine_launch.hpp"
#include "storage/text_helpers.hpp"

namespace qm {

std::string scrub_keys(std::string text, const std::vector<std::string>& extra_keys) {
  return SecretScrubber(extra_keys)(std::move(text));
}

size_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  size_t n = 0;
  for (char c : text)
    if (c == '\n') ++n;
  // So "a\nb" counts 2 and "a\n" counts 1.
  if (text.back() != '\n') ++n;
  return n;
}

}  // namespace qm
