// The chat sidecar through the headless driver with the stand-in sidecar: start and binding,
// turns, write failures and the retry, sidecars slow to read or never reading, cancel, restarts on conversation and run
// changes, crashes on a turn and while idle, and late lines of a stopped sidecar.
#include <gtest/gtest.h>

#include <chrono>

#include "support/headless_client.hpp"
#include "support/temp_home.hpp"
#include "support/waiting.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HeadlessClient;
using testing::read_text;
using testing::wait_until;
using testing::write_text;

constexpr const char* kEvent = "chatbot-event";
constexpr const char* kNewest = "2026-02-01T00-00-00Z-bbbb";
constexpr const char* kOlder = "2026-01-01T00-00-00Z-aaaa";
constexpr const char* kDied = "the chat process stopped unexpectedly \u2014 your next message will restart it";

bool is(const Json& e, const char* kind) { return e.is_object() && e.value("event", "") == kind; }

class ChatSidecarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* run : {kOlder, kNewest}) {
      fs::path store = home.state_root() / "logs" / run / "stages" / "06-embeddings" / "vectors.db";
      write_text(store, "not a database");  // any bytes count as a store; the stand-in finds nothing in it
    }
  }
  std::unique_ptr<HeadlessClient> start(std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("QUILLMERE_STANDIN_CHAT_ENV_FILE", env_file().string());
    env.emplace_back("QUILLMERE_BUILTIN_TINFOIL_KEY", "builtin-secret");
    return std::make_unique<HeadlessClient>(home.path(), env);
  }
  fs::path env_file() { return home.path() / "sidecar-env.json"; }
  Json sidecar_env() { return parse_json(read_text(env_file())).value_or(Json::object()); }
  // Waits until the reader of every sidecar stopped so far has seen it end (and dropped or passed
  // on what it printed last): the application logs each such end once.
  bool wait_stopped_sidecars(size_t count) {
    return wait_until([&] {
      const std::string logs = home.app_logs();
      size_t seen = 0;
      for (size_t at = logs.find(kStoppedLine); at != std::string::npos; at = logs.find(kStoppedLine, at + 1)) ++seen;
      return seen >= count;
    });
  }
  static constexpr const char* kStoppedLine = "chatbot sidecar stopped by user (pid ";
  // The answer events of one turn, up to its "chatbot_done".
  std::vector<Json> answer(HeadlessClient& c, uint64_t turn) {
    std::vector<Json> got;
    for (;;) {
      auto e =
          c.wait_event(kEvent, 30s, [&](const Json& p) { return p.is_object() && p.value("turn_id", 0ull) == turn; });
      if (!e) break;
      got.push_back(*e);
      if (is(*e, "chatbot_done")) break;
    }
    return got;
  }
  std::vector<Json> chat_events(HeadlessClient& c) {
    std::vector<Json> out;
    for (auto& [name, payload] : c.events())
      if (name == kEvent) out.push_back(payload);
    return out;
  }

  testing::TempHome home;
};

TEST_F(ChatSidecarTest, FirstTurnStartsTheSidecarBoundToTheNewestRun) {
  auto c = start();
  ASSERT_TRUE(c->call("update_config", {{"patch", {{"dev_wire_capture", "true"}}}}).ok);
  auto reply = c->call("chatbot", {{"query", "hello"}, {"history", Json::array()}});
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.value, 1);
  auto events = answer(*c, 1);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(is(events.back(), "chatbot_done"));
  EXPECT_EQ(events.back()["run"], kNewest);
  EXPECT_TRUE(c->wait_event(kEvent, 1s, [](const Json& p) { return is(p, "chatbot_bound") && p["run"] == kNewest; }));

  Json env = sidecar_env();
  EXPECT_EQ(env["QUILLMERE_CHATBOT_RUN_ID"], kNewest);
  EXPECT_EQ(env["QUILLMERE_CHATBOT_BIND_SOURCE"], "default");
  EXPECT_EQ(env["QUILLMERE_AGENT"], "app");
  EXPECT_FALSE(env.contains("QUILLMERE_DEV_WIRE_CAPTURE")) << "only the JSON value true turns it on";
  EXPECT_FALSE(env.contains("QUILLMERE_CHATBOT_CONVO_DIR")) << "no active conversation";
  EXPECT_FALSE(env.contains("QUILLMERE_BUILTIN_TINFOIL_KEY")) << "the built-in key stays with the engine";
  EXPECT_FALSE(env.contains("TINFOIL_API_KEY"));

  EXPECT_EQ(c->call("chatbot", {{"query", "again"}, {"history", Json::array()}}).value, 2);
  EXPECT_FALSE(answer(*c, 2).empty());
}

