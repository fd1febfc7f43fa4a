// Which runs a chat can be about, their labels, order and the bound row.
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chat/chat_runs.hpp"
#include "platform/text_format.hpp"
#include "support/temp_home.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

class ChatRunsTest : public testing::HomeTest {
 protected:
  fs::path run(const std::string& name, const std::string& store = "x", std::optional<Json> state = std::nullopt) {
    fs::path dir = home.state_root() / "logs" / name;
    fs::create_directories(dir / "stages" / "06-embeddings");
    if (!store.empty()) write_text(dir / "stages" / "06-embeddings" / "vectors.db", store);
    if (state) write_text(dir / "run.json", to_pretty(*state));
    return dir;
  }
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    auto rows = enumerate_chatbot_runs();
    EXPECT_TRUE(rows) << rows.error();
    if (rows)
      for (auto& r : *rows) out.push_back(r.run_id);
    return out;
  }
};

TEST_F(ChatRunsTest, OnlyRunsWithAStoreAndATimeKey) {
  run("2026-01-01T00-00-00Z-aaaa");
  run("2026-01-02T00-00-00Z-empty", "");  // an empty store the engine may still be writing
  run("no-stamp");                        // no key at all
  run("named", "x", Json{{"created_at", "2026-01-03T10:00:00+02:00"}});  // key from the state
  // A state that is no JSON value, or no file, dates nothing and labels nothing; the list stands.
  write_text(run("not-json") / "run.json", "{\"created_at\": ");
  fs::create_directories(run("2026-01-01T00-00-00Z-aaaa") / "config.json");
  EXPECT_EQ(listed(), (std::vector<std::string>{"named", "2026-01-01T00-00-00Z-aaaa"}));
  auto rows = enumerate_chatbot_runs().value();
  EXPECT_EQ(rows[0].created_at, "2026-01-03T10:00:00Z") << "the offset is not applied";
  EXPECT_EQ(rows[1].short_id, "aaaa");
  EXPECT_EQ(rows[1].label, "2026-01-01T00-00-00Z-aaaa");
}

// A store that is there but is no store is not taken for a run without one: the newest row would
// be another run, bound as the default. The list fails naming it; an empty store of a run whose
// embeddings are not done yet is one the engine may still be writing, and that run is no chat run.
TEST_F(ChatRunsTest, AStoreThatIsThereButIsNoStoreFailsTheListNamingIt) {
  const std::string older = "2026-01-01T00-00-00Z-aaaa", newest = "2026-01-02T00-00-00Z-bbbb";
  const fs::path store = home.state_root() / "logs" / newest / "stages" / "06-embeddings" / "vectors.db";
  const fs::path marker = store.parent_path() / "phase_1_marker.json";
  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* error;  // after the store's quoted path; nothing: the run is left out, the list stands
  } cases[] = {
      {"a folder in its place", [&] { fs::create_directories(store); }, " is not a file"},
      {"emptied once the embeddings are done",
       [&] {
         write_text(store, "");
         write_text(marker, "{}");
       },
       " is empty, though the run's embeddings are done"},
      {"a link that leads round in a circle", [&] { fs::create_symlink(store.filename(), store); },
       ": Too many levels of symbolic links"},
      {"empty while the engine writes it", [&] { write_text(store, ""); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home.state_root() / "logs");
    run(older);
    fs::create_directories(store.parent_path());
    c.damage();
    ChatSlots state;
    auto rows = enumerate_chatbot_runs();
    auto answer = chatbot_list_runs(state);
    if (!c.error) {
      EXPECT_EQ(listed(), std::vector<std::string>{older});
      continue;
    }
    ASSERT_FALSE(rows) << rows->size() << " rows";
    EXPECT_NE(rows.error().find(quoted(store) + c.error), std::string::npos) << rows.error();
    ASSERT_FALSE(answer) << to_compact(*answer);
    EXPECT_EQ(answer.error(), rows.error());
  }
}

TEST_F(ChatRunsTest, NewestTenAndTheBoundRow) {
  for (int i = 0; i < 12; ++i) run(fmt::format("2026-01-{:02}T00-00-00Z-aaaa", i + 1));
  auto rows = listed();
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows.front(), "2026-01-12T00-00-00Z-aaaa");
  EXPECT_EQ(rows.back(), "2026-01-03T00-00-00Z-aaaa");

  ChatSlots state;
  auto bound = [&] {
    std::vector<std::string> out;
    auto answer = chatbot_list_runs(state);
    EXPECT_TRUE(answer) << answer.error();
    if (answer)
      for (auto& r : *answer)
        if (r["bound"] == true) out.push_back(r["run_id"]);
    return out;
  };
  EXPECT_EQ(bound(), std::vector<std::string>{"2026-01-12T00-00-00Z-aaaa"});
  state.selected_chat_run->value = "2026-01-05T00-00-00Z-aaaa";
  EXPECT_EQ(bound(), std::vector<std::string>{"2026-01-05T00-00-00Z-aaaa"});
  state.selected_chat_run->value = "2026-01-01T00-00-00Z-aaaa";  // not among the newest ten
  EXPECT_EQ(bound(), std::vector<std::string>{"2026-01-12T00-00-00Z-aaaa"});
}

TEST_F(ChatRunsTest, Labels) {
  const std::pair<Json, std::string> cases[] = {
      {Json{{"vault_dir", " /v/My Vault/ "}, {"inputs", {"/a/b.md"}}}, "My Vault"},
      {Json{{"vault_dir", "  "}, {"inputs", {"/a/b.md", Json{{"path", "/c/d.txt"}}, 3, Json{{"p", 1}}}}},
       "b.md +1 more"},
      {Json{{"inputs", {Json{{"path", "/c/d.txt"}}}}}, "d.txt"},
      {Json{{"inputs", Json::array()}}, "run-folder"},
  };
  for (const auto& [state, label] : cases) EXPECT_EQ(chatbot_run_label(state, "run-folder"), label) << state;
  EXPECT_EQ(chatbot_run_label(std::nullopt, ""), "run");
}

}  // namespace
}  // namespace qm
