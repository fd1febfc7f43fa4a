#include <gtest/gtest.h>

#include "results/fact_readers.hpp"
#include "results/stage_readers.hpp"
#include "run_fixture.hpp"

namespace qm::testing {
namespace {

class StageReadersTest : public RunTest {};

const char* kEntities = "stages/02-entities/entities/";
const char* kPatterns = "stages/03-patterns/patterns/";

TEST_F(StageReadersTest, MarkersParseWholeOrGiveNull) {
  EXPECT_EQ(read_run_entities(kRunId).value(), nullptr);
  EXPECT_EQ(read_run_insights("2020-01-01T00-00-00Z-zzzz").value(), nullptr);
  struct Case {
    std::string text;
    Json expected;
  } cases[] = {
      {R"({"entities":[1]})", Json::parse(R"({"entities":[1]})")},
      {" \n[1] \n", Json::parse("[1]")},
      {"null", nullptr},
      {"{} x", nullptr},
      {"{\"a\":", nullptr},
  };
  for (const auto& c : cases) {
    put("stages/02-entities/phase_3_marker.json", c.text);
    put("stages/04-insights/phase_1_marker.json", c.text);
    put("stages/05-actions/phase_1_marker.json", c.text);
    EXPECT_EQ(read_run_entities(kRunId).value(), c.expected) << c.text;
    EXPECT_EQ(read_run_insights(kRunId).value(), c.expected) << c.text;
    EXPECT_EQ(read_run_actions(kRunId).value(), c.expected) << c.text;
  }
}

TEST_F(StageReadersTest, ConsolidatedEntityServesLastValue) {
  put(std::string(kEntities) + "ada.jsonl",
      lines({R"({"canonical_name":null})", R"({"x":2})", R"({"canonical_name":"Ada","v":3})"}));
  EXPECT_EQ(read_run_entity(kRunId, "ada").value(), Json::parse(R"({"canonical_name":"Ada","v":3})"));
}

TEST_F(StageReadersTest, ProvisionalEntityRecordAndKeyOrder) {
  put(std::string(kEntities) + "ada.jsonl", lines({R"({"name":"Ada","entity_type":"person","topic":"work"})",
                                                   R"({"name":"Bo","topics":["work","health",3],"topic":"ignored"})",
                                                   R"({"topics":[],"topic":"x"})", "broken", R"({"topic":"Work"})"}));
  Json e = read_run_entity(kRunId, "ada").value();
  EXPECT_EQ(
      e.dump(),
      R"({"_state":"consolidating","canonical_name":"Ada","entity_type":"person","mention_count":4,)"
      R"("topics":["work","health","Work"],"mentions":[{"name":"Ada","entity_type":"person","topic":"work"},)"
      R"({"name":"Bo","topics":["work","health",3],"topic":"ignored"},{"topics":[],"topic":"x"},{"topic":"Work"}],)"
      R"("evidence_fact_refs":[],"aliases":[]})");

  put(std::string(kEntities) + "anon.jsonl", lines({R"({"entity_type":4})", "7"}));
  Json anon = read_run_entity(kRunId, "anon").value();
  EXPECT_EQ(anon["canonical_name"], "");
  EXPECT_EQ(anon["entity_type"], "");
  EXPECT_EQ(anon["mention_count"], 2);
}

TEST_F(StageReadersTest, EntityWithoutValuesOrOutsideItsFolderIsNull) {
  put(std::string(kEntities) + "blank.jsonl", "\n  \nbad\n");
  put("stages/02-entities/outside.jsonl", "{\"canonical_name\":\"x\"}\n");
  EXPECT_EQ(read_run_entity(kRunId, "blank").value(), nullptr);
  EXPECT_EQ(read_run_entity(kRunId, "missing").value(), nullptr);
  EXPECT_EQ(read_run_entity(kRunId, "../outside").value(), nullptr);
  EXPECT_EQ(read_run_entity(kRunId, std::string("blank\0", 6)).value(), nullptr);
}

TEST_F(StageReadersTest, PatternFilesMustHoldArrays) {
  put(std::string(kPatterns) + "work.json", R"([{"name":"p"}, 2])");
  put(std::string(kPatterns) + "empty.json", "[]");
  put(std::string(kPatterns) + "object.json", R"({"name":"p"})");
  put(std::string(kPatterns) + "lines.jsonl", "[]");
  put(std::string(kPatterns) + "upper.JSON", "[]");
  put(std::string(kPatterns) + "broken.json", "[");
  Json all = read_run_patterns_all(kRunId).value();
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(all["work"], Json::parse(R"([{"name":"p"}, 2])"));
  EXPECT_EQ(all["empty"], Json::array());
  EXPECT_EQ(read_run_patterns_for_topic(kRunId, "work").value(), all["work"]);
  EXPECT_EQ(read_run_patterns_for_topic(kRunId, "object").value(), Json::array());
  EXPECT_EQ(read_run_patterns_for_topic(kRunId, "missing").value(), Json::array());
  EXPECT_EQ(read_run_patterns_for_topic(kRunId, "../patterns/work").value(), Json::array());
  EXPECT_EQ(read_run_patterns_all("2020-01-01T00-00-00Z-zzzz").value(), Json::object());
}

// A backslash is an ordinary file-name character: a name that holds one is listed by the
// folder readers and opens through the per-name readers like any other.
TEST_F(StageReadersTest, NamesWithABackslashOpenLikeAnyOther) {
  const std::string name = "work\\home";
  put("stages/01-extraction/facts/" + name + ".jsonl", "{\"a\":1}\n");
  put(std::string(kPatterns) + name + ".json", R"([{"name":"p"}])");
  put(std::string(kEntities) + name + ".jsonl", R"({"canonical_name":"Ada"})"
                                                "\n");

  EXPECT_TRUE(read_run_facts_all(kRunId).value().contains(name));
  EXPECT_EQ(read_run_facts_for_topic(kRunId, name).value(), Json::parse(R"([{"a":1}])"));
  EXPECT_TRUE(read_run_patterns_all(kRunId).value().contains(name));
  EXPECT_EQ(read_run_patterns_for_topic(kRunId, name).value(), Json::parse(R"([{"name":"p"}])"));
  Json entity = read_run_entity(kRunId, name).value();
  ASSERT_TRUE(entity.is_object());
  EXPECT_EQ(entity["canonical_name"], "Ada");
}

}  // namespace
}  // namespace qm::testing
