#include <gtest/gtest.h>

#include <simdjson.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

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
  check();
  CallFields moved = std::move(fields);
  fields = std::move(moved);
  check();
}

// Every length a short copy takes apart (none, one to three bytes, each word size and the ends
// of their ranges, past 32 bytes): the bytes arrive in order and nothing beside them is written.
TEST(CopyBytes, CopiesExactlyTheBytesGiven) {
  std::string from(80, '\0');
  for (size_t i = 0; i < from.size(); ++i) from[i] = static_cast<char>('a' + i % 26 + (i / 26) % 2 * ('A' - 'a'));
  for (size_t n = 0; n <= 70; ++n) {
    std::string to(n + 16, '#');
    copy_bytes(to.data() + 8, from.data() + 3, n);
    EXPECT_EQ(to.substr(0, 8), std::string(8, '#')) << n;
    EXPECT_EQ(to.substr(8, n), from.substr(3, n)) << n;
    EXPECT_EQ(to.substr(8 + n), std::string(8, '#')) << n;
  }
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
      {"0", 0, 0.0, false},
      {"999999999999999999", 999999999999999999, 999999999999999999.0, false},
      {"9223372036854775807", INT64_MAX, 9223372036854775807.0, false},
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

// The index of call ids across many growths: every id finds the position it was first added at,
// a repeated id keeps it, ids that differ only in length or a last byte stay apart.
TEST(CallIndex, IdsKeepTheirFirstPositionAcrossGrowth) {
  CallIndex index;
  std::vector<std::string> ids = {"", "a", std::string("a\0", 2), "ab", "c000001", std::string(300, 'x')};
  for (int i = 0; i < 20000; ++i) ids.push_back("call-" + std::to_string(i * 7919 % 20011));
  std::map<std::string, size_t> first;
  for (const std::string& id : ids) {
    const auto [at, added] = index.add(id);
    const auto [it, fresh] = first.try_emplace(id, first.size());
    ASSERT_EQ(added, fresh) << id;
    ASSERT_EQ(at, it->second) << id;
  }
  EXPECT_EQ(index.size(), first.size());
  for (const auto& [id, at] : first) {
    auto it = index.find(id);
    ASSERT_NE(it, index.end()) << id;
    EXPECT_EQ(it->second, at);
    EXPECT_EQ(it->first, id);
  }
  for (std::string_view missing : {"call-20011", "b", "c00000", "c0000011", "call-"})
    EXPECT_EQ(index.find(missing), index.end()) << missing;
  EXPECT_EQ(CallIndex().find("a"), CallIndex().end());
}

// Every value a line gives is held as the backend's compact writer writes the parsed value,
// whatever its shape: objects flat and nested, repeated keys, escapes, numbers of every kind.
TEST(CallLogReplay, ValuesAreHeldAsTheCompactWriterWritesThem) {
  const char* values[] = {
      "{}",
      R"({"stage_cap":4096,"max_output":2048,"scaffolding":512})",
      R"({"a":1,"a":2})",
      R"({"a":1,"b":{"c":[1,2,{"d":null}]}})",
      R"({"k\n":"v"})",
      R"({"k":"v\"q\\"})",
      R"({"k":"v\"q","q\"k":1})",
      R"({"k":"back\\slash"})",
      R"({"caf\u00e9":"\u00fc\u20ac\ud83c\udfc3"})",
      R"({"a":-5,"b":true,"c":null,"d":"x","e":false})",
      R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8})",
      R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9})",
      R"({"t":0.2,"u":1e2,"v":-0.0,"w":18446744073709551615,"x":-9223372036854775808})",
      R"({"c":"\u0001\u001f\u007f"})",
      R"({ "spaced" : [ 1 , 2 ] , "s" : "a b" })",
      R"([1,"x",{"a":1}])",
      "12",
      "-7",
      "1.5e300",
      "18446744073709551615",
      "true",
      "null",
      R"("text with \"quotes\" and \\ and \u00e9")",
  };
  std::vector<std::string> cases(std::begin(values), std::end(values));
  // A character that needs an escape at each place of a key or a string member, beside
  // multi-byte characters: the writer checks such texts eight bytes at a time.
  for (const char* escaped : {R"(\")", R"(\\)", R"(\n)", R"(\u0001)", R"(\u001f)"}) {
    for (size_t at = 0; at <= 17; ++at) {
      std::string text = R"(\u00e9abcdefghijklmnop\u20ac)";
      text.insert(at == 0 ? 0 : 6 + at - 1, escaped);
      cases.push_back(R"({"k":")" + text + R"(","n":1})");
      cases.push_back(R"({")" + text + R"(":true})");
    }
  }
  // Integers at each edge of their digit counts, alone and as members.
  for (const char* n :
       {"0", "9", "10", "99", "100", "999", "1000", "9999", "10000", "99999", "-1", "-10000", "9223372036854775807"}) {
    cases.push_back(n);
    cases.push_back(std::string(R"({"n":)") + n + "}");
  }
  // Members longer than the writer's buffer, and many of them together.
  const std::string longer(300, 'x');
  cases.push_back(R"({"k":")" + longer + R"("})");
  cases.push_back(R"({")" + longer + R"(":1})");
  cases.push_back(R"({"a":")" + std::string(120, 'a') + R"(","b":")" + std::string(120, 'b') + R"(","c":12345})");
  // Past what the records' arena keeps (the record keeps it apart), beside the line's other values.
  cases.push_back(R"({"k":")" + std::string(600, 'y') + R"("})");
  for (const std::string& value : cases) {
    CallLogReplay replay;
    // Between two other values of the line, each to be found where it was put.
    std::string log =
        std::string(R"({"event":"begin","call_id":"c1","stage":"s1","budget":)") + value + R"(,"attempt":2})" + "\n";
    const size_t size = log.size();
    log.append(simdjson::SIMDJSON_PADDING, ' ');
    continue_call_log(replay, std::string_view(log).substr(0, size));
    ASSERT_EQ(replay.calls.size(), 1u) << value;
    simdjson::dom::parser parser;
    simdjson::dom::element parsed;
    ASSERT_FALSE(parser.parse(value).get(parsed)) << value;
    std::string expected;
    std::string_view text;
    if (!parsed.get_string().get(text)) expected = "s" + std::string(text);
    else append_compact(expected, parsed);
    EXPECT_EQ(replay.calls[0].held(Field::Budget), expected) << value;
    EXPECT_EQ(replay.calls[0].held(Field::Stage), "ss1") << value;
    EXPECT_EQ(replay.calls[0].held(Field::Attempt), "2") << value;
  }
}

