#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <climits>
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

}  // namespace
}  // namespace qm
