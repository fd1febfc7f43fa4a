// Reading and writing attestation records: the strict reader's errors with their positions, the
// defaults of absent keys, and the writer's complete key set.
#include <gtest/gtest.h>

#include "trust/attestation_record.hpp"

namespace qm {
namespace {

// Only provider, model, ok and ts are given, so every other key written below comes from its
// default.
constexpr const char* kMinimal = R"({"provider": "tinfoil", "model": "m", "ok": false, "ts": 0})";

TEST(AttestationRecord, MinimalRecordWritesEveryKeyWithDefaults) {
  auto r = parse_attestation_result(kMinimal);
  ASSERT_TRUE(r) << r.error();
  // The writer puts out all fifteen keys in a fixed order even when they were absent: optional
  // text as null, lists as [], transient as false. The integer ts 0 comes back as the float 0.0.
  EXPECT_EQ(to_compact(to_json(*r)),
            R"({"provider":"tinfoil","model":"m","ok":false,"fingerprint":null,"error":null,"ts":0.0,)"
            R"("transient":false,"traceback":null,"doc_steps":null,"constituents":[],"router":null,)"
            R"("deployment_tag":null,"model_repo":null,"enclaves":[],"failure_class":null})");
}

TEST(AttestationRecord, NestedRecordsRoundTripAndKeepDocStepsOrder) {
  // Surrounding whitespace is allowed. The unknown key extra and the keys that differ only in case
  // (OK, Provider) are skipped, not taken as duplicates or as the required keys.
  const std::string text = R"( {
    "provider": "tinfoil", "model": "gpt", "ok": true, "ts": 1700000000.25, "fingerprint": "ab",
    "doc_steps": {"b": 1, "a": [true, null, {"z": "x", "y": -2.5e3}]},
    "extra": {"a": [1, 2]}, "OK": "ignored", "Provider": null,
    "router": {"host": "r.example", "match": true, "predicate": "x-tdx-guest"},
    "constituents": [{"provider": "tinfoil", "model": "g", "ok": false, "ts": 3, "roles": ["chat", "extract"],
                      "enclaves": [{"host": "e1"}], "failure_class": "enclave_down", "transient": true}],
    "enclaves": [{"host": "e2", "error": null, "raw_quote_hex": "00ff"}]
  } )";
  auto r = parse_attestation_result(text);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->ok);
  ASSERT_TRUE(r->router);
  EXPECT_TRUE(r->router->match);
  ASSERT_EQ(r->constituents.size(), 1u);
  EXPECT_EQ(r->constituents[0].roles, (std::vector<std::string>{"chat", "extract"}));
  // The enclave gave only its host, so its match reads as false.
  EXPECT_FALSE(r->constituents[0].enclaves[0].match);
  Json written = to_json(*r);
  // doc_steps is kept as free JSON in its given key order (b before a), and -2.5e3 is written back
  // as -2500.0.
  EXPECT_EQ(to_compact(written["doc_steps"]), R"({"b":1,"a":[true,null,{"z":"x","y":-2500.0}]})");
  EXPECT_EQ(to_compact(written["ts"]), "1700000000.25");
  // A constituent is always written with fourteen keys, an enclave with sixteen and the record
  // with fifteen, whatever the input held.
  EXPECT_EQ(written["constituents"][0].size(), 14u);
  EXPECT_EQ(written["enclaves"][0].size(), 16u);
  EXPECT_EQ(written.size(), 15u);
  EXPECT_FALSE(written.contains("extra"));
  // What was written reads back to the same text.
  auto again = parse_attestation_result(to_compact(written));
  ASSERT_TRUE(again) << again.error();
  // Compared as JSON values, so a second pass through the writer changes nothing.
  EXPECT_EQ(to_json(*again), written);
}

TEST(AttestationRecord, NonFiniteTimeIsWrittenAsNull) {
  AttestationResult r;
  r.ts = std::numeric_limits<double>::infinity();
  // JSON has no number for infinity, so the writer puts null in its place.
  EXPECT_TRUE(to_json(r)["ts"].is_null());
}

// The column counts the characters read when the fault was found. For "missing ts" that is 38, the
// whole text, because absence shows only at the closing brace. For "duplicate" it is 30, just past
// the second "ok" key. With every required key absent, provider is the one named.
TEST(AttestationRecord, ReadErrorsNameTheFaultAndItsPosition) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"missing ts", R"({"provider":"p","model":"m","ok":true})", "missing field `ts` at line 1 column 38"},
      {"missing provider reported first", R"({"ok":true})", "missing field `provider` at line 1 column 11"},
      {"duplicate", R"({"provider":"p","ok":true,"ok":false})", "duplicate field `ok` at line 1 column 30"},
      {"trailing line", std::string(kMinimal) + "\ndone", "trailing characters at line 2 column 1"},
      {"null list", R"({"provider":"p","model":"m","ok":true,"ts":1,"constituents":null})",
       "invalid type: null, expected a sequence at line 1 column 64"},
      {"string for bool", R"({"provider":"p","model":"m","ok":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 38"},
      {"number for text", R"({"provider":5})", "invalid type: integer `5`, expected a string at line 1 column 13"},
      {"null required text", R"({"provider":null})", "invalid type: null, expected a string at line 1 column 16"},
      {"string time", R"({"provider":"p","model":"m","ok":true,"ts":"1"})",
       "invalid type: string \"1\", expected f64 at line 1 column 46"},
      {"array record", "[1]", "invalid type: sequence, expected struct AttestationResult at line 1 column 0"},
      {"string record", "\"x\"", "invalid type: string \"x\", expected struct AttestationResult at line 1 column 3"},
      {"enclave without host", R"({"provider":"p","model":"m","ok":true,"ts":1,"enclaves":[{"match":true}]})",
       "missing field `host` at line 1 column 71"},
      {"constituent of wrong type", R"({"provider":"p","model":"m","ok":true,"ts":1,"constituents":[7]})",
       "invalid type: integer `7`, expected struct ConstituentAttestation at line 1 column 62"},
      {"float for text", R"({"provider":1.5})",
       "invalid type: floating point `1.5`, expected a string at line 1 column 15"},
      {"unclosed", R"({"provider":"p")", "EOF while parsing an object at line 1 column 15"},
      {"bad key", R"({provider:1})", "key must be a string at line 1 column 2"},
      {"missing colon", R"({"provider" "p"})", "expected `:` at line 1 column 13"},
      {"trailing comma", R"({"provider":"p",})", "trailing comma at line 1 column 17"},
      {"bad unknown value", R"({"x": tru})", "expected ident at line 1 column 10"},
      {"control character", "{\"provider\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 15"},
  };
  for (const Case& c : cases) {
    auto r = parse_attestation_result(c.text);
    // ASSERT_FALSE ends the loop at the first case that parses, naming that case.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(AttestationRecord, EscapesAndDeepValuesAreRead) {
  auto r = parse_attestation_result(R"({"provider":"a\"\u00e9\ud83d\ude00","model":"m","ok":true,"ts":-1})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->provider, "a\"\u00e9\U0001F600");
  // doc_steps nested 200 arrays deep passes the reader's nesting limit, so the record is refused
  // rather than read.
  std::string deep = R"({"provider":"p","model":"m","ok":true,"ts":1,"doc_steps":)" + std::string(200, '[') +
                     std::string(200, ']') + "}";
  auto d = parse_attestation_result(deep);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().find("recursion limit exceeded"), std::string::npos) << d.error();
}

}  // namespace
}  // namespace qm