// Doubles in flat objects, line after line: a double that comes back after another, and zero
// after minus zero (equal, but written apart), are each held as the compact writer writes them.
TEST(CallLogReplay, RepeatedDoublesAreHeldAsWritten) {
  const char* temperatures[] = {"0.2", "0.2", "0.3", "0.2", "-0.0", "0.0", "-0.0", "1e300", "1e300", "0.2"};
  std::string log;
  for (size_t i = 0; i < std::size(temperatures); ++i)
    log += std::string(R"({"event":"begin","call_id":"c)") + std::to_string(i) + R"(","request_extras":{"t":)" +
           temperatures[i] + "}}\n";
  const size_t size = log.size();
  log.append(simdjson::SIMDJSON_PADDING, ' ');
  CallLogReplay replay;
  continue_call_log(replay, std::string_view(log).substr(0, size));
  ASSERT_EQ(replay.calls.size(), std::size(temperatures));
  for (size_t i = 0; i < std::size(temperatures); ++i) {
    std::string expected = R"({"t":)";
    append_json_number(expected, std::stod(temperatures[i]));
    EXPECT_EQ(replay.calls[i].held(Field::RequestExtras), expected + "}") << i;
  }
}

// Values rewritten longer and longer leave garbage behind in the records' arena: past a point
// the arena is written anew, with every record's values as they were last written, and what it
// holds stays near what is in use. The same for a record that stands alone.
TEST(CallLogReplay, AnArenaOfRewrittenValuesIsWrittenAnew) {
  std::string log;
  for (int c = 0; c < 3; ++c)
    log += R"({"event":"begin","call_id":"c)" + std::to_string(c) + R"(","stage":"s)" + std::to_string(c) +
           R"(","budget":{"stage_cap":)" + std::to_string(100 + c) + "}}\n";
  std::string last;
  for (int i = 0; i < 60000; ++i) {
    last = std::string(100 + static_cast<size_t>(i % 400), static_cast<char>('a' + i % 26));
    log += R"({"event":"end","call_id":"c1","model":")" + last + "\"}\n";
  }
  log += R"({"event":"counts","call_id":"c2","output":{"facts":3}})"
         "\n";
  const size_t size = log.size();
  log.append(simdjson::SIMDJSON_PADDING, ' ');
  CallLogReplay replay;
  continue_call_log(replay, std::string_view(log).substr(0, size));
  ASSERT_EQ(replay.calls.size(), 3u);
  EXPECT_LT(replay.arena->used(), size_t{8} << 20) << "the garbage was never dropped";
  EXPECT_EQ(replay.calls[1].held(Field::Model), "s" + last);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(replay.calls[c].held(Field::Stage), "ss" + std::to_string(c));
    EXPECT_EQ(replay.calls[c].held(Field::Budget), R"({"stage_cap":)" + std::to_string(100 + c) + "}");
  }
  EXPECT_EQ(replay.calls[2].held(Field::Output), R"({"facts":3})");

  CallFields alone;
  alone.set(Field::Stage, "skept");
  for (int i = 0; i < 30000; ++i) alone.set(Field::Model, "s" + std::string(100 + static_cast<size_t>(i % 400), 'm'));
  EXPECT_EQ(alone.get(Field::Stage), "skept");
  EXPECT_EQ(alone.get(Field::Model), "s" + std::string(100 + 29999 % 400, 'm'));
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

