/*
 * Tests for the LLM response cache, which lives under the state root's "cache" folder as
 * <stage>/<key>.json. They cover stage-name sanitising, counting, wiping, reading one entry, and
 * busting one entry. The fixture routes every host event into a list under a mutex. changed_events
 * drains the host first so queued events are delivered, then counts "llm-cache-changed" events
 * whose payload is null. Each test checks both the returned value and how many change events were
 * sent.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "results/llm_response_cache.hpp"
#include "shell/headless_host.hpp"
#include "support/descriptors_taken.hpp"
#include "support/folder_snapshot.hpp"
#include "support/temp_home.hpp"

namespace qm::testing {
namespace {

class LlmResponseCacheTest : public HomeTest {
 protected:
  void SetUp() override {
    // The sink may run on another thread than the test, so each append is taken under the
    // fixture's mutex.
    host.set_event_sink([this](const std::string& event, const Json& payload) {
      std::lock_guard lock(mutex);
      events.emplace_back(event, payload);
    });
  }
  std::filesystem::path root() const { return home.state_root() / "cache"; }
  size_t changed_events() {
    // Drains before counting, so events still queued by the host are part of the count.
    host.drain();
    std::lock_guard lock(mutex);
    size_t n = 0;
    for (auto& [e, p] : events)
      if (e == "llm-cache-changed" && p.is_null()) ++n;
    return n;
  }

  HeadlessHost host;
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> events;
};

// Every character that is not a letter, digit or hyphen becomes one "_", including ".", "/", "_"
// and space: "../x" gives "___x". Letters and digits outside ASCII are kept. U+2603 takes three
// bytes in UTF-8 but becomes a single "_", so the replacement is per character, not per byte.
TEST(SanitizeCacheStage, KeepsLettersDigitsAndHyphens) {
  struct Case {
    std::string in, out;
  } cases[] = {{"01-extraction", "01-extraction"},
               {"../x", "___x"},
               {"a/b", "a_b"},
               {"a_b.c d", "a_b_c_d"},
               {"Étape-2", "Étape-2"},
               {"日本語", "日本語"},
               {"x²", "x²"},
               {"a\u2603b", "a_b"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(sanitize_cache_stage(c.in), c.out) << c.in;
}

// With no cache folder, stats are zero and the wipe still succeeds, reporting zeros and sending
// one change event.
TEST_F(LlmResponseCacheTest, StatsAndWipeWithoutCache) {
  EXPECT_EQ(get_llm_cache_stats().dump(), R"({"entries":0,"bytes":0})");
  auto r = wipe_llm_cache(host);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->dump(), R"({"entries":0,"bytes":0})");
  EXPECT_EQ(changed_events(), 1u);
}

// A plain file at the cache path makes the wipe fail with the OS error text. The file is left in
// place and no event is sent.
TEST_F(LlmResponseCacheTest, WipeRefusesACacheRootThatIsNoFolder) {
  write_text(root(), "not a folder");
  auto r = wipe_llm_cache(host);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "remove " + root().string() + ": Not a directory (os error 20)");
  EXPECT_TRUE(std::filesystem::is_regular_file(root()));
  EXPECT_EQ(changed_events(), 0u);

  // A link to a folder is removed itself, never what it points to.
  std::filesystem::remove(root());
  write_text(home.path() / "elsewhere" / "s" / "k.json", "{}");
  // The cache path is a link to a folder holding one 2-byte entry. The wipe counts that entry
  // through the link but removes only the link.
  std::filesystem::create_directory_symlink(home.path() / "elsewhere", root());
  r = wipe_llm_cache(host);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->dump(), R"({"entries":1,"bytes":2})");
  EXPECT_FALSE(std::filesystem::is_symlink(root()));
  EXPECT_TRUE(std::filesystem::exists(home.path() / "elsewhere" / "s" / "k.json"));
  EXPECT_EQ(changed_events(), 1u);
}

// Only regular files directly inside a stage folder count: s1's 5 and 2 bytes plus s2's 1 byte
// give 3 entries and 8 bytes. top.json, deep/d.json and the link are left out of the count, yet
// the wipe removes the whole cache folder.
TEST_F(LlmResponseCacheTest, CountsOnlyFilesOneLevelInsideStageFolders) {
  write_text(root() / "s1" / "a.json", "12345");
  write_text(root() / "s1" / "b.json", "12");
  write_text(root() / "s2" / "c.json", "1");
  write_text(root() / "top.json", "123");
  write_text(root() / "s2" / "deep" / "d.json", "1234");
  std::filesystem::create_symlink(root() / "s1" / "a.json", root() / "s2" / "link.json");
  EXPECT_EQ(get_llm_cache_stats().dump(), R"({"entries":3,"bytes":8})");
  auto r = wipe_llm_cache(host);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->dump(), R"({"entries":3,"bytes":8})");
  EXPECT_FALSE(std::filesystem::exists(root()));
  EXPECT_EQ(changed_events(), 1u);
}

// A wipe takes the whole cache out of sight in one step and counts what it took: a failure on the
// way (the step's sync, the count's listing of a stage) leaves the cache whole, is answered as an
// error that says what could not be read, and sends no event; it never answers a short count.
TEST_F(LlmResponseCacheTest, AWipeThatCannotCountWhatItTookLeavesTheCacheWhole) {
  // Six 2-byte entries spread over stages s0 and s1, so a full wipe reports 6 entries and 12
  // bytes.
  for (int i = 0; i < 6; ++i) write_text(root() / ("s" + std::to_string(i % 2)) / (std::to_string(i) + ".json"), "{}");
  const auto before = snapshot_folder(root());
  struct Case {
    int spare;  // descriptors left: none fails the step's sync, one the count of a stage
    std::string says;
  };
  const Case cases[] = {{0, "sync folder"}, {1, "the response cache \"" + root().string() + "\" cannot be read: "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spare);
    auto r = [&] {
      // The starvation lives inside the lambda, so the descriptors are handed back before the
      // assertions and the retry below.
      DescriptorsTaken starved(c.spare);
      return wipe_llm_cache(host);
    }();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.says), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("Too many open files"), std::string::npos) << r.error();
    // The cache must be byte-for-byte as it was before the failed wipe.
    EXPECT_EQ(snapshot_folder(root()), before);
    EXPECT_EQ(changed_events(), 0u);
  }
  auto r = wipe_llm_cache(host);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->dump(), R"({"entries":6,"bytes":12})");
  EXPECT_FALSE(std::filesystem::exists(root()));
  // After a successful wipe, the .deleting folder under the state root holds nothing.
  EXPECT_TRUE(snapshot_folder(home.state_root() / ".deleting").empty());
  EXPECT_EQ(changed_events(), 1u);
}

// Keys are checked before any file is touched. "a..b" is rejected even though a file of that name
// exists, and that file survives.
TEST_F(LlmResponseCacheTest, KeyChecksTouchNothing) {
  write_text(root() / "s" / "a..b.json", "{}");
  struct Case {
    std::string key, error;
  } cases[] = {{"", "cache_key is empty"},    {"a/b", "invalid cache_key"},
               {"a..b", "invalid cache_key"}, {"..", "invalid cache_key"},
               {".", "invalid cache_key"},    {std::string("a\0b", 3), "invalid cache_key"}};
  for (const auto& c : cases) {
    auto read = read_llm_cache_entry("s", c.key);
    ASSERT_FALSE(read.ok()) << c.key;
    EXPECT_EQ(read.error(), c.error);
    auto bust = bust_llm_cache_entry(host, "s", c.key);
    ASSERT_FALSE(bust.ok()) << c.key;
    EXPECT_EQ(bust.error(), c.error);
  }
  EXPECT_TRUE(std::filesystem::exists(root() / "s" / "a..b.json"));
  EXPECT_EQ(changed_events(), 0u);
}

// When an entry's "response" string parses as JSON, it is replaced by the parsed value and the
// whole entry is pretty-printed with a two-space indent. A response that is not JSON stays a
// string, and a file that is not JSON comes back verbatim.
TEST_F(LlmResponseCacheTest, ReadEntryShowsResponseJsonInPlace) {
  write_text(root() / "01-extraction" / "k1.json", R"({"model":"m","response":"{\"facts\":[1]}","n":2})");
  write_text(root() / "01-extraction" / "k2.json", R"({"response":"plain prose"})");
  write_text(root() / "01-extraction" / "k3.json", "not json {");
  write_text(root() / "st_ge" / "a.b.json", "[]");
  EXPECT_EQ(*read_llm_cache_entry("01-extraction", "k1"),
            "{\n  \"model\": \"m\",\n  \"response\": {\n    \"facts\": [\n      1\n    ]\n  },\n  \"n\": 2\n}");
  EXPECT_EQ(*read_llm_cache_entry("01-extraction", "k2"), "{\n  \"response\": \"plain prose\"\n}");
  EXPECT_EQ(*read_llm_cache_entry("01-extraction", "k3"), "not json {");
  // The stage "st.ge" is sanitised to the folder "st_ge", while the dot in the key "a.b" is kept.
  EXPECT_EQ(*read_llm_cache_entry("st.ge", "a.b"), "[]");
  auto missing = read_llm_cache_entry("01-extraction", "nope");
  ASSERT_FALSE(missing.ok());
  // A missing entry is an error naming the full path that was looked for.
  EXPECT_EQ(missing.error(), "cache entry not found: " + (root() / "01-extraction" / "nope.json").string());
}

// The bust answers true when a file was removed and false when there was none. Both answers send
// an event, so two keys busted twice each give 4 events.
TEST_F(LlmResponseCacheTest, BustRemovesOneEntryAndAlwaysNotifies) {
  // A backslash is an ordinary file-name character: such a key opens and busts like any other.
  for (const std::string key : {"k", "k\\1"}) {
    SCOPED_TRACE(key);
    write_text(root() / "s" / (key + ".json"), "{}");
    auto read = read_llm_cache_entry("s", key);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, "{}");
    auto r = bust_llm_cache_entry(host, "s", key);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(*r);
    EXPECT_FALSE(std::filesystem::exists(root() / "s" / (key + ".json")));
    r = bust_llm_cache_entry(host, "s", key);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
  }
  EXPECT_EQ(changed_events(), 4u);
}

}  // namespace
}  // namespace qm::testing
