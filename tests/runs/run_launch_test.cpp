// Live token counters from engine output, secret scrubbing and the once-only exit clean-up.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "runs/engine_launch.hpp"
#include "runs/live_tokens.hpp"
#include "runs/run_slots.hpp"
#include "runs/startup_repair.hpp"
#include "support/descriptors_taken.hpp"
#include "support/temp_home.hpp"
#include "support/waiting.hpp"

namespace qm {
namespace {

// Copies one call's counters out while holding the state's own mutex, so each check reads a whole
// value that the stdout handler is not changing at the same moment.
LiveTokenState live(const std::string& run, const std::string& call) {
  auto& s = live_token_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.runs[run][call];
}

TEST(LiveTokens, OnlyIntegerCountersOfLiveTokenLines) {
  // Seeds call "c" of run "r" with 12 completion tokens and last_token_ms 5. No later line carries
  // last_token_ms, so every case expects it to stay 5, and a refused line must leave
  // completion_tokens as the case before left it.
  apply_stdout_event_to_live_state("r",
                                   R"({"event":"live_tokens","call_id":"c","completion_tokens":12,"last_token_ms":5})");
  // Cases run in order, and each refused line expects the value left by the one before. 12.5 keeps
  // 12, -3 is taken as an integer, a value past the int64 range keeps -3, and so do a line without
  // call_id, an event other than live_tokens and a JSON array. A line padded with spaces is
  // accepted and gives 7.
  struct Case {
    const char* line;
    int64_t completion;
  } cases[] = {
      {R"({"event":"live_tokens","call_id":"c","completion_tokens":12.5})", 12},
      {R"({"event":"live_tokens","call_id":"c","completion_tokens":-3})", -3},
      {R"({"event":"live_tokens","call_id":"c","completion_tokens":18446744073709551615})", -3},
      {R"({"event":"live_tokens","completion_tokens":99})", -3},
      {R"({"event":"progress","call_id":"c","completion_tokens":99})", -3},
      {R"([1, 2])", -3},
      {R"( {"event":"live_tokens","call_id":"c","completion_tokens":7} )", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    apply_stdout_event_to_live_state("r", c.line);
    EXPECT_EQ(live("r", "c").completion_tokens, c.completion);
    EXPECT_EQ(live("r", "c").last_token_ms, 5);
  }
  // Clearing removes the run's whole entry rather than zeroing its counters; the count under the
  // mutex checks that "r" is gone.
  clear_live_state_for_run("r");
  auto& s = live_token_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  EXPECT_EQ(s.runs.count("r"), 0u);
}

TEST(EngineRequest, ModesAndPaths) {
  // Mode names match case-sensitively ("Local" is refused). An empty path list is accepted, and so
  // is a path holding a space. An empty path is refused, and so is one shaped like an option, such
  // as "--paths".
  EXPECT_TRUE(check_engine_request("local", {"/a", "/b c"}));
  EXPECT_TRUE(check_engine_request("tee", {}));
  EXPECT_FALSE(check_engine_request("Local", {}));
  EXPECT_FALSE(check_engine_request("local", {"--paths"}));
  EXPECT_FALSE(check_engine_request("local", {""}));
  // The engine would receive the path cut short at the NUL.
  auto nul = check_engine_request("local", {std::string("/etc/passwd\0.txt", 16)});
  ASSERT_FALSE(nul);
  // The message shows the NUL escaped as \0 inside the quoted path, so the whole path is printed.
  EXPECT_EQ(nul.error(), R"(input path holds a NUL character: "/etc/passwd\0.txt")");
}

TEST(EngineRequest, ScrubsTheBuiltInKey) {
  testing::TempHome home;
  // The key is set with spaces around it, and both occurrences of the trimmed value are replaced.
  setenv("QUILLMERE_BUILTIN_TINFOIL_KEY", " tfk_abc123 ", 1);
  EXPECT_EQ(scrub_secrets("x tfk_abc123 y tfk_abc123"), "x [redacted] y [redacted]");
  // Set but empty, the variable redacts nothing and text comes back unchanged; unsetenv afterwards
  // keeps the key out of later tests.
  setenv("QUILLMERE_BUILTIN_TINFOIL_KEY", "", 1);
  EXPECT_EQ(scrub_secrets("nothing to hide"), "nothing to hide");
  unsetenv("QUILLMERE_BUILTIN_TINFOIL_KEY");
}

TEST(SecretScrubber, ReadsTheKeysOnceAndScrubsExtraKeysAsGivenAndTrimmed) {
  testing::TempHome home;
  // The key file is written before the scrubber is built, so the keys it holds at construction are
  // the ones the scrubber uses.
  testing::write_text(home.config_dir() / ".env", "TINFOIL_API_KEY=tfk_first_key\n");
  const SecretScrubber scrub({" extra_key "});
  // The key file changes (or cannot be read) while the child runs: its lines are scrubbed with
  // the keys read at its start, and the file is not read again.
  testing::write_text(home.config_dir() / ".env", "TINFOIL_API_KEY=tfk_second_key\n");
  // The third case shows both forms of the extra key are replaced. The given " extra_key " takes
  // its spaces with it, so "[ extra_key ]" becomes "[[redacted]]", and the trimmed form catches
  // the bare occurrence.
  struct Case {
    const char* text;
    const char* scrubbed;
  } cases[] = {
      {"a tfk_first_key b", "a [redacted] b"},
      {"tfk_second_key", "tfk_second_key"},
      {"[ extra_key ] and extra_key", "[[redacted]] and [redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub(c.text), c.scrubbed) << c.text;
  // Unlike the second case, where the scrubber built earlier passed "tfk_second_key" through,
  // scrub_secrets picks up the rewritten file.
  EXPECT_EQ(scrub_secrets("tfk_second_key"), "[redacted]") << "a fresh scrub reads the file now";
}

// A pid from a run's files counts as that run's engine only when the process runs the engine
// and its environment (or its resume argument) names the run.
TEST(PidIsEngine, OnlyTheEngineOfTheNamedRun) {
  // env_run empty means the run variable is absent from the child's environment; args are appended
  // to the python command line.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> env_run;
    bool is_engine;
  } cases[] = {
      {"environment names the run", {"engine.runner"}, "run-a", true},
      {"environment names another run", {"engine.runner"}, "run-b", false},
      {"no run in the environment", {"engine.runner"}, std::nullopt, false},
      {"resuming the run", {"engine.runner", "--resume-run-id", "run-a"}, std::nullopt, true},
      {"resuming another run", {"engine.runner", "--resume-run-id", "run-b"}, "run-b", false},
      {"names the run but is no engine", {"other.module"}, "run-a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnSpec spec;
    // Python sleeps and ignores the arguments appended after the -c script. They are there only so
    // the command line read from /proc holds the case's module name and resume flag.
    spec.argv = {"/usr/bin/python3", "-c", "import time; time.sleep(60)"};
    spec.argv.insert(spec.argv.end(), c.args.begin(), c.args.end());
    // The variable is always unset first, so a value inherited from the test process cannot reach
    // the "no run" cases; it is set only when the case gives one.
    spec.env_unset = {kRunNameVariable};
    if (c.env_run) spec.env_set = {{kRunNameVariable, *c.env_run}};
    auto child = spawn_process(spec);
    ASSERT_TRUE(child.ok());
    // The child's command line is its own once it has started the program.
    const std::string cmdline = "/proc/" + std::to_string(child->pid) + "/cmdline";
    // rfind at position 0 can only match at the start, making this a starts-with test on the
    // NUL-separated command line.
    ASSERT_TRUE(testing::wait_until([&] { return testing::read_text(cmdline).rfind("/usr/bin/python3", 0) == 0; }));
    // The run is named either by the environment variable or by "--resume-run-id run-a" without
    // it. A named run under another module, or a resume of another run, gives false.
    EXPECT_EQ(pid_is_engine(child->pid, "run-a").value(), c.is_engine);
    {
      // A look that cannot be made is no answer: neither "the engine" nor "another program".
      testing::DescriptorsTaken starved(0);
      // While starved is alive the look fails, and its error must name the child's cmdline file it
      // could not read.
      auto look = pid_is_engine(child->pid, "run-a");
      ASSERT_FALSE(look.ok());
      EXPECT_NE(look.error().find("/proc/" + std::to_string(child->pid) + "/cmdline"), std::string::npos);
    }
    kill(child->pid, SIGKILL);
    wait_child(child->pid);
    // After SIGKILL and reaping, the pid names no process, and the look answers false instead of
    // an error.
    EXPECT_FALSE(pid_is_engine(child->pid, "run-a").value());  // gone
  }
}

TEST(ExitCleanup, RunsOnceAndKillsEveryEngine) {
  testing::TempHome home;
  RunSlots state;
  // Uses EXPECT rather than ASSERT because gtest's fatal assertions only compile in functions
  // returning void, and this lambda returns the pid.
  auto sleeper = [] {
    SpawnSpec spec;
    spec.argv = {"/bin/sleep", "30"};
    auto child = spawn_process(spec);
    EXPECT_TRUE(child.ok());
    return child->pid;
  };
  pid_t first = sleeper();
  // Run "a" has mode "local" and the sleeper as its engine. The clean-up must record "paused" as
  // its requested status and kill the process, which wait_child reports as ended by SIGKILL.
  state.active_runs->runs["a"] = ActiveRun{"a", "local", std::nullopt, first};
  cleanup_active_runs_on_exit(state);
  EXPECT_EQ(state.active_runs->runs["a"].requested_status, "paused");
  auto st = wait_child(first);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);

  pid_t second = sleeper();
  state.active_runs->runs["b"] = ActiveRun{"b", "tee", std::nullopt, second};
  // This second call changes nothing: run "b" gets no requested status and its sleeper keeps
  // running, so the test kills and reaps it itself.
  cleanup_active_runs_on_exit(state);
  EXPECT_FALSE(state.active_runs->runs["b"].requested_status);
  EXPECT_FALSE(try_wait_child(second));  // still running
  kill(second, SIGKILL);
  wait_child(second);
}

}  // namespace
}  // namespace qm