// A question holding a lone "\udcfc" (sent by the page for a byte it was given in a path) is text:
// the chat is asked it with U+FFFD, as the page shows it, never with the byte.
TEST_F(ChatSidecarTest, AQuestionReachesTheChatAsText) {
  auto c = start();
  auto reply = c->call("chatbot", {{"query", "Wer ist M\xFCller?"},
                                   {"history", Json::array({{{"role", "user"}, {"content", "M\xFCller"}}})}});
  ASSERT_TRUE(reply.ok) << reply.error;
  auto asked = c->wait_event(kEvent, 30s, [](const Json& p) { return is(p, "chatbot_retrieving"); });
  ASSERT_TRUE(asked);
  EXPECT_EQ((*asked)["query"], "Wer ist M\uFFFDller?");
  EXPECT_FALSE(answer(*c, reply.value.get<uint64_t>()).empty());
}

TEST_F(ChatSidecarTest, RunSelectionRestartsAndBindsTheUsersRun) {
  auto c = start();
  ASSERT_TRUE(c->call("chatbot_select_run", {{"runId", std::string("  ") + kOlder + " "}}).ok);
  EXPECT_TRUE(c->wait_event(kEvent, 30s, [](const Json& p) { return is(p, "chatbot_bound") && p["run"] == kOlder; }));
  EXPECT_EQ(sidecar_env()["QUILLMERE_CHATBOT_BIND_SOURCE"], "user");
  Json runs = c->call("chatbot_list_runs").value;
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["run_id"], kNewest);
  EXPECT_EQ(runs[0]["bound"], false);
  EXPECT_EQ(runs[1]["bound"], true);
  // A running sidecar was replaced: exactly one "chatbot_stopped", and nothing reported as a crash.
  ASSERT_TRUE(c->call("chatbot_select_run", Json::object()).ok);
  EXPECT_TRUE(c->wait_event(kEvent, 30s, [](const Json& p) { return is(p, "chatbot_stopped"); }));
  EXPECT_TRUE(c->wait_event(kEvent, 30s, [](const Json& p) { return is(p, "chatbot_bound") && p["run"] == kNewest; }));
  ASSERT_TRUE(wait_stopped_sidecars(1)) << home.app_logs();
  EXPECT_EQ(home.app_logs().find("died unexpectedly"), std::string::npos);
  for (auto& e : chat_events(*c)) EXPECT_FALSE(is(e, "chatbot_error")) << e;
}

TEST_F(ChatSidecarTest, ConversationChangesRestartARunningSidecarOnly) {
  auto c = start();
  Json made = c->call("chatbot_new_conversation").value;  // no sidecar yet: none started
  EXPECT_FALSE(fs::exists(env_file()));
  const std::string id = made["id"];
  EXPECT_EQ(c->call("chatbot_set_active_conversation", {{"id", "x/../y"}}).error, "not a conversation id: x/../y");
  EXPECT_TRUE(c->call("chatbot_set_active_conversation", {{"id", "2020-01-01T00-00-00Z"}}).ok)
      << "an unknown stamp is fine";
  ASSERT_TRUE(c->call("chatbot_set_active_conversation", {{"id", id}, {"runId", " "}}).ok);
  ASSERT_TRUE(c->call("chatbot", {{"query", "hi"}, {"history", Json::array()}}).ok);
  ASSERT_TRUE(c->wait_event(kEvent, 30s, [](const Json& p) { return is(p, "chatbot_bound"); }));
  EXPECT_EQ(sidecar_env()["QUILLMERE_CHATBOT_CONVO_DIR"],
            (home.state_root() / "chats" / made["name"].get<std::string>()).string());

  Json other = c->call("chatbot_new_conversation").value;
  EXPECT_TRUE(c->wait_event(kEvent, 30s, [](const Json& p) { return is(p, "chatbot_stopped"); }));
  ASSERT_TRUE(c->wait_event(kEvent, 30s, [](const Json& p) { return is(p, "chatbot_bound"); }));
  EXPECT_EQ(sidecar_env()["QUILLMERE_CHATBOT_CONVO_DIR"],
            (home.state_root() / "chats" / other["name"].get<std::string>()).string());

  // Deleting every conversation leaves a fresh "Conversation 1", active.
  c->call("chatbot_delete_conversation", {{"id", other["id"]}});
  Json last = c->call("chatbot_delete_conversation", {{"id", id}}).value;
  // Its id is a stamp of the current second, so it may equal the id of one just deleted.
  EXPECT_EQ(last["display_label"], "Conversation 1");
  EXPECT_EQ(c->call("chatbot_list_conversations").value.size(), 1u);
}

