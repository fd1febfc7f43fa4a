/*
 * Checks the readers that turn a run's extracted fact files into records and raw JSON, and the
 * JSON-lines rule they share. Each test writes topic files under the run's facts folder with the
 * fixture's put, then reads them back through read_run_facts, read_run_facts_all or
 * read_run_facts_for_topic. Record ids, dropped lines and dropped spans are checked against
 * hand-counted values. The last tests fix how a torn last line differs from damage, and which
 * lines every reader refuses with the file and line named.
 */
#include <gtest/gtest.h>

#include "results/fact_readers.hpp"
#include "results/result_files.hpp"
#include "storage/json_line_parser.hpp"
#include "run_fixture.hpp"

namespace qm::testing {
namespace {

// Relative to the run folder; each accepted .jsonl file below it is one topic named by its stem.
const char* kFacts = "stages/01-extraction/facts/";

class FactReadersTest : public RunTest {};

// Joins topic and id so one equality checks both the order of records and their numbering.
std::vector<std::string> ids(const std::vector<FactRecord>& facts) {
  std::vector<std::string> out;
  for (const auto& f : facts) out.push_back(f.topic + ":" + f.id);
  return out;
}

// An unknown run or a run without a facts folder is not an error: each reader answers with its own
// empty value.
TEST_F(FactReadersTest, UnknownRunGivesEmptyAnswers) {
  EXPECT_TRUE(read_run_facts("2020-01-01T00-00-00Z-zzzz").value().empty());
  EXPECT_EQ(read_run_facts_all("2020-01-01T00-00-00Z-zzzz").value(), Json::object());
  EXPECT_EQ(read_run_facts_for_topic("2020-01-01T00-00-00Z-zzzz", "health").value(), Json::array());
  EXPECT_TRUE(read_run_facts(kRunId).value().empty());  // no facts folder
}

// Numbers run per type within one file: the span-less third line is dropped yet still uses
// claim-2, so the last claim is claim-3, while the blank lines use no number. Work comes before
// health, as byte order puts 'W' before 'h', and item_type stands in when type is absent.
TEST_F(FactReadersTest, IdsCountPerTypeWithGapsAndRestartPerFile) {
  const std::string span = R"("evidence":[{"file_path":"a.md","file_offset":3,"file_length":5}])";
  put(std::string(kFacts) + "health.jsonl",
      lines({R"({"type":"claim","summary":"s1",)" + span + "}", R"({"type":"fact",)" + span + "}",
             R"({"type":"claim"})",  // no spans: dropped, number counted
             "", "   \t", R"({"type":"claim",)" + span + "}"}));
  put(std::string(kFacts) + "Work.jsonl", lines({R"({"item_type":"claim",)" + span + "}"}));
  auto facts = read_run_facts(kRunId).value();
  EXPECT_EQ(ids(facts),
            (std::vector<std::string>{"Work:claim-1", "health:claim-1", "health:fact-1", "health:claim-3"}));
  // The record's JSON fills the defaults: confidence 1.0 and the span's file_offset.
  EXPECT_EQ(to_json(facts[1]).dump(),
            R"({"id":"claim-1","topic":"health","item_type":"claim","summary":"s1","confidence":1.0,)"
            R"("evidence":[{"file_path":"a.md","file_offset":3,"file_length":5}]})");
}

// A non-string type gives "fact" without looking at item_type, while an empty string type is kept,
// so the id is "-1". Confidence keeps only a non-integer number (0.25); a string or the integer 1
// gives 1.0.
TEST_F(FactReadersTest, TypeSummaryAndConfidenceRules) {
  const std::string span = R"("evidence":[{"file_path":"a.md","file_length":1}])";
  struct Case {
    std::string line;
    std::string id, type, summary;
    double confidence;
  } cases[] = {
      {R"({"type":5,"item_type":"claim",)" + span + "}", "fact-1", "fact", "", 1.0},
      {R"({"item_type":"claim","summary":7,)" + span + "}", "claim-1", "claim", "", 1.0},
      {R"({"type":"","summary":"x",)" + span + "}", "-1", "", "x", 1.0},
      {R"({"confidence":"high",)" + span + "}", "fact-1", "fact", "", 1.0},
      {R"({"confidence":1,)" + span + "}", "fact-1", "fact", "", 1.0},
      {R"({"confidence":0.25,)" + span + "}", "fact-1", "fact", "", 0.25},
  };
  for (const auto& c : cases) {
    // Each case overwrites the one topic file, so exactly one record is expected; the CRLF ending
    // must read like LF.
    put(std::string(kFacts) + "t.jsonl", c.line + "\r\n");
    auto facts = read_run_facts(kRunId).value();
    ASSERT_EQ(facts.size(), 1u) << c.line;
    EXPECT_EQ(facts[0].id, c.id) << c.line;
    EXPECT_EQ(facts[0].item_type, c.type) << c.line;
    EXPECT_EQ(facts[0].summary, c.summary) << c.line;
    EXPECT_EQ(facts[0].confidence, c.confidence) << c.line;
  }
}

// Of the seven spans, five are dropped: zero length, a length written as a float (3.0, 1e1), and a
// missing or empty path. A negative or fractional offset becomes 0 and the span stays. The second
// line's evidence is an object, not an array, so that fact is dropped whole.
TEST_F(FactReadersTest, SpanFilters) {
  put(std::string(kFacts) + "t.jsonl",
      lines(
          {R"({"evidence":[{"file_path":"a.md","file_length":0},{"file_path":"a.md","file_length":3.0},)"
           R"({"file_length":2},{"file_path":"","file_length":2},{"file_path":"a.md","file_length":1e1},)"
           R"({"file_path":"b.md","file_offset":-4,"file_length":2},{"file_path":"c.md","file_offset":2.5,"file_length":7}]})",
           R"({"evidence":{"file_path":"a.md","file_length":2}})"}));
  auto facts = read_run_facts(kRunId).value();
  ASSERT_EQ(facts.size(), 1u);
  ASSERT_EQ(facts[0].evidence.size(), 2u);
  EXPECT_EQ(facts[0].evidence[0].file_path, "b.md");
  EXPECT_EQ(facts[0].evidence[0].file_offset, 0u);
  EXPECT_EQ(facts[0].evidence[1].file_path, "c.md");
  EXPECT_EQ(facts[0].evidence[1].file_offset, 0u);
  EXPECT_EQ(facts[0].evidence[1].file_length, 7u);
}

// The facts of a document named after a Latin-1 file name: its spans name it by those bytes, as
// the engine wrote them ("\udcXX"), and the rest of the fact reads as text.
TEST_F(FactReadersTest, SpansKeepTheBytesOfADocumentsName) {
  put(std::string(kFacts) + "t.jsonl",
      lines({R"({"summary":"caf\udce9","evidence":[{"file_path":"a.md","file_length":2},)"
             R"({"file_path":"donnerstag \udce4","file_offset":4,"file_length":3}]})"}));
  auto facts = read_run_facts(kRunId).value();
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts[0].summary, "caf\xef\xbf\xbd");
  ASSERT_EQ(facts[0].evidence.size(), 2u);
  EXPECT_EQ(facts[0].evidence[0].file_path, "a.md");
  EXPECT_EQ(facts[0].evidence[1].file_path, "donnerstag \xe4");
  EXPECT_EQ(facts[0].evidence[1].file_offset, 4u);
}

// Only a name ending exactly in lowercase ".jsonl" with a non-empty stem is a topic; "a.b.jsonl"
// keeps its inner dot in the topic.
TEST_F(FactReadersTest, TopicFileNames) {
  const std::string fact = R"({"evidence":[{"file_path":"a.md","file_length":1}]})"
                           "\n";
  for (const char* name : {"notes.JSONL", "x.jsonl.bak", ".jsonl", "a.b.jsonl", "ok.jsonl"})
    put(std::string(kFacts) + name, fact);
  std::vector<std::string> topics;
  for (const auto& f : std::vector<FactRecord>(read_run_facts(kRunId).value())) topics.push_back(f.topic);
  EXPECT_EQ(topics, (std::vector<std::string>{"a.b", "ok"}));

  Json all = read_run_facts_all(kRunId).value();
  EXPECT_EQ(all.size(), 2u);
  EXPECT_TRUE(all.contains("a.b"));
}

// The raw readers keep each non-blank line as parsed JSON of any kind, untouched, and a file of
// blank lines gives an empty array.
TEST_F(FactReadersTest, RawReadersPassLinesThrough) {
  put(std::string(kFacts) + "health.jsonl", lines({R"({"type":"claim","extra":1})", "", "[1,2]", "\"s\""}));
  put(std::string(kFacts) + "empty.jsonl", "\n  \n");
  Json all = read_run_facts_all(kRunId).value();
  EXPECT_EQ(all["health"], Json::parse(R"([{"type":"claim","extra":1},[1,2],"s"])"));
  EXPECT_EQ(all["empty"], Json::array());
  EXPECT_EQ(read_run_facts_for_topic(kRunId, "health").value(), all["health"]);
  EXPECT_EQ(read_run_facts_for_topic(kRunId, "missing").value(), Json::array());
}

// secret.jsonl sits one level above the facts folder, so "../secret" reading it would show as a
// non-empty answer.
TEST_F(FactReadersTest, TopicThatIsNotOnePlainNameReadsNothing) {
  put("stages/01-extraction/secret.jsonl", "{\"a\":1}\n");
  put(std::string(kFacts) + "ok.jsonl", "{\"a\":1}\n");
  // The four-byte string holds a NUL, so it must not be cut down to the existing topic "ok".
  for (const std::string& topic : std::vector<std::string>{"../secret", "..", ".", "", "a/b", std::string("ok\0x", 4)})
    EXPECT_EQ(read_run_facts_for_topic(kRunId, topic).value(), Json::array()) << topic;
}

// why_not_json_lines fills values and returns a reason only when the text is refused.
TEST(JsonLinesRule, SplitsTrimsAndPassesOverOnlyALastLineNotYetWrittenWhole) {
  struct Case {
    std::string text;
    const char* values;  // the values taken, as JSON; nullptr: the text is no JSON lines
    const char* why;     // then: the start of why
  } cases[] = {
      {"1\r\n \n{\"a\":2}\n[3]", "[1,{\"a\":2},[3]]", nullptr},
      {"1\n", "[1]", nullptr},
      {"\xC2\xA0\n\"x\" \n", "[\"x\"]", nullptr},  // NBSP-only line is blank
      {"", "[]", nullptr},
      // The writer may still be appending: a last line without its line feed that does not
      // parse is passed over, cut inside a character too.
      {"1\n{\"a\":", "[1]", nullptr},
      {"1\n\"\xC3", "[1]", nullptr},
      // Any other line that does not parse is damage.
      {"1\n{\"a\":\n2\n", nullptr, "line 2: [json.exception.parse_error"},
      {"1\n{\"a\":2,}\n", nullptr, "line 2: [json.exception.parse_error"},
      {"\"\xFF\"\n", nullptr, "line 1: [json.exception.parse_error"},
      {"1\n{\"a\":\n", nullptr, "line 2: "},  // cut short, yet ended by its line feed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<Json> values;
    auto why = why_not_json_lines(c.text, values);
    if (c.values) {
      EXPECT_FALSE(why) << *why;
      EXPECT_EQ(Json(values), Json::parse(c.values));
    } else {
      // rfind at position 0 is a starts-with test on the reason.
      EXPECT_EQ(why.value_or("").rfind(c.why, 0), 0u) << why.value_or("(taken)");
    }
  }
}

// Every reader refuses what the backend's JSON reader refuses (a byte-order mark, nesting past
// 127), and a line refused is the reader's error naming the file and the line.
TEST_F(FactReadersTest, ByteOrderMarkAndDeepNestingAreRefused) {
  // The fact's outer object adds one level, so nested(126) reaches depth 127 and is taken, while
  // nested(127) reaches 128 and is refused.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string span = R"("evidence":[{"file_path":"a.md","file_length":1}])";
  const std::string taken = R"({"x":)" + nested(126) + "," + span + "}";
  put(std::string(kFacts) + "t.jsonl", lines({taken}));
  EXPECT_EQ(read_run_facts(kRunId).value().size(), 1u);
  EXPECT_EQ(read_run_facts_all(kRunId).value()["t"].size(), 1u);
  for (const std::string& refused : {"\xEF\xBB\xBF{" + span + "}", R"({"x":)" + nested(127) + "," + span + "}"}) {
    put(std::string(kFacts) + "t.jsonl", lines({taken, refused}));
    // Both readers must put this exact prefix first, naming the file's full path under the run
    // folder.
    const std::string named = "read \"" + (run() / kFacts / "t.jsonl").string() + "\": line 2: ";
    auto facts = read_run_facts(kRunId);
    ASSERT_FALSE(facts);
    EXPECT_EQ(facts.error().rfind(named, 0), 0u) << facts.error();
    auto all = read_run_facts_all(kRunId);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().rfind(named, 0), 0u) << all.error();
  }
}

}  // namespace
}  // namespace qm::testing
