#include "platform/json.hpp"
#include "platform/text_format.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace qm {
namespace {

// The writer escapes strings itself; the JSON library's own writer (with U+FFFD for bytes that
// are not UTF-8) is the measure of every case.
TEST(JsonWriter, StringsAsTheLibraryWritesThem) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  const std::string cases[] = {
      "",
      "plain text",
      controls,
      "quote \" backslash \\ slash / del \x7F",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8F\x83 end",
      std::string("nul \0 inside", 12),
      "lone \xFF byte",
      "cut \xE2\x82",
      "surrogate \xED\xA0\x80 encoded",
      "overlong \xC0\x80",
      "\xC3\xA9\"\n\xFF tail",
  };
  for (const std::string& s : cases) {
    const std::string expected = Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
    EXPECT_EQ(to_compact(Json(s)), expected) << s;
    std::string out = "x";
    append_json_string(out, s);
    EXPECT_EQ(out, "x" + expected) << s;
  }
}

TEST(JsonWriter, ScalarsAndAppending) {
  Json v = Json::array({INT64_MIN, INT64_MAX, UINT64_MAX, 0, -1, true, false, nullptr, Json::object({{"k\n", "v"}})});
  EXPECT_EQ(to_compact(v), v.dump());
  std::string out = "[1,";
  append_compact(out, v);
  EXPECT_EQ(out, "[1," + v.dump());
}

// Doubles: the shortest digits that read back the same, plain from 1e-5 up to 1e16 (".0" on
// whole numbers), else a mantissa and a bare exponent; what JSON cannot hold is null.
TEST(JsonWriter, FloatsInTheBackendsLayout) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {-2.5, "-2.5"},
      {0.2, "0.2"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {std::nextafter(1e-5, 0.0), "9.999999999999999e-6"},
      {-1e-5, "-0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.7, "1234567890123456.8"},
      {9007199254740991.0, "9007199254740991.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {-4503599627370495.5, "-4503599627370495.5"},
      {1e16, "1e16"},
      {1.2345678901234567e29, "1.2345678901234568e29"},
      {1e21, "1e21"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {-1.5e-300, "-1.5e-300"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    append_json_number(out, c.value);
    EXPECT_EQ(out, std::string("x") + c.text) << c.text;
  }
}

// The pid a state file records: only a non-negative integer below 2^32 counts; every other
// value (and a pid's absence) reads as no pid.
TEST(JsonPid, RecordedRange) {
  const struct {
    const char* text;
    std::optional<uint32_t> pid;
  } cases[] = {
      {R"({"pid": 4242})", 4242u},
      {R"({"pid": 0})", 0u},
      {R"({"pid": 4294967295})", 4294967295u},
      {R"({"pid": 4294967296})", std::nullopt},
      {R"({"pid": 18446744073709551615})", std::nullopt},
      {R"({"pid": -1})", std::nullopt},
      {R"({"pid": 12.0})", std::nullopt},
      {R"({"pid": "12"})", std::nullopt},
      {R"({"pid": null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([12])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto value = parse_json(c.text);
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(json_pid(*value), c.pid) << c.text;
  }
  EXPECT_EQ(recorded_pid(7), 7u);
  EXPECT_EQ(recorded_pid(uint64_t{1} << 32), std::nullopt);
}

// A path that is not UTF-8 (a home folder named in Latin-1) keeps its bytes through what is stored
// and what goes to a Python child: each stray byte as "\udcXX", the form the engine writes, read
// back as the byte. The replacing form has U+FFFD; valid text is written as before.
TEST(JsonStrayBytes, KeptThroughStoredFilesAndReadBack) {
  const std::string latin = "/home/m\xFCller/.quillmere/logs/r";
  const std::string cases[] = {
      latin,
      "lone \xFF byte",
      "cut \xE2\x82",
      "surrogate \xED\xB3\xBC encoded",
      "caf\xC3\xA9 \xF0\x9F\x8F\x83 and \xE9 \"quoted\"\n",
  };
  for (const std::string& s : cases) {
    const Json value = Json::object({{s, Json::array({s, 1})}});
    for (const std::string& text : {to_pretty(value), to_compact_keeping_bytes(value)}) {
      EXPECT_TRUE(is_valid_utf8(text)) << text;
      auto back = parse_json(text);
      ASSERT_TRUE(back) << text;
      EXPECT_EQ(*back, value) << text;
    }
    EXPECT_EQ(to_compact(value), value.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  EXPECT_EQ(to_compact_keeping_bytes(Json(latin)), R"("/home/m\udcfcller/.quillmere/logs/r")");
  // As the engine writes it (lower or upper case), beside a real pair.
  auto engine = parse_json(R"({"vault_dir": "/home/m\udcfcller/\uD83C\uDFC3/\uDCE9"})");
  ASSERT_TRUE(engine);
  EXPECT_EQ((*engine)["vault_dir"], "/home/m\xFCller/\xF0\x9F\x8F\x83/\xE9");
  const Json ordinary = Json::object({{"vault_dir", "/home/zo\xC3\xA9/Documents"}, {"inputs", {"/a/\x01b.md"}}});
  EXPECT_EQ(to_pretty(ordinary), ordinary.dump(2));
}

// Text the parser refused before stays refused: a lone surrogate that stands for no byte, and a
// lone one beside a code point the reading borrows (that one alone reads as before).
TEST(JsonStrayBytes, OtherLoneSurrogatesAreRefused) {
  for (const char* text : {R"(["\udc7f"])", R"(["\ud800"])", R"(["\udc00"])", R"(["\udcfc\ud800"])",
                           R"(["\udcfc \udbff\udc80"])", "[\"\\udcfc \xF4\x8F\xB2\x80\"]"})
    EXPECT_FALSE(parse_json(text)) << text;
  auto borrowed = parse_json("[\"\xF4\x8F\xB2\x80 \\udbff\\udcfc\"]");
  ASSERT_TRUE(borrowed);
  EXPECT_EQ((*borrowed)[0], "\xF4\x8F\xB2\x80 \xF4\x8F\xB3\xBC");
}

}  // namespace
}  // namespace qm
