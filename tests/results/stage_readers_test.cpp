/*
 * Tests for the per-stage readers, which return a run's entities, insights, actions, patterns,
 * facts, single entities and preprocessed inputs as Json. Missing files give null, an empty array
 * or an empty object. A file that is present but cannot be read as its kind must give an error
 * containing its quoted path. The central test crosses each reader with every damage that breaks
 * its file kind, applied to a known-good file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "platform/text_format.hpp"
#include "results/fact_readers.hpp"
#include "results/input_documents.hpp"
#include "results/stage_readers.hpp"
#include "run_fixture.hpp"
#include "support/odd_files.hpp"

namespace qm::testing {
namespace {

class StageReadersTest : public RunTest {};

// Folder prefixes under the run folder, joined with a file name by the tests below.
const char* kEntities = "stages/02-entities/entities/";
const char* kPatterns = "stages/03-patterns/patterns/";

// A missing marker and an unknown run both read as null. Whitespace around the JSON is accepted,
// and a literal null reads as null.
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

// A stage file that is there but cannot be read as what it is answers the reader's error naming
// it, never the answer for a run without it: the notes written from the answers would replace the
// run's with fewer. A file that is not there is nothing, as before.
TEST_F(StageReadersTest, AStageFileThatIsThereButNotReadableIsAnErrorNamingIt) {
  // The file kind decides which damages must make a reader fail.
  enum Kind { Text, JsonValue, JsonLines };
  struct Reader {
    const char* name;
    const char* rel;
    Kind kind;
    std::string whole;
    // Every reader is wrapped so that it answers a Result<Json>.
    std::function<Result<Json>()> read;
  };
  // Adapts read_run_facts's record vector to a Result<Json> holding its size, passing any error
  // through unchanged.
  auto count = [](Result<std::vector<FactRecord>> facts) -> Result<Json> {
    if (!facts) return Err{facts.error()};
    return Json(facts->size());
  };
  // One valid fact record. The facts files hold it twice, one per line.
  const std::string fact = R"({"summary":"s","evidence":[{"file_path":"a","file_length":1}]})";
  const Reader readers[] = {
      {"entities", "stages/02-entities/phase_3_marker.json", JsonValue, R"({"entities":[{"canonical_id":"ana"}]})",
       [] { return read_run_entities(kRunId); }},
      {"insights", "stages/04-insights/phase_1_marker.json", JsonValue, R"({"cross_domain":[{"name":"x"}]})",
       [] { return read_run_insights(kRunId); }},
      {"actions", "stages/05-actions/phase_1_marker.json", JsonValue, R"({"actions":[{"recommendation":"r"}]})",
       [] { return read_run_actions(kRunId); }},
      {"patterns", "stages/03-patterns/patterns/work.json", JsonValue, R"([{"name":"p","count":2}])",
       [] { return read_run_patterns_all(kRunId); }},
      {"patterns of a topic", "stages/03-patterns/patterns/work.json", JsonValue, R"([{"name":"p","count":2}])",
       [] { return read_run_patterns_for_topic(kRunId, "work"); }},
      {"facts", "stages/01-extraction/facts/work.jsonl", JsonLines, fact + "\n" + fact + "\n",
       [] { return read_run_facts_all(kRunId); }},
      {"facts of a topic", "stages/01-extraction/facts/work.jsonl", JsonLines, fact + "\n" + fact + "\n",
       [] { return read_run_facts_for_topic(kRunId, "work"); }},
      {"fact records", "stages/01-extraction/facts/work.jsonl", JsonLines, fact + "\n" + fact + "\n",
       [&] { return count(read_run_facts(kRunId)); }},
      {"entity", "stages/02-entities/entities/ana.jsonl", JsonLines,
       R"({"canonical_name":"Ana"})"
       "\n",
       [] { return read_run_entity(kRunId, "ana"); }},
      {"documents", "stages/00-ingestion/documents/journal.md", Text, "Walked by the river.\n",
       [] { return read_run_preprocessed_inputs(kRunId); }},
  };
  struct Damage {
    const char* name;
    std::function<void(const std::filesystem::path&, const std::string&)> apply;
    std::vector<Kind> to;  // the kinds of file it leaves no longer of their kind
  };
  const Damage damages[] = {
      {"one byte not UTF-8",
       [](const auto& p, const std::string& whole) {
         std::string d = whole;
         // Replaces the middle byte with 0xFF, which cannot appear in UTF-8, so every file kind
         // fails.
         d[d.size() / 2] = '\xFF';
         write_text(p, d);
       },
       {Text, JsonValue, JsonLines}},
      {"cut in half",
       [](const auto& p, const std::string& whole) { write_text(p, whole.substr(0, whole.size() / 2)); },
       {JsonValue}},
      {"a comma before its last character",
       [](const auto& p, const std::string& whole) {
         // Puts the comma before the last non-newline character, so a file ending in "]}" ends in
         // "],}" instead, which breaks JSON values and JSON lines alike.
         const size_t end = whole.find_last_not_of('\n');
         write_text(p, whole.substr(0, end) + "," + whole.substr(end));
       },
       {JsonValue, JsonLines}},
      {"empty", [](const auto& p, const std::string&) { write_text(p, ""); }, {JsonValue}},
      {"a folder in its place",
       [](const auto& p, const std::string&) { make_odd_file(p, OddFile::Folder); },
       {Text, JsonValue, JsonLines}},
      {"past the size bound",
       [](const auto& p, const std::string&) { make_odd_file(p, OddFile::SparseHuge); },
       {Text, JsonValue, JsonLines}},
  };
  // For each reader: with no stages folder it must succeed, with the whole file it must give a
  // different answer, and each applicable damage must then fail naming the file.
  for (const auto& r : readers) {
    SCOPED_TRACE(r.name);
    const auto file = run() / r.rel;
    // Only this reader's file exists during its cases.
    std::filesystem::remove_all(run() / "stages");
    auto none = r.read();
    ASSERT_TRUE(none) << none.error();
    put(r.rel, r.whole);
    auto whole = r.read();
    ASSERT_TRUE(whole) << whole.error();
    // Proves the reader actually read the file rather than answering as if it were absent.
    EXPECT_NE(*whole, *none) << "the whole file is read";
    for (const auto& d : damages) {
      if (std::find(d.to.begin(), d.to.end(), r.kind) == d.to.end()) continue;
      SCOPED_TRACE(d.name);
      // The file is removed before each damage, since a damage such as a folder in its place needs
      // the path free.
      std::filesystem::remove_all(file);
      d.apply(file, r.whole);
      auto read = r.read();
      if (read) {
        ADD_FAILURE() << "answered " << read->dump();
        continue;
      }
      EXPECT_NE(read.error().find(quoted(file)), std::string::npos) << read.error();
    }
  }
}

TEST_F(StageReadersTest, ConsolidatedEntityServesLastValue) {
  put(std::string(kEntities) + "ada.jsonl",
      lines({R"({"canonical_name":null})", R"({"x":2})", R"({"canonical_name":"Ada","v":3})"}));
  // The last of the three records is served as is, even though the first has a null
  // canonical_name.
  EXPECT_EQ(read_run_entity(kRunId, "ada").value(), Json::parse(R"({"canonical_name":"Ada","v":3})"));
}

// No line has a string canonical_name, so a provisional record is assembled from all 4 lines. Its
// name and type come from the first line, and mention_count is the line count. Topics merge string
// items from each "topics" array, or from "topic" only where there is no array. That is why
// "ignored" and "x" are missing, 3 is dropped, and "work" and "Work" are both kept.
TEST_F(StageReadersTest, ProvisionalEntityRecordAndKeyOrder) {
  put(std::string(kEntities) + "ada.jsonl", lines({R"({"name":"Ada","entity_type":"person","topic":"work"})",
                                                   R"({"name":"Bo","topics":["work","health",3],"topic":"ignored"})",
                                                   R"({"topics":[],"topic":"x"})", R"({"topic":"Work"})"}));
  Json e = read_run_entity(kRunId, "ada").value();
  EXPECT_EQ(
      e.dump(),
      R"({"_state":"consolidating","canonical_name":"Ada","entity_type":"person","mention_count":4,)"
      R"("topics":["work","health","Work"],"mentions":[{"name":"Ada","entity_type":"person","topic":"work"},)"
      R"({"name":"Bo","topics":["work","health",3],"topic":"ignored"},{"topics":[],"topic":"x"},{"topic":"Work"}],)"
      R"("evidence_fact_refs":[],"aliases":[]})");

  // A non-string entity_type and a non-object line give empty strings, but the non-object line
  // still counts as a mention, so mention_count is 2.
  put(std::string(kEntities) + "anon.jsonl", lines({R"({"entity_type":4})", "7"}));
  Json anon = read_run_entity(kRunId, "anon").value();
  EXPECT_EQ(anon["canonical_name"], "");
  EXPECT_EQ(anon["entity_type"], "");
  EXPECT_EQ(anon["mention_count"], 2);
}

// A file with only blank lines, a missing name, a name that climbs out of the folder, and a name
// with a NUL all read as null.
TEST_F(StageReadersTest, EntityWithoutValuesOrOutsideItsFolderIsNull) {
  put(std::string(kEntities) + "blank.jsonl", "\n  \n");
  put("stages/02-entities/outside.jsonl", "{\"canonical_name\":\"x\"}\n");
  EXPECT_EQ(read_run_entity(kRunId, "blank").value(), nullptr);
  EXPECT_EQ(read_run_entity(kRunId, "missing").value(), nullptr);
  EXPECT_EQ(read_run_entity(kRunId, "../outside").value(), nullptr);
  EXPECT_EQ(read_run_entity(kRunId, std::string("blank\0", 6)).value(), nullptr);
}

// Only lower-case ".json" files holding arrays are listed: work and empty. object.json,
// lines.jsonl and upper.JSON are left out. A per-topic read that finds nothing gives an empty
// array, and an unknown run gives an empty object.
TEST_F(StageReadersTest, PatternFilesMustHoldArrays) {
  put(std::string(kPatterns) + "work.json", R"([{"name":"p"}, 2])");
  put(std::string(kPatterns) + "empty.json", "[]");
  put(std::string(kPatterns) + "object.json", R"({"name":"p"})");
  put(std::string(kPatterns) + "lines.jsonl", "[]");
  put(std::string(kPatterns) + "upper.JSON", "[]");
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
  // The name holds a single backslash between "work" and "home".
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