TEST_F(ChatSidecarTest, BrokenPipeIsRetriedOnceOnAFreshSidecar) {
  auto c = start(
      {{"QUILLMERE_STANDIN_CHAT_CLOSE_STDIN", "1"}, {"QUILLMERE_STANDIN_CHAT_ONCE", (home.path() / "once").string()}});
  ASSERT_TRUE(c->call("chatbot_select_run", {{"runId", kNewest}}).ok);
  // The stand-in has closed its stdin by the time it says it is bound.
  ASSERT_TRUE(c->wait_event(kEvent, 30s, [](const Json& p) { return is(p, "chatbot_bound"); }));
  auto reply = c->call("chatbot", {{"query", "hi"}, {"history", Json::array()}});
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.value, 2) << "the failed write used up turn 1";
  auto events = answer(*c, 2);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(is(events.back(), "chatbot_done"));
}

TEST_F(ChatSidecarTest, BothWritesFailing) {
  auto c = start({{"QUILLMERE_STANDIN_CHAT_CLOSE_STDIN", "1"}});
  ASSERT_TRUE(c->call("chatbot_select_run", {{"runId", kNewest}}).ok);
  ASSERT_TRUE(c->wait_event(kEvent, 30s, [](const Json& p) { return is(p, "chatbot_bound"); }));
  // The retry's sidecar is brand new, so its stdin may still be open for the moment: the second
  // write either breaks too or is taken. Either way the answer is one of the two outcomes.
  auto reply = c->call("chatbot", {{"query", "hi"}, {"history", Json::array()}});
  if (!reply.ok) {
    EXPECT_EQ(reply.error.rfind("sidecar write failed: ", 0), 0u) << reply.error;
    EXPECT_TRUE(c->wait_event(kEvent, 5s, [](const Json& p) {
      return is(p, "chatbot_error") &&
             p["message"].get<std::string>().rfind("could not reach the chat process: ", 0) == 0 &&
             !p.contains("turn_id");
    }));
  } else {
    EXPECT_EQ(reply.value, 2);
  }
}

// A history larger than any pipe buffer: a turn line of about the given size.
Json long_history(size_t bytes) {
  Json history = Json::array();
  for (size_t made = 0; made < bytes; made += 1000)
    history.push_back(Json{{"role", "user"}, {"content", std::string(1000, 'x')}});
  return history;
}

TEST_F(ChatSidecarTest, ASidecarSlowToStartReadingGetsALongTurnWhole) {
  // The sidecar reads nothing for its first 10 s (a model loading); the turn line is 1 MiB.
  auto c = start({{"QUILLMERE_STANDIN_CHAT_START_DELAY_MS", "10000"}});
  auto reply = c->call("chatbot", {{"query", "hi"}, {"history", long_history(1 << 20)}}, 60s);
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.value, 1) << "written to the first sidecar, not to a replacement";
  std::vector<Json> events;
  for (;;) {
    auto e = c->wait_event(kEvent, 60s, [](const Json& p) { return p.is_object() && p.value("turn_id", 0ull) == 1; });
    if (!e) break;
    events.push_back(*e);
    if (is(*e, "chatbot_done") || is(*e, "chatbot_error")) break;
  }
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(is(events.back(), "chatbot_done")) << events.back();
  for (auto& e : chat_events(*c)) EXPECT_FALSE(is(e, "chatbot_error") || is(e, "chatbot_stopped")) << e;
}

