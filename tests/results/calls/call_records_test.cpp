#include <gtest/gtest.h>

#include <simdjson.h>

#include <map>
#include <string>

#include "results/calls/call_records.hpp"
#include "storage/json_line_parser.hpp"

namespace qm::llm_stats_detail {
namespace {

// A record's fields rewritten many times over, as a streaming call's counters are, in every
// order of small and large values: each reads back as last written, the others untouched.
TEST(CallFields, EveryFieldReadsBackAsLastWritten) {
  CallFields fields;
  std::map<Field, std::string> expected;
  auto put = [&](Field f, std::string held) {
    fields.set(f, held);
    expected[f] = std::move(held);
  };
  auto check = [&] {
    for (size_t i = 0; i < static_cast<size_t>(Field::Count); ++i) {
      const auto f = static_cast<Field>(i);
      auto it = expected.find(f);
      ASSERT_EQ(fields.has(f), it != expected.end()) << "field " << i;
      EXPECT_EQ(fields.get(f), it == expected.end() ? std::string() : it->second) << "field " << i;
    }
  };
  check();
  put(Field::Stage, "sextract");
  put(Field::Budget, R"({"stage_cap":4096})");
  put(Field::Success, "null");
  check();
  put(Field::Stage, "sx");                                     // shorter: in its old place
  put(Field::Budget, R"({"stage_cap":4096,"max":2048})");      // longer: moved
  put(Field::FullPrompt, "[" + std::string(5000, '1') + "]");  // large
  check();
  for (int i = 0; i < 40000; ++i) {  // large and small in turn, many times over
    put(Field::FullResponse, "s" + std::string(600 + static_cast<size_t>(i % 3), 'r'));
    put(Field::FullResponse, "null");
  }
  put(Field::FullResponse, "s" + std::string(700, 'R'));
  put(Field::FullPrompt, "null");  // large, then small again
  put(Field::Error, "s" + std::string(600, 'e'));
  put(Field::Error, "s" + std::string(700, 'f'));
  check();
  for (int i = 0; i < 20000; ++i) {
    put(Field::CompletionTokens, std::to_string(i));
    put(Field::LastTokenMs, std::to_string(i * 37));
    if (i % 1000 == 0) put(Field::Category, "s" + std::string(static_cast<size_t>(i % 7000 / 20), 'c'));
  }
  check();
  // Every field at the largest size kept beside the others, rewritten: the buffer stays within
  // what its offsets reach.
  for (int round = 0; round < 3; ++round)
    for (size_t i = 0; i < static_cast<size_t>(Field::Count); ++i)
      put(static_cast<Field>(i), "s" + std::string(511 - static_cast<size_t>(round), static_cast<char>('a' + i % 26)));
  fields.shrink();
  check();
  CallFields moved = std::move(fields);
  fields = std::move(moved);
  check();
}

TEST(CallFields, ValuesReadAsTheStatisticsReadThem) {
  CallRecord c;
  struct Case {
    std::string held;
    std::optional<int64_t> integer;
    std::optional<double> number;
    bool is_null;
  } cases[] = {
      {"", std::nullopt, std::nullopt, true},
      {"null", std::nullopt, std::nullopt, true},
      {"12", 12, 12.0, false},
      {"-3", -3, -3.0, false},
      {"1.0", std::nullopt, 1.0, false},
      {"1e-07", std::nullopt, 1e-7, false},
      {"9223372036854775808", std::nullopt, 9223372036854775808.0, false},
      {"18446744073709551615", std::nullopt, 18446744073709551615.0, false},
      {"s12", std::nullopt, std::nullopt, false},
      {"true", std::nullopt, std::nullopt, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.held);
    c.fields = CallFields{};
    if (!k.held.empty()) c.fields.set(Field::DurationMs, k.held);
    EXPECT_EQ(c.integer(Field::DurationMs), k.integer);
    EXPECT_EQ(c.number(Field::DurationMs), k.number);
    EXPECT_EQ(c.is_null(Field::DurationMs), k.is_null);
    EXPECT_EQ(c.text(Field::DurationMs).has_value(), !k.held.empty() && k.held[0] == 's');
    std::string written;
    write_held(written, k.held);
    EXPECT_EQ(held_json(k.held), Json::parse(k.held.empty()     ? std::string("null")
                                             : k.held[0] == 's' ? "\"" + k.held.substr(1) + "\""
                                                                : k.held));
    EXPECT_EQ(Json::parse(written), held_json(k.held));
  }
  c.fields.set(Field::Error, R"({"class":"httpx_ReadTimeout","message":"timed out","class":"X"})");
  EXPECT_EQ(error_class_and_message(c.held(Field::Error)), std::make_pair(std::string("X"), std::string("timed out")));
  EXPECT_EQ(first_integer_member(R"({"a":"x","b":1.5,"c":18446744073709551615,"d":0,"e":3})"), 0);
  EXPECT_EQ(first_integer_member(R"([0])"), std::nullopt);
  EXPECT_EQ(held_member(R"({"reasoning":{"effort":"low"},"t":0.2})", "reasoning"), R"({"effort":"low"})");
  EXPECT_EQ(held_member("sreasoning", "reasoning"), std::nullopt);
}

// The readers of a held "error" and "output" object give what the parser reads in them, for
// every shape a log line can hold there (each held as the replay holds it, in compact form).
TEST(HeldObjects, ReadAsTheParserReadsThem) {
  const char* lines[] = {
      R"({"class":"httpx_ReadTimeout","message":"request timed out after 120s"})",
      R"({"message":"m","class":"C"})",
      R"({"class":"A","message":"m","class":"B"})",
      R"({"class":"A\"q\\","message":"line\nnext \u00e9 \ud83d\ude00"})",
      R"({"cl\u0061ss":"escaped key","message":"x"})",
      R"({"class":1,"message":null})",
      R"({"class":{"class":"inner"},"message":["message","}"]})",
      R"({"class":"{[\"","message":"]}","x":[{"a":"\\"}]})",
      R"({"class":"","message":""})",
      R"({})",
      R"({"facts":3,"entities":0})",
      R"({"facts":0})",
      R"({"a":"1","b":true,"c":null,"d":[1],"e":{"f":2},"g":-7})",
      R"({"a":1.0,"b":0.0,"c":-0.0,"d":1e+300,"e":1E5,"f":2.5e-3,"g":42})",
      R"({"a":-0,"b":5})",
      R"({"a":-0.5,"b":-9223372036854775808})",
      R"({"a":9223372036854775807})",
      R"({"a":9223372036854775808,"b":1})",
      R"({"a":18446744073709551615,"b":2})",
      R"({"a":18446744073709551616,"b":3})",
      R"({"a":-9223372036854775809,"b":4})",
      R"({"a":123456789012345678901234567890})",
      R"({"k\"ey":"v","n":{"deep":[[[]]],"m":"\"}"},"z":12})",
      R"({"a":"x","a":7})",
      R"({"\u00e9":1})",
  };
  JsonLineParser lines_parser;
  simdjson::dom::parser parser;
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    auto element = lines_parser.parse(line);
    ASSERT_TRUE(element);
    std::string held;
    append_compact(held, *element);
    // What the parser reads in the held text.
    std::pair<std::string, std::string> cls_message;
    std::optional<int64_t> integer;
    simdjson::dom::object obj;
    ASSERT_FALSE(parser.parse(held).get_object().get(obj));
    for (auto kv : obj) {
      std::string_view s;
      if (kv.key == "class") cls_message.first = kv.value.get_string().get(s) ? "" : std::string(s);
      if (kv.key == "message") cls_message.second = kv.value.get_string().get(s) ? "" : std::string(s);
      int64_t i = 0;
      uint64_t u = 0;
      if (!integer && kv.value.is_int64() && !kv.value.get_int64().get(i)) integer = i;
      if (!integer && kv.value.is_uint64() && !kv.value.get_uint64().get(u) && u <= uint64_t(INT64_MAX))
        integer = static_cast<int64_t>(u);
    }
    EXPECT_EQ(error_class_and_message(held), cls_message) << held;
    EXPECT_EQ(first_integer_member(held), integer) << held;
  }
  for (const char* held : {"", "null", "s{\"class\":\"C\"}", "[1]", "3", "true"}) {
    EXPECT_EQ(error_class_and_message(held), std::make_pair(std::string(), std::string())) << held;
    EXPECT_EQ(first_integer_member(held), std::nullopt) << held;
  }
}

}  // namespace
}  // namespace qm::llm_stats_detail
