#include "shell/registry.hpp"

#include <future>

#include <gtest/gtest.h>

#include "shell/headless_host.hpp"

namespace qm {
namespace {

class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() : registry(host, state) {
    registry.add("takes_all", [this](CommandContext&, const Args& a) -> Json {
      Json out = Json::object();
      out["s"] = a.string("runId");
      auto o = a.optional_string("tinfoilKey");
      out["o"] = o ? Json(*o) : Json(nullptr);
      out["l"] = a.strings("paths");
      out["b"] = a.boolean("overwrite");
      out["v"] = a.value("patch");
      Json m = Json::object();
      for (auto& [k, v] : a.string_map("files")) m[k] = v;
      out["m"] = m;
      calls++;
      return out;
    });
    registry.add("fails", [](CommandContext&, const Args&) -> Json { throw CommandError("EXISTS:/x"); });
    registry.add("nothing", [](CommandContext&, const Args&) -> Json { return nullptr; });
    registry.add_async("slow_async", [](CommandContext&, const Args& a) -> Json { return a.string("key"); });
    registry.add_deferred("deferred", [this](CommandContext& c, const Args&, Responder reply) {
      c.host.pick_folder(FolderDialogRequest{"t", "Export", std::nullopt, true},
                         [reply](std::optional<std::string> p) { reply(Outcome::success(p ? Json(*p) : Json())); });
      (void)this;
    });
  }

  Outcome call(const std::string& name, const Json& payload) {
    std::promise<Outcome> p;
    auto count = std::make_shared<std::atomic<int>>(0);
    host.run_on_ui([&] {
      registry.invoke(name, payload, [&, count](Outcome o) {
        if (count->fetch_add(1) == 0) p.set_value(std::move(o));
      });
    });
    Outcome o = p.get_future().get();
    host.drain();
    EXPECT_EQ(count->load(), 1) << "answered exactly once";
    return o;
  }

  HeadlessHost host;
  AppState state;
  Registry registry;
  int calls = 0;
};

const char* kGood = R"({"runId": "r", "tinfoilKey": null, "paths": ["/a"], "overwrite": false,
                        "patch": null, "files": {"index.md": "x"}, "ignored": 1})";

TEST_F(RegistryTest, ExtractsEveryArgumentKind) {
  Outcome o = call("takes_all", *parse_json(kGood));
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(to_compact(o.value), R"({"s":"r","o":null,"l":["/a"],"b":false,"v":null,"m":{"index.md":"x"}})");
}

TEST_F(RegistryTest, ExtractionErrorsNameTheFirstBadArgument) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* error;
  };
  const std::string pre = "invalid args ";
  const Case cases[] = {
      {"missing", [](Json& j) { j.erase("runId"); },
       "invalid args `runId` for command `takes_all`: command takes_all missing required key runId"},
      {"null for a required string", [](Json& j) { j["runId"] = nullptr; },
       "invalid args `runId` for command `takes_all`: invalid type: null, expected a string"},
      {"number for a string", [](Json& j) { j["runId"] = 5; },
       "invalid args `runId` for command `takes_all`: invalid type: integer `5`, expected a string"},
      {"wrong optional", [](Json& j) { j["tinfoilKey"] = true; },
       "invalid args `tinfoilKey` for command `takes_all`: invalid type: boolean `true`, expected a string"},
      {"string for a list", [](Json& j) { j["paths"] = "/a"; },
       "invalid args `paths` for command `takes_all`: invalid type: string \"/a\", expected a sequence"},
      {"list holding a number",
       [](Json& j) {
         j["paths"] = Json::array({"/a", 1.5});
       },
       "invalid args `paths` for command `takes_all`: invalid type: floating point `1.5`, expected a string"},
      {"missing boolean, no default", [](Json& j) { j.erase("overwrite"); },
       "invalid args `overwrite` for command `takes_all`: command takes_all missing required key overwrite"},
      {"missing JSON value", [](Json& j) { j.erase("patch"); },
       "invalid args `patch` for command `takes_all`: command takes_all missing required key patch"},
      {"map holding a non-string", [](Json& j) { j["files"]["a"] = 1; },
       "invalid args `files` for command `takes_all`: invalid type: integer `1`, expected a string"},
      {"map that is a list", [](Json& j) { j["files"] = Json::array(); },
       "invalid args `files` for command `takes_all`: invalid type: sequence, expected a map"},
      {"two bad: the first in order decides",
       [](Json& j) {
         j["runId"] = 1;
         j["paths"] = 2;
       },
       "invalid args `runId` for command `takes_all`: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    Json payload = *parse_json(kGood);
    c.change(payload);
    Outcome o = call("takes_all", payload);
    EXPECT_FALSE(o.ok) << c.name;
    EXPECT_EQ(o.error, c.error) << c.name;
  }
  EXPECT_EQ(calls, 0) << "the operation never ran";
  Outcome absent = call("takes_all", [] {
    Json j = *parse_json(kGood);
    j.erase("tinfoilKey");
    return j;
  }());
  EXPECT_TRUE(absent.ok);
  EXPECT_EQ(absent.value["o"], Json(nullptr)) << "absent and null optional are alike";
}

TEST_F(RegistryTest, UnknownNamesAreMatchedByteForByte) {
  for (const char* name : {"Takes_all", "takes_al", "takes_all ", "takes-all", ""}) {
    Outcome o = call(name, Json::object());
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, std::string("Command ") + name + " not found");
  }
  EXPECT_EQ(calls, 0);
}

TEST_F(RegistryTest, RepliesFailuresNothingAsyncAndDeferred) {
  Outcome f = call("fails", Json::object());
  EXPECT_FALSE(f.ok);
  EXPECT_EQ(f.error, "EXISTS:/x");
  Outcome n = call("nothing", Json::object());
  EXPECT_TRUE(n.ok);
  EXPECT_TRUE(n.value.is_null());

  Outcome a = call("slow_async", *parse_json(R"({"key": "v"})"));
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value, "v");
  Outcome bad = call("slow_async", Json::object());
  EXPECT_EQ(bad.error, "invalid args `key` for command `slow_async`: command slow_async missing required key key");

  host.set_folder_choice(std::string("/chosen"));
  EXPECT_EQ(call("deferred", Json::object()).value, "/chosen");
  host.set_folder_choice(std::nullopt);
  EXPECT_TRUE(call("deferred", Json::object()).value.is_null());
}

TEST_F(RegistryTest, AsyncCommandsAnswerOnTheUiThread) {
  std::promise<bool> on_ui;
  host.run_on_ui([&] {
    registry.invoke("slow_async", *parse_json(R"({"key": "v"})"),
                    [&](Outcome) { on_ui.set_value(host.on_ui_thread()); });
  });
  EXPECT_TRUE(on_ui.get_future().get());
}

}  // namespace
}  // namespace qm
