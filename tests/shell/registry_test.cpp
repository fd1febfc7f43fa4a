/*
 * Drives Registry through a headless host using one command of each kind: plain, async, deferred
 * (replying later from a callback), readers run off the UI thread, and commands queued in a lane
 * chosen from their arguments. Each request is sent from the UI thread and its single reply is
 * captured. The tests cover argument extraction and its exact error texts, name matching, the
 * round trip of non-UTF-8 paths, and the order in which lanes answer.
 */
#include "shell/registry.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/headless_host.hpp"

namespace qm {
namespace {

class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() : registry(host, state) {
    // Reads one argument of every kind in a fixed order. calls is bumped only after all six reads
    // succeed, so any failed extraction leaves it unchanged.
    registry.add("takes_all", [this](CommandContext&, const Args& a) -> Json {
      Json out = Json::object();
      out["s"] = a.string("runId");
      auto o = a.optional_string("tinfoilKey");
      out["o"] = o ? Json(*o) : Json(nullptr);
      out["l"] = a.paths("paths");
      out["b"] = a.boolean("overwrite");
      out["v"] = a.value("patch");
      Json m = Json::object();
      for (auto& [k, v] : a.path_text_map("files")) m[k] = v;
      out["m"] = m;
      calls++;
      return out;
    });
    // A thrown CommandError becomes the failed outcome, with its message as the error text.
    registry.add("fails", [](CommandContext&, const Args&) -> Json { throw CommandError("EXISTS:/x"); });
    registry.add("nothing", [](CommandContext&, const Args&) -> Json { return nullptr; });
    registry.add_async("slow_async", [](CommandContext&, const Args& a) -> Json { return a.string("key"); });
    // Replies only when the host's folder picker calls back, with the chosen path, or null when
    // none was chosen.
    registry.add_deferred("deferred", [this](CommandContext& c, const Args&, Responder reply) {
      c.host.pick_folder(FolderDialogRequest{"t", "Export", std::nullopt, true},
                         [reply](std::optional<std::string> p) { reply(Outcome::success(p ? Json(*p) : Json())); });
      (void)this;
    });
  }

  // Should the registry reply more than once, only the first reply fulfils the promise, because a
  // second set_value would throw. The shared counter still records every reply, so an extra one is
  // seen after draining pending UI work.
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

// A request that every extraction accepts, including a null optional and an extra key that no
// handler reads.
const char* kGood = R"({"runId": "r", "tinfoilKey": null, "paths": ["/a"], "overwrite": false,
                        "patch": null, "files": {"index.md": "x"}, "ignored": 1})";

TEST_F(RegistryTest, ExtractsEveryArgumentKind) {
  Outcome o = call("takes_all", *parse_json(kGood));
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(to_compact(o.value), R"({"s":"r","o":null,"l":["/a"],"b":false,"v":null,"m":{"index.md":"x"}})");
}

// Errors read "invalid args `key` for command `name`: " followed by either the missing-key message
// or the type found and the type expected.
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
         // runId is extracted before paths, so its error is the one reported.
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
  // An absent optional key is accepted and reads as nullopt, just like an explicit null.
  Outcome absent = call("takes_all", [] {
    Json j = *parse_json(kGood);
    j.erase("tinfoilKey");
    return j;
  }());
  EXPECT_TRUE(absent.ok);
  EXPECT_EQ(absent.value["o"], Json(nullptr)) << "absent and null optional are alike";
}

// Lookup is exact: different case, a missing or extra character, a hyphen for an underscore and
// the empty name all miss, and no handler runs.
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
  // Async commands refuse a missing argument with the same message as plain ones.
  Outcome bad = call("slow_async", Json::object());
  EXPECT_EQ(bad.error, "invalid args `key` for command `slow_async`: command slow_async missing required key key");

  // set_folder_choice decides what the headless picker answers; nullopt comes back as a null
  // value.
  host.set_folder_choice(std::string("/chosen"));
  EXPECT_EQ(call("deferred", Json::object()).value, "/chosen");
  host.set_folder_choice(std::nullopt);
  EXPECT_TRUE(call("deferred", Json::object()).value.is_null());
}

// A path whose bytes are not UTF-8 (a file picked in a home named in Latin-1) reaches the page as
// the escape "\udcXX", which the page holds as a lone surrogate and sends back the same way (as
// JSON.stringify writes it): the command it is sent to gets the path's bytes, and its reply gives
// them back. With U+FFFD in its place, the path would name no file.
TEST_F(RegistryTest, APathThatIsNotUtf8ComesBackFromThePageWhole) {
  // \xFC and the lone \xE9 are not valid UTF-8, while \xC3\xA9 is a valid é, so the path mixes
  // both kinds of bytes.
  const std::string path = "/home/m\xFCller/Documents/caf\xC3\xA9 \xE9.md";
  host.set_folder_choice(path);
  const std::string picked = call("deferred", Json::object()).text();
  EXPECT_EQ(picked, R"("/home/m\udcfcller/Documents/café \udce9.md")");
  const std::string request = R"({"runId": "r", "tinfoilKey": null, "paths": [)" + picked + R"(], "overwrite": false,
                                  "patch": null, "files": {}})";
  Outcome o = call("takes_all", *parse_page_json(request));
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.value["l"][0], path);
  std::string appended;
  o.append_text(appended);
  EXPECT_EQ(appended, o.text());
  EXPECT_NE(o.text().find(picked), std::string::npos) << o.text();
}

