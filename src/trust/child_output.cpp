#include "trust/child_output.hpp"

#include <cstdlib>

#include "platform/environment.hpp"
#include "runs/engine_launch.hpp"
#include "storage/text_helpers.hpp"

namespace qm {

std::chrono::seconds time_limit_setting(const char* variable, std::chrono::seconds fallback) {
  auto text = env_text(variable);
  if (!text || text->empty()) return fallback;
  char* end = nullptr;
  long long v = std::strtoll(text->c_str(), &end, 10);
  if (*end != '\0' || v <= 0 || v > 86400) return fallback;
  return std::chrono::seconds(v);
}

std::string scrub_keys(std::string text, const std::vector<std::string>& extra_keys) {
  text = scrub_secrets(std::move(text));
  for (const std::string& raw : extra_keys) {
    for (std::string_view key : {std::string_view(raw), trim_unicode(raw)}) {
      if (key.empty()) continue;
      for (size_t pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + 10))
        text.replace(pos, key.size(), "[redacted]");
    }
  }
  return text;
}

size_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  size_t n = 0;
  for (char c : text)
    if (c == '\n') ++n;
  if (text.back() != '\n') ++n;
  return n;
}

}  // namespace qm
