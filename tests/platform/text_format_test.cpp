#include "platform/text_format.hpp"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(TextFormat, QuotedEscapesQuotesBackslashesAndEveryControlCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain /a b", "\"plain /a b\""},
      {"say \"hi\" \\ now", "\"say \\\"hi\\\" \\\\ now\""},
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\x1b[0m\x7f", "\"\\u{1b}[0m\\u{7f}\""},
      // The second block of control characters is escaped too; other text stays as it is.
      {"a\xC2\x85"
       "b\xC2\x9F"
       "c\xC2\xA0"
       "d",
       "\"a\\u{85}b\\u{9f}c\xC2\xA0"
       "d\""},
      {"caf\xC3\xA9 \xE6\x97\xA5", "\"caf\xC3\xA9 \xE6\x97\xA5\""},
      // Bytes that are not UTF-8 (a path may hold them) are shown as hexadecimal escapes.
      {"/tmp/\xFF\xC3", "\"/tmp/\\xFF\\xC3\""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(qm::quoted(std::string_view(in)), out) << in;
    EXPECT_TRUE(is_valid_utf8(qm::quoted(std::string_view(in)))) << in;
  }
}

TEST(TextFormat, OsErrorTextNamesTheCause) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::permission_denied)), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace qm
