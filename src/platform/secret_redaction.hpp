#pragma once
// Secrets (service keys) taken out of text that is shown or logged: each occurrence becomes
// "[redacted]". Text cut short (a child's line past its bound) may end in the first characters of
// a secret whose rest was cut away; those go too. A secret is also found in the forms Python's
// repr() and a JSON writer give it between their quotes (a line break in it as "\n", and so on).
#include <string>
#include <string_view>
#include <vector>

namespace qm {

inline constexpr std::string_view kRedactedText = "[redacted]";

class Redactor {
 public:
  // Empty secrets are dropped; a longer secret is replaced before a shorter one, so that a secret
  // holding another is never left half shown.
  explicit Redactor(std::vector<std::string> secrets = {});

  std::string operator()(std::string text) const;
  // Removes the end of text that is the start of a secret (at least one character of it). For
  // text cut short after it was redacted.
  void drop_secret_start_at_end(std::string& text) const;
  // The length of the longest secret (0 without any).
  size_t longest() const { return longest_; }
  const std::vector<std::string>& secrets() const { return secrets_; }

 private:
  std::vector<std::string> secrets_;
  size_t longest_ = 0;
};

}  // namespace qm
