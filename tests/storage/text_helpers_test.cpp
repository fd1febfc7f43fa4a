/*
 * Table tests for the string helpers title_case, url_encode, tail_lines, sanitize_home_paths,
 * path_basename and trim_unicode, plus dir_size_bytes over a temporary folder.
 */
#include "storage/text_helpers.hpp"

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace qm {
namespace {

struct Case {
  const char* in;
  const char* out;
};

TEST(TextHelpers, TitleCase) {
  // Only underscore and hyphen split words. Each becomes a space and the letter after it is
  // upper-cased, so iPhone notes keeps its lowercase second word. A character's upper case may
  // take more bytes than the character itself.
  const Case cases[] = {
      {"entity_type-name", "Entity Type Name"},
      {"iPhone notes", "IPhone notes"},
      {"__x", "  X"},
      {"\xC3\x9F", "SS"},
      {"\xC3\xA9t\xC3\xA9_\xC3\xA0", "\xC3\x89t\xC3\xA9 \xC3\x80"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(title_case(c.in), c.out) << c.in;
}

TEST(TextHelpers, UrlEncodeTouchesExactlySixCharacters) {
  // Only space, plus, question mark, hash, ampersand and percent are escaped. Slashes, equals
  // signs, colons and non-ASCII bytes pass through.
  const Case cases[] = {
      {"My Vault/a b+c?d#e&f%", "My%20Vault/a%20b%2Bc%3Fd%23e%26f%25"},
      {"caf\xC3\xA9 =:/", "caf\xC3\xA9%20=:/"},
      {"\xE6\x97\xA5\xE8\xAE\xB0", "\xE6\x97\xA5\xE8\xAE\xB0"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_encode(c.in), c.out) << c.in;
}

TEST(TextHelpers, TailLines) {
  // CRLF becomes LF and the final newline is dropped before the last n lines are joined. An n of 0
  // gives empty text.
  EXPECT_EQ(tail_lines("a\r\nb\nc\n", 2), "b\nc");
  EXPECT_EQ(tail_lines("a\r\nb\nc\n", 5), "a\nb\nc");
  EXPECT_EQ(tail_lines("a\nb", 0), "");
  EXPECT_EQ(tail_lines("", 3), "");
  EXPECT_EQ(tail_lines("\n\n", 5), "\n");
  EXPECT_EQ(tail_lines("x\r", 1), "x\r") << "a lone carriage return stays";
}

TEST(TextHelpers, SanitizeHomePaths) {
  // Only /Users/ or /home/ in that exact case, followed by a name without spaces or tabs and then
  // a slash, becomes ~. The slash is consumed, so /home/alice/home/bob keeps its second part,
  // while a doubled slash lets the next match start.
  const Case cases[] = {
      {"error in /Users/alice/Library/x.py and /home/bob/.cache", "error in ~/Library/x.py and ~/.cache"},
      {"/home//x", "/home//x"},
      {"/Users/a b/x", "/Users/a b/x"},
      {"/users/alice/x /HOME/bob/y", "/users/alice/x /HOME/bob/y"},
      {"/home/alice", "/home/alice"},
      {"/home/alice//home/bob/x", "~/~/x"},
      {"/home/alice/home/bob/x", "~/home/bob/x"},
      {"/home/al\tice/x", "/home/al\tice/x"},
      {"\xC3\xA9/home/\xC3\xA9l\xC3\xA8ve/x", "\xC3\xA9~/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_home_paths(c.in), c.out) << c.in;
}

TEST(TextHelpers, PathBasename) {
  // Surrounding blanks and trailing slashes are removed. A lone slash stays, a final .. returns
  // the whole input, and a final . names its parent.
  const Case cases[] = {
      {"  /a/b/folder/  ", "folder"}, {"/", "/"}, {"", ""}, {"name", "name"}, {"/a/b/..", "/a/b/.."}, {"/a/b/.", "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_basename(c.in), c.out) << c.in;
}

TEST(TextHelpers, DirSizeCountsRegularFilesOnly) {
  testing::TempHome home;
  auto root = home.path() / "m";
  // A missing folder counts as 0. The symlink to the 5000-byte file is not followed, so 100 bytes
  // plus the nested 23 make 123.
  EXPECT_EQ(dir_size_bytes(root).value(), 0u);
  testing::write_text(root / "a.bin", std::string(100, 'a'));
  testing::write_text(root / "sub" / "deeper" / "b.bin", std::string(23, 'b'));
  testing::write_text(home.path() / "big.bin", std::string(5000, 'c'));
  std::filesystem::create_symlink(home.path() / "big.bin", root / "link.bin");
  EXPECT_EQ(dir_size_bytes(root).value(), 123u);
}

TEST(TextHelpers, TrimUnicode) {
  EXPECT_EQ(trim_unicode("\xE2\x80\x83 x y\t\n"), "x y");
  EXPECT_EQ(trim_unicode("   "), "");
}

}  // namespace
}  // namespace qm
