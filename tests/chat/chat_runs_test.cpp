// Which runs a chat can be about, their labels, order and the bound row.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chat/chat_runs.hpp"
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
  run("2026-01-02T00-00-00Z-empty", "");  // empty store
  fs::create_directories(run("2026-01-02T00-00-00Z-dirs", "") / "stages" / "06-embeddings" / "vectors.db");
  run("no-stamp");                                                       // no key at all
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