TEST_F(ChatSidecarTest, ASidecarThatNeverReadsFailsItsTurnWithoutHoldingTheCaller) {
  auto c = start({{"QUILLMERE_STANDIN_CHAT_STOP_READING", "1"},
                  {"QUILLMERE_STANDIN_CHAT_ONCE", (home.path() / "once").string()},
                  {"QUILLMERE_CHATBOT_WRITE_STALL_SECS", "2"}});
  auto reply = c->call("chatbot", {{"query", "hi"}, {"history", long_history(400 * 1000)}}, 60s);
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.value, 1);
  // Other commands answer while the line waits.
  EXPECT_TRUE(c->call("chatbot_list_conversations").ok);
  auto failed = c->wait_event(kEvent, 60s, [](const Json& p) { return is(p, "chatbot_error"); });
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["turn_id"], 1);
  EXPECT_EQ((*failed)["message"].get<std::string>().rfind("could not reach the chat process: ", 0), 0u) << *failed;
  // The stuck sidecar was stopped; the next turn starts a fresh one that answers. Its line fits in
  // the pipe: a fresh process slow to start reading on a loaded machine is not a stuck one.
  EXPECT_EQ(c->call("chatbot", {{"query", "hi"}, {"history", long_history(8 * 1000)}}, 60s).value, 2);
  auto events = answer(*c, 2);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(is(events.back(), "chatbot_done"));
  size_t errors = 0;
  for (auto& e : chat_events(*c)) errors += is(e, "chatbot_error");
  EXPECT_EQ(errors, 1u) << "the stop is not also reported as a crash";
}

TEST_F(ChatSidecarTest, CrashOnATurnIsReportedForThatTurnAndTheNextTurnRestarts) {
  auto c = start({{"QUILLMERE_STANDIN_CHAT_CRASH_ON_TURN", "1"},
                  {"QUILLMERE_STANDIN_CHAT_ONCE", (home.path() / "once").string()}});
  EXPECT_EQ(c->call("chatbot", {{"query", "hi"}, {"history", Json::array()}}).value, 1);
  auto died = c->wait_event(kEvent, 30s, [](const Json& p) { return is(p, "chatbot_error"); });
  ASSERT_TRUE(died);
  EXPECT_EQ((*died)["message"], kDied);
  EXPECT_EQ((*died)["turn_id"], 1);
  EXPECT_EQ(c->call("chatbot", {{"query", "hi"}, {"history", Json::array()}}).value, 2)
      << "written once, to a new sidecar";
  EXPECT_FALSE(answer(*c, 2).empty());
}

TEST_F(ChatSidecarTest, CrashWhileIdleNamesTheLastTurnAndCancelThenDoesNothing) {
  auto c = start({{"QUILLMERE_STANDIN_CHAT_CRASH_IDLE_MS", "1500"}});
  EXPECT_EQ(c->call("chatbot", {{"query", "hi"}, {"history", Json::array()}}).value, 1);
  auto done = answer(*c, 1);
  ASSERT_TRUE(!done.empty() && is(done.back(), "chatbot_done"));
  auto died = c->wait_event(kEvent, 30s, [](const Json& p) { return is(p, "chatbot_error"); });
  ASSERT_TRUE(died);
  EXPECT_EQ((*died)["turn_id"], 1) << "the page ties it to the finished turn and leaves that answer alone";
  // The error is told once the reader has emptied the record; what a cancel emits comes before
  // its answer.
  const size_t before = chat_events(*c).size();
  ASSERT_TRUE(c->call("chatbot_cancel").ok);
  EXPECT_EQ(chat_events(*c).size(), before) << "the reader emptied the record: nothing to stop";
}

