/*
 * Tests the dotenv helpers and the settings store that keeps the Tinfoil API key in the .env file
 * of the config folder. The pure parse, upsert and mask functions are checked against tables. The
 * fixture tests then drive get_settings, save_settings, user_tinfoil_key and
 * migrate_subject_to_config against a temporary home, checking file text, permission bits and the
 * captured log. Before each test the fixture clears the bundled-key variable and installs a log
 * capture, and it removes both afterwards, so no test sees another's environment or log lines.
 */
#include "storage/settings.hpp"

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "storage/app_paths.hpp"
#include "storage/config.hpp"
#include "support/temp_home.hpp"

namespace qm {
namespace {

using testing::read_text;
using testing::write_text;

// Returns the permission and special bits of p, or 0 when stat fails, so a missing file reads as 0
// and the watcher below skips it instead of counting it as loose.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class SettingsTest : public testing::HomeTest {
 protected:
  void SetUp() override {
    // Cleared so that a value set in the host environment cannot turn bundled_key_set true in the
    // expected JSON.
    unsetenv("QUILLMERE_BUILTIN_TINFOIL_KEY");
    // Every log line goes into logs, which the tests compare and search for key text. The lambda
    // captures this, so TearDown must remove it before the fixture is destroyed.
    log::set_capture([this](log::Level, const std::string& msg) { logs.push_back(msg); });
  }
  void TearDown() override {
    log::set_capture(nullptr);
    unsetenv("QUILLMERE_BUILTIN_TINFOIL_KEY");
  }
  std::filesystem::path env_file() const { return home.config_dir() / ".env"; }
  std::vector<std::string> logs;
};

TEST(Dotenv, ParseRules) {
  // Keys and values are trimmed and CRLF is accepted. A matched pair of single or double quotes is
  // stripped, but an unmatched quote stays. A # inside a value is kept, and lines with an empty
  // key or no '=' are dropped.
  DotenvMap m = parse_dotenv_text("# comment\r\n"
                                  "  A = 1 \r\n"
                                  "A=2\n"
                                  "B='quoted'\n"
                                  "C=\"dq\"\n"
                                  "D='half\n"
                                  "E=a#b\n"
                                  "=novalue\n"
                                  "noequals\n"
                                  "export F=x\n"
                                  "G=\"\n"
                                  "H=''\n");
  EXPECT_EQ(m.at("A"), "1") << "first occurrence wins";
  EXPECT_EQ(m.at("B"), "quoted");
  EXPECT_EQ(m.at("C"), "dq");
  EXPECT_EQ(m.at("D"), "'half");
  EXPECT_EQ(m.at("E"), "a#b");
  EXPECT_EQ(m.at("export F"), "x");
  EXPECT_EQ(m.at("G"), "\"");
  EXPECT_EQ(m.at("H"), "");
  EXPECT_EQ(m.count(""), 0u);
  // Eight keys survive: A, B, C, D, E, export F, G and H. The empty key and the noequals line add
  // none.
  EXPECT_EQ(m.size(), 8u);
}

TEST(Dotenv, UpsertRewritesEveryOccurrenceAndKeepsTheRest) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<KeyUpdate> updates;
    const char* out;
  };
  // Every output is LF-only with one trailing newline, even for empty text. Each line of a met key
  // is rewritten as K=value without spaces, and a removal deletes them all. Updates for unmet keys
  // are appended in update order, while unmet removals add nothing.
  const Case cases[] = {
      {"replace both duplicates", "K=1\r\n# c\nK = 2\nO=x", {{"K", "new"}}, "K=new\n# c\nK=new\nO=x\n"},
      {"remove", "A=1\nK=1\nB=2\n", {{"K", std::nullopt}}, "A=1\nB=2\n"},
      {"append unseen in order", "A=1", {{"Y", "2"}, {"X", "1"}, {"Z", std::nullopt}}, "A=1\nY=2\nX=1\n"},
      {"export prefix is another key", "export K=1\n", {{"K", "2"}}, "export K=1\nK=2\n"},
      {"no updates normalise endings", "A=1\r\nB=2", {}, "A=1\nB=2\n"},
      {"empty text", "", {}, "\n"},
      {"first matching update wins, a met key is not appended", "K=1\n", {{"K", "a"}, {"K", "b"}}, "K=a\n"},
      {"first matching removal wins", "K=1\nA=2\n", {{"K", std::nullopt}, {"K", "b"}}, "A=2\n"},
      {"an unmet key is appended for each update", "A=1\n", {{"K", "a"}, {"K", "b"}}, "A=1\nK=a\nK=b\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(upsert_dotenv(c.text, c.updates), c.out) << c.name;
}

TEST(Dotenv, MaskShowsAtMostTheLastFourCharacters) {
  // Bullets stand for all but the last four characters, capped at eight, and the tail shows only
  // when the key is longer than four: 10 characters give 6 bullets plus 6789, and 40 give 8
  // bullets. Lengths count characters, not bytes, as the five two-byte characters show.
  const std::pair<const char*, const char*> cases[] = {
      {"abcd", "\u2022\u2022\u2022\u2022"},
      {"a", "\u2022"},
      {"0123456789", "\u2022\u2022\u2022\u2022\u2022\u20226789"},
      {"0123456789012345678901234567890123456789", "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u20226789"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "\u2022\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
  };
  for (const auto& [key, masked] : cases) EXPECT_EQ(mask_key(key), masked) << key;
}

TEST_F(SettingsTest, GetSettingsNeverShowsTheKey) {
  Json s = get_settings();
  // With no .env and no bundled key, every field is null or false. The key order is part of the
  // expected text.
  EXPECT_EQ(to_compact(s), R"({"tinfoil_key_masked":null,"tinfoil_key_set":false,"bundled_key_set":false})");
  // The bundled key counts only after trimming, so a value of spaces alone reads as unset.
  setenv("QUILLMERE_BUILTIN_TINFOIL_KEY", "  builtin  ", 1);
  EXPECT_TRUE(get_settings()["bundled_key_set"].get<bool>());
  setenv("QUILLMERE_BUILTIN_TINFOIL_KEY", "  ", 1);
  EXPECT_FALSE(get_settings()["bundled_key_set"].get<bool>());

  // The first occurrence wins. Its 14 characters mask to 8 capped bullets plus 1234, and the
  // compact JSON must not contain the key's head.
  write_text(env_file(), "TINFOIL_API_KEY=first-key-1234\nTINFOIL_API_KEY=second\n");
  s = get_settings();
  EXPECT_EQ(s["tinfoil_key_masked"], "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u20221234");
  EXPECT_TRUE(s["tinfoil_key_set"].get<bool>());
  EXPECT_EQ(to_compact(s).find("first-key"), std::string::npos);
  EXPECT_EQ(user_tinfoil_key(), "first-key-1234");
  // A key of blanks is trimmed to nothing and reported as absent.
  write_text(env_file(), "TINFOIL_API_KEY=   \n");
  EXPECT_EQ(user_tinfoil_key(), std::nullopt);
}

TEST_F(SettingsTest, SaveCreatesAPrivateFileAndNeverLogsTheKey) {
  // The stored value is trimmed. The logged 32 bytes are the 16 of TINFOIL_API_KEY=, the 15 of the
  // key and the newline.
  ASSERT_TRUE(save_settings(std::string("  sk-secret-value  ")).ok());
  EXPECT_EQ(read_text(env_file()), "TINFOIL_API_KEY=sk-secret-value\n");
  EXPECT_EQ(mode_of(env_file()), 0600u);
  EXPECT_EQ(mode_of(home.config_dir()), 0700u);
  EXPECT_FALSE(std::filesystem::exists(env_file().string() + ".tmp"));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "save_settings: wrote \"" + env_file().string() + "\" (32 bytes)");
  for (const auto& l : logs) EXPECT_EQ(l.find("secret"), std::string::npos);

  // Both duplicate key lines are replaced and the CRLF of the other line is normalised. A blank
  // key then removes every key line, and nullopt leaves the file as it is.
  write_text(env_file(), "A=1\r\nTINFOIL_API_KEY=x\nTINFOIL_API_KEY=y\n");
  ASSERT_TRUE(save_settings(std::string("new")).ok());
  EXPECT_EQ(read_text(env_file()), "A=1\nTINFOIL_API_KEY=new\nTINFOIL_API_KEY=new\n");
  ASSERT_TRUE(save_settings(std::string("  ")).ok());
  EXPECT_EQ(read_text(env_file()), "A=1\n");
  ASSERT_TRUE(save_settings(std::nullopt).ok());
  EXPECT_EQ(read_text(env_file()), "A=1\n");
  EXPECT_EQ(mode_of(env_file()), 0600u);
}

TEST_F(SettingsTest, SaveWithoutAKeyOnAMissingFileWritesOneNewline) {
  // A missing file reads as empty text, and upserting empty text with no updates gives a lone
  // newline.
  ASSERT_TRUE(save_settings(std::nullopt).ok());
  EXPECT_EQ(read_text(env_file()), "\n");
}

TEST_F(SettingsTest, SaveReportsAnUnreadableFile) {
  // A directory at the file's path makes the read fail, and the error must start with read and the
  // quoted path.
  std::filesystem::create_directories(env_file());  // a folder where the file should be
  auto st = save_settings(std::string("k"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("read \"" + env_file().string() + "\": ", 0), 0u) << st.error();
}

// A key line that an older version stored with a byte that is not UTF-8 ("tk-abc\xFC") locks
// no one out: the settings show that a key is stored, the next save replaces that line (or clears
// it), and every other line, one not UTF-8 too, is kept as it was.
TEST_F(SettingsTest, AKeyLineThatIsNotUtf8IsReplacedByTheNextSave) {
  // The kept lines hold a byte that is not UTF-8 as well. The loop runs once with a new key and
  // once with an empty one, which clears the key line.
  const std::string kept = "# Notiz f\xFCr mich\nOTHER=1\n";
  for (const std::optional<std::string>& next :
       {std::optional<std::string>("tk-new-5678"), std::optional<std::string>("")}) {
    SCOPED_TRACE(next->empty() ? "cleared" : "replaced");
    write_text(env_file(), "TINFOIL_API_KEY=tk-abc\xFC\n" + kept);
    const Json shown = get_settings();
    EXPECT_TRUE(shown["tinfoil_key_set"].get<bool>());
    // The stray byte shows as U+FFFD, making seven characters, so three bullets and the last four.
    EXPECT_EQ(shown["tinfoil_key_masked"], "\u2022\u2022\u2022abc\uFFFD");
    auto saved = save_settings(next);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(read_text(env_file()), (next->empty() ? "" : "TINFOIL_API_KEY=" + *next + "\n") + kept);
    EXPECT_EQ(user_tinfoil_key(), next->empty() ? std::nullopt : next);
    ASSERT_TRUE(save_settings(std::string("tk-later")).ok()) << "a later save works too";
  }
}

TEST_F(SettingsTest, TheKeyFileIsNeverReadableByOthers) {
  // An earlier file with loose bits, and a permissive umask: neither may leak the key.
  mode_t old = umask(0);
  // With umask 0, a stale .tmp and every bit set on the file and folder, only the save itself can
  // bring the modes down to 0600 and 0700.
  write_text(env_file(), "TINFOIL_API_KEY=old\n");
  std::filesystem::permissions(env_file(), std::filesystem::perms::all);
  std::filesystem::permissions(home.config_dir(), std::filesystem::perms::all);
  write_text(env_file().string() + ".tmp", "stale");
  std::filesystem::permissions(env_file().string() + ".tmp", std::filesystem::perms::all);

  ASSERT_TRUE(save_settings(std::string("first")).ok());
  EXPECT_EQ(mode_of(env_file()), 0600u);
  EXPECT_EQ(mode_of(home.config_dir()), 0700u);

  std::atomic<bool> stop{false};
  std::atomic<int> loose{0};
  std::atomic<int> partial{0};
  // Polls while 200 saves run. Any group or other bit on the file or its .tmp counts as loose, and
  // text that does not end in a newline counts as partial, since every saved file ends in one.
  std::thread watcher([&] {
    while (!stop) {
      for (auto p : {env_file(), std::filesystem::path(env_file().string() + ".tmp")}) {
        mode_t m = mode_of(p);
        if (m != 0 && (m & 077) != 0) loose++;
      }
      std::string text = read_text(env_file());
      if (!text.empty() && text.back() != '\n') partial++;
    }
  });
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(save_settings("key-" + std::to_string(i)).ok());
  }
  stop = true;
  watcher.join();
  umask(old);
  EXPECT_EQ(loose.load(), 0);
  EXPECT_EQ(partial.load(), 0) << "a reader never sees a half-written file";
  EXPECT_EQ(mode_of(env_file()), 0600u);
}

TEST_F(SettingsTest, MigrateSubjectToConfig) {
  // No .env: nothing happens.
  migrate_subject_to_config();
  // With no .env, the migration must not even create config.json.
  EXPECT_FALSE(std::filesystem::exists(config_path()));

  // The subject is trimmed and merged into the existing JSON, which is written back pretty-printed
  // with a trailing newline. Its line is removed from the dotenv while the other lines stay.
  write_text(env_file(), "TINFOIL_API_KEY=k\nQUILLMERE_SUBJECT= Ada \n");
  write_text(config_path(), R"({"mode": "local"})");
  migrate_subject_to_config();
  EXPECT_EQ(read_text(config_path()), "{\n  \"mode\": \"local\",\n  \"subject\": \"Ada\"\n}\n");
  EXPECT_EQ(read_text(env_file()), "TINFOIL_API_KEY=k\n");
  EXPECT_EQ(logs.back(), "migrate_subject_to_config: copied QUILLMERE_SUBJECT to config.json + stripped from dotenv");

  // When config.json already has a subject, the dotenv value is dropped unused. Removing the only
  // line leaves a lone newline.
  write_text(env_file(), "QUILLMERE_SUBJECT=Other\n");
  migrate_subject_to_config();
  EXPECT_EQ(read_config_json()["subject"], "Ada") << "an existing subject wins";
  EXPECT_EQ(read_text(env_file()), "\n");
  EXPECT_EQ(logs.back(), "migrate_subject_to_config: stripped stale QUILLMERE_SUBJECT from dotenv");

  logs.clear();
  // A blank subject is treated as absent: no log line is written and the dotenv is left byte for
  // byte.
  write_text(env_file(), "QUILLMERE_SUBJECT=  \n");
  migrate_subject_to_config();
  EXPECT_TRUE(logs.empty());
  EXPECT_EQ(read_text(env_file()), "QUILLMERE_SUBJECT=  \n");
}

}  // namespace
}  // namespace qm
