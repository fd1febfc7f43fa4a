#include "storage/json_line_parser.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

// What the readers write of a parsed line straight from the parser must be what they wrote of
// the same line built into a value first: replies written either way stay byte for byte the same.
TEST(JsonLineParser, CompactTextFromTheParserIsTheValuesCompactText) {
  const char* lines[] = {
      R"({"a":1,"b":-1,"c":0,"d":-0,"e":18446744073709551615,"f":-9223372036854775808})",
      R"({"x":1.0,"y":1E2,"z":0.10,"w":1e-7,"v":123456789012345678901234567890,"u":2.5e300})",
      R"({"s":"caf\u00e9 \"q\" \\ \/ \n\t\u0001 \ud83d\ude00 é","empty":"","k\u00e9y":null})",
      R"({"dup":1,"other":[1,{"dup":2,"dup":3}],"dup":{"a":[]},"t":true,"f":false})",
      R"([[],{},[[[]]],{"a":{"b":{"c":[1,2,{"d":null}]}}}])",
      R"("just a string")",
      R"({"many":{"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k11":11,"k12":12,"k13":13,"k14":14,"k15":15,"k16":16,"k17":17,"k1":0}})",
  };
  JsonLineParser parser;
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    std::string text(line);
    pad_for_line_parser(text);
    auto doc = parser.parse(text);
    ASSERT_TRUE(doc);
    std::string direct;
    append_compact(direct, *doc);
    EXPECT_EQ(direct, to_compact(to_json(*doc)));
  }
}

}  // namespace
}  // namespace qm
