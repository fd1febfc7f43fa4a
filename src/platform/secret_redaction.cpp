#include "platform/secret_redaction.hpp"

#include <algorithm>

namespace qm {

Redactor::Redactor(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {
  std::erase_if(secrets_, [](const std::string& s) { return s.empty(); });
  std::sort(secrets_.begin(), secrets_.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  secrets_.erase(std::unique(secrets_.begin(), secrets_.end()), secrets_.end());
  for (const auto& s : secrets_) longest_ = std::max(longest_, s.size());
}

std::string Redactor::operator()(std::string text) const {
  for (const auto& secret : secrets_)
    for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + kRedactedText.size()))
      text.replace(pos, secret.size(), kRedactedText);
  return text;
}

void Redactor::drop_secret_start_at_end(std::string& text) const {
  // The longest end of the text that some secret starts with.
  size_t drop = 0;
  for (const auto& secret : secrets_) {
    const size_t most = std::min(text.size(), secret.size());
    for (size_t n = most; n > drop; --n)
      if (std::string_view(text).substr(text.size() - n) == std::string_view(secret).substr(0, n)) {
        drop = n;
        break;
      }
  }
  text.resize(text.size() - drop);
}

}  // namespace qm