// A key is read only when every byte of it matches: a begin line whose field names differ from
// the log's in one byte anywhere (or by one byte more or less) gives its call no field at all.
TEST(CallLogReplay, KeysThatDifferInOneByteAreNotRead) {
  const std::string keys[] = {"stage",
                              "category",
                              "model",
                              "started_at_iso",
                              "template_hash",
                              "budget",
                              "request_extras",
                              "attempt",
                              "retry_of_call_id",
                              "retry_delay_ms",
                              "provider",
                              "prompt_tokens_est",
                              "max_tokens_reserved"};
  std::vector<std::string> near;
  for (const std::string& key : keys) {
    for (size_t i = 0; i < key.size(); ++i) {
      std::string changed = key;
      changed[i] = changed[i] == 'x' ? 'y' : 'x';
      near.push_back(changed);
    }
    near.push_back(key + "s");
    near.push_back(key.substr(1));
    near.push_back(key.substr(0, key.size() - 1));
  }
  for (const std::string& key : near) {
    std::string log = R"({"event":"begin","call_id":"c1",")" + key +
                      R"(":"v"})"
                      "\n";
    const size_t size = log.size();
    log.append(simdjson::SIMDJSON_PADDING, ' ');
    CallLogReplay replay;
    continue_call_log(replay, std::string_view(log).substr(0, size));
    ASSERT_EQ(replay.calls.size(), 1u) << key;
    for (size_t f = 0; f < static_cast<size_t>(Field::Count); ++f)
      EXPECT_FALSE(replay.calls[0].has(static_cast<Field>(f))) << key << " read as field " << f;
  }
}

}  // namespace
}  // namespace qm::llm_stats_detail