TEST_F(ChatSidecarTest, CancelDropsTheStoppedSidecarsLateLines) {
  auto c = start({{"QUILLMERE_STANDIN_CHAT_STEP_MS", "100"},
                  {"QUILLMERE_STANDIN_CHAT_ANSWER_TOKENS", "200"},
                  {"QUILLMERE_STANDIN_CHAT_IGNORE_SIGTERM", "1"}});
  EXPECT_EQ(c->call("chatbot", {{"query", "hi"}, {"history", Json::array()}}).value, 1);
  ASSERT_TRUE(c->wait_event(kEvent, 30s, [](const Json& p) { return is(p, "chatbot_chunk"); }));
  ASSERT_TRUE(c->call("chatbot_cancel", Json::object(), 30s).ok);  // SIGTERM ignored: killed after the grace
  ASSERT_TRUE(wait_stopped_sidecars(1)) << "the stopped sidecar's last lines were never read";
  auto events = chat_events(*c);
  size_t stopped = 0;
  bool after_stop = false;
  for (auto& e : events) {
    if (is(e, "chatbot_stopped")) {
      ++stopped;
      after_stop = true;
    } else if (after_stop) {
      EXPECT_FALSE(e.contains("turn_id") && e["turn_id"] == 1) << "late line of the stopped sidecar: " << e;
    }
    EXPECT_FALSE(is(e, "chatbot_error")) << e;
  }
  EXPECT_EQ(stopped, 1u);
  // The replacement runs at once and answers the next turn.
  EXPECT_EQ(c->call("chatbot", {{"query", "hi"}, {"history", Json::array()}}).value, 2);
  ASSERT_TRUE(c->wait_event(kEvent, 30s, [](const Json& p) { return is(p, "chatbot_chunk") && p["turn_id"] == 2; }));
}

TEST_F(ChatSidecarTest, CancelWithoutASidecarEmitsNothing) {
  auto c = start();
  ASSERT_TRUE(c->call("chatbot_cancel").ok);  // what it emits comes before its answer
  EXPECT_TRUE(chat_events(*c).empty());
  EXPECT_FALSE(fs::exists(env_file()));
}

TEST_F(ChatSidecarTest, NonJsonLinesAreDropped) {
  auto c = start({{"QUILLMERE_STANDIN_CHAT_GARBAGE", "1"}});
  EXPECT_EQ(c->call("chatbot", {{"query", "hi"}, {"history", Json::array()}}).value, 1);
  auto events = answer(*c, 1);
  ASSERT_TRUE(!events.empty() && is(events.back(), "chatbot_done"));
  for (auto& e : chat_events(*c)) EXPECT_TRUE(e.is_object()) << e;
}

// The sidecar's error output is logged a bounded line at a time, each line scrubbed of the keys
// before it is cut: a key across the cut goes whole, and a 100 MB line is logged as its first
// 8 KiB while the sidecar goes on answering.
TEST_F(ChatSidecarTest, ErrorLinesAreScrubbedBeforeTheyAreCutAndBounded) {
  const std::string prefix = "chatbot sidecar stderr: ";
  struct Case {
    const char* name;
    const char* pad;
    const char* tail;
    std::string logged;
  } cases[] = {
      {"a key across the 8 KiB cut", "8182", "builtin-secret", std::string(8182, 'x') + "[redacted]"},
      {"100 MB in one line", "100000000", "", std::string(8192, 'x')},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = start({{"QUILLMERE_STANDIN_CHAT_STDERR_PAD", k.pad}, {"QUILLMERE_STANDIN_CHAT_STDERR_TAIL", k.tail}});
    EXPECT_EQ(c->call("chatbot", {{"query", "hi"}, {"history", Json::array()}}).value, 1);
    auto events = answer(*c, 1);
    ASSERT_TRUE(!events.empty() && is(events.back(), "chatbot_done"));
    std::string logs;
    // The whole line: a read may find it half written.
    wait_until([&] {
      logs = home.app_logs();
      const size_t at = logs.find(prefix + "x");
      return at != std::string::npos && logs.find('\n', at) != std::string::npos;
    });
    EXPECT_EQ(c->close_and_wait(), 0);
    const size_t at = logs.find(prefix + "x");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(logs.substr(at + prefix.size(), logs.find('\n', at) - at - prefix.size()), k.logged);
    EXPECT_EQ(logs.find("builtin-s"), std::string::npos);
    fs::remove_all(home.state_root() / "sessions");
  }
}

}  // namespace
}  // namespace qm
