#include "platform/json.hpp"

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

}  // namespace
}  // namespace qm