// The async handler runs elsewhere, but its reply must still be delivered on the UI thread.
TEST_F(RegistryTest, AsyncCommandsAnswerOnTheUiThread) {
  std::promise<bool> on_ui;
  host.run_on_ui([&] {
    registry.invoke("slow_async", *parse_json(R"({"key": "v"})"),
                    [&](Outcome) { on_ui.set_value(host.on_ui_thread()); });
  });
  EXPECT_TRUE(on_ui.get_future().get());
}

// Commands on the worker lanes: off the UI thread while they run, answered on it, in order
// within a lane and beside other lanes.
class LaneTest : public RegistryTest {
 protected:
  // blocked_read is a reader. control is queued in the lane "run:" plus its runId, so all calls
  // for one run share a lane.
  LaneTest() {
    registry.add_reader("blocked_read", [this](CommandContext& c, const Args& a) -> Json {
      ran_on_ui = c.host.on_ui_thread();
      // Both handlers can wait at the shared gate, holding their worker until open_gate is called.
      if (a.boolean("block")) released.wait();
      return a.string("tag");
    });
    registry.add_in_lane(
        "control", [](const Args& a) { return "run:" + a.string("runId"); },
        [this](CommandContext&, const Args& a) -> Json {
          if (a.boolean("block")) released.wait();
          return a.string("runId") + "/" + a.string("tag");
        });
  }
  // A failed check must not leave a worker waiting forever.
  ~LaneTest() override { open_gate(); }

  // call_once lets both the tests and the destructor open the gate without setting the promise
  // twice.
  void open_gate() {
    std::call_once(gate_opened, [this] { release.set_value(); });
  }

  // Sends a request from the UI thread; its answer (with whether it came on the UI thread) is
  // recorded in the order answers arrive.
  void send(const std::string& name, const std::string& payload) {
    // name and payload are copied in because the UI task may run after send returns.
    host.run_on_ui([this, name, payload] {
      registry.invoke(name, *parse_json(payload), [this](Outcome o) {
        std::lock_guard<std::mutex> lock(mutex);
        // Replies arrive on the UI thread while the test thread reads answers, so both sides go
        // through the mutex.
        answers.push_back(o.ok ? o.value.get<std::string>() : o.error);
        all_on_ui = all_on_ui && host.on_ui_thread();
      });
    });
  }
  std::vector<std::string> answered() {
    host.drain();
    std::lock_guard<std::mutex> lock(mutex);
    return answers;
  }
  // Waits until n answers have arrived.
  std::vector<std::string> wait_answers(size_t n) {
    // Polls up to 2000 times at 5 ms each (about ten seconds), then returns whatever has arrived,
    // so a stuck lane fails a size check instead of hanging.
    for (int i = 0; i < 2000; ++i) {
      auto got = answered();
      if (got.size() >= n) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return answered();
  }

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::once_flag gate_opened;
  std::atomic<bool> ran_on_ui{true};
  std::mutex mutex;
  std::vector<std::string> answers;
  std::atomic<bool> all_on_ui{true};
};

TEST_F(LaneTest, AReaderWorksOffTheUiThreadWhileTheUiThreadAnswersOthers) {
  send("blocked_read", R"({"block": true, "tag": "slow"})");
  // The UI thread is free while the reader works: a command sent after it answers first.
  EXPECT_EQ(call("nothing", Json::object()).value, nullptr);
  EXPECT_TRUE(answered().empty());
  open_gate();
  EXPECT_EQ(wait_answers(1), std::vector<std::string>{"slow"});
  EXPECT_FALSE(ran_on_ui.load());
  EXPECT_TRUE(all_on_ui);
  EXPECT_TRUE(registry.is_in_lane("blocked_read"));
  EXPECT_FALSE(registry.is_in_lane("nothing"));
}

TEST_F(LaneTest, CallsOfOneLaneAnswerInOrderWhileOtherLanesGoOn) {
  send("control", R"({"runId": "a", "tag": "1", "block": true})");
  send("control", R"({"runId": "a", "tag": "2", "block": false})");
  send("control", R"({"runId": "b", "tag": "1", "block": false})");
  send("blocked_read", R"({"block": false, "tag": "read"})");
  // Run b and the reader are not held up by run a's first control; a's second waits for it.
  auto early = wait_answers(2);
  std::sort(early.begin(), early.end());
  EXPECT_EQ(early, (std::vector<std::string>{"b/1", "read"}));
  open_gate();
  auto all = wait_answers(4);
  ASSERT_EQ(all.size(), 4u);
  // Once the gate opens, run a's calls finish in the order they were sent.
  EXPECT_EQ(all[2], "a/1");
  EXPECT_EQ(all[3], "a/2");
  EXPECT_TRUE(all_on_ui);
}

// The lane is derived from runId, so a call without it is refused with the usual extraction error.
// A reader given a wrongly typed argument is refused in the same way.
TEST_F(LaneTest, ALaneWithoutItsArgumentIsRefusedAtOnce) {
  Outcome o = call("control", *parse_json(R"({"tag": "x", "block": false})"));
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.error, "invalid args `runId` for command `control`: command control missing required key runId");
  Outcome typed = call("blocked_read", *parse_json(R"({"block": "no", "tag": "x"})"));
  EXPECT_EQ(typed.error,
            "invalid args `block` for command `blocked_read`: invalid type: string \"no\", expected a boolean");
}

}  // namespace
}  // namespace qm
