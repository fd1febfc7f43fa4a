// Verification and local-model commands through the headless driver, with the stand-in helper
// modules: attestation records and failures, the key check against a loopback service, the
// progress runner's exit handling, and the model folder's status and deletion.
#include <signal.h>

#include <fstream>
#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/fake_key_service.hpp"
#include "support/headless_client.hpp"
#include "support/temp_home.hpp"
#include "trust/key_check.hpp"

namespace qm {
namespace {

using testing::FakeKeyService;
using testing::HeadlessClient;
using Env = std::vector<std::pair<std::string, std::string>>;
namespace fs = std::filesystem;

// Expected error text, word for word, for any command that needs the bundled Python runtime when
// the resources folder lacks it; the missing-Python test compares four commands against it.
const std::string kBrokenPython =
    "Quillmere's bundled Python runtime is missing from the app bundle. This is a broken installation \u2014 "
    "reinstall Quillmere from the original download.";

// ---------------------------------------------------------------------------------------------
// Attestation

TEST(TrustAttestation, StandInScenariosGiveRecordsOrReadableErrors) {
  testing::TempHome home;
  // One row per scenario: `scenario` selects the helper module's behaviour through
  // QUILLMERE_STANDIN_ATTEST, and the other fields are the values the returned record must carry.
  struct Case {
    const char* scenario;
    bool ok;
    std::optional<std::string> failure_class;
    bool transient;
  };
  // Each row yields a record, not a command error; only "ok" has `ok` true, only "mismatch" sets a
  // failure class without being temporary, and only "transient" is marked temporary.
  const Case records[] = {
      {"ok", true, std::nullopt, false},
      {"mismatch", false, "attestation_mismatch", false},
      {"transient", false, "enclave_down", true},
  };
  // All rows share one home, so every check in the loop appends to the same attestation log
  // counted after the loop.
  for (const Case& c : records) {
    // A new client per row gives each scenario a fresh headless process whose environment holds
    // only that scenario's setting.
    HeadlessClient client(home.path(), {{"QUILLMERE_STANDIN_ATTEST", c.scenario}});
    auto reply = client.call("verify_attestation");
    ASSERT_TRUE(reply.ok) << c.scenario << ": " << reply.error;
    const Json& r = reply.value;
    // The record has exactly 15 top-level fields whatever the scenario, so a field added or
    // dropped on any path fails here.
    EXPECT_EQ(r.size(), 15u);
    EXPECT_EQ(r["provider"], "tinfoil");
    EXPECT_EQ(r["model"], "gpt-oss-120b");
    EXPECT_EQ(r["ok"], c.ok) << c.scenario;
    EXPECT_EQ(r["transient"], c.transient) << c.scenario;
    // A row without a failure class expects JSON null, not an absent field or an empty string.
    EXPECT_EQ(r["failure_class"], c.failure_class ? Json(*c.failure_class) : Json(nullptr)) << c.scenario;
    ASSERT_EQ(r["constituents"].size(), 2u);
    // One TDX-style and one SEV-SNP-style enclave, each with its quote in both forms.
    std::string predicates;
    // Predicates are joined with spaces so the two `find` checks below pass whatever order the two
    // constituents come in.
    for (const Json& k : r["constituents"]) {
      const Json& e = k["enclaves"][0];
      predicates += e["predicate"].get<std::string>() + " ";
      EXPECT_FALSE(e["raw_quote_hex"].get<std::string>().empty());
      EXPECT_FALSE(e["raw_quote_b64gz"].get<std::string>().empty());
    }
    EXPECT_NE(predicates.find("tdx-guest"), std::string::npos);
    EXPECT_NE(predicates.find("sev-snp-guest"), std::string::npos);
    EXPECT_EQ(client.close_and_wait(), 0);
  }
  // The stand-in appended each check to the attestation log.
  std::ifstream log(home.state_root() / "attestations.jsonl");
  // Three rows ran, so three lines means one appended line per check, whether it passed,
  // mismatched or was temporary.
  int lines = 0;
  for (std::string line; std::getline(log, line);) ++lines;
  EXPECT_EQ(lines, 3);
}

TEST(TrustAttestation, ScriptFailuresBecomeFailureRecordsOrParseErrors) {
  testing::TempHome home;
  // The key is written to the config folder's .env so the leak cases can search every reply and
  // log for this exact text.
  const std::string key = "tfk_user_secret_0123456789";
  testing::write_text(home.config_dir() / ".env", "TINFOIL_API_KEY=" + key + "\n");

  {  // A crash: the last line is the summary, the sanitised trace rides along, no router class.
    // Each block opens and closes its own client so one scenario's process state cannot reach the
    // next.
    HeadlessClient c(home.path(), {{"QUILLMERE_STANDIN_ATTEST", "crash"}});
    auto r = c.call("verify_attestation").value;
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], "python exit: RuntimeError: boom");
    // A crash record still carries a timestamp, and in this case it is exactly zero, written as
    // 0.0.
    EXPECT_EQ(to_compact(r["ts"]), "0.0");
    EXPECT_EQ(r["transient"], false);
    // The failure class stays null because a crash in the module says nothing about the router's
    // verdict.
    EXPECT_TRUE(r["failure_class"].is_null()) << "a crash says nothing about the router";
    ASSERT_TRUE(r["traceback"].is_string());
    const std::string tb = r["traceback"];
    // `rfind(..., 0) == 0` is the prefix test: the traceback must start with Python's standard
    // header line.
    EXPECT_EQ(tb.rfind("Traceback (most recent call last):", 0), 0u) << tb;
    // Sanitising means no absolute path under /home/ may survive in the forwarded traceback.
    EXPECT_EQ(tb.find("/home/"), std::string::npos) << "home paths are sanitised: " << tb;
    EXPECT_TRUE(r["constituents"].empty());
    EXPECT_EQ(c.close_and_wait(), 0);
  }
  {  // The key the module put into its error never reaches the page.
    HeadlessClient c(home.path(), {{"QUILLMERE_STANDIN_ATTEST", "leak_key"}});
    auto r = c.call("verify_attestation").value;
    // Redaction replaces the key with "[redacted]" inside the "python exit: " error built from the
    // module's last line.
    EXPECT_EQ(r["error"], "python exit: RuntimeError: router refused key [redacted]");
    EXPECT_EQ(to_compact(r).find(key), std::string::npos);
    EXPECT_EQ(c.close_and_wait(), 0);
  }
  {  // The same from a record the module printed and exited 0 with: neither the page nor the log
     // sees the key.
    HeadlessClient c(home.path(), {{"QUILLMERE_STANDIN_ATTEST", "leak_key_record"}});
    auto r = c.call("verify_attestation").value;
    EXPECT_EQ(r["error"], "router refused key [redacted]");
    EXPECT_EQ(r["constituents"][0]["error"], "router refused key [redacted]");
    // The whole compact record is searched, so the key must be absent from nested constituent
    // fields too, not just the top-level error.
    EXPECT_EQ(to_compact(r).find(key), std::string::npos) << r;
    EXPECT_EQ(c.close_and_wait(), 0);
    std::string logs;
    // Session folders are not known by name, so every session folder's app.log is read and joined
    // before searching.
    for (const auto& session : fs::directory_iterator(home.state_root() / "sessions"))
      if (fs::exists(session.path() / "app.log")) logs += testing::read_text(session.path() / "app.log");
    // The log line writes the error field in Some("...") form; finding it proves the record was
    // logged after redaction, and the next check proves the raw key never was.
    EXPECT_NE(logs.find("error=Some(\"router refused key [redacted]\")"), std::string::npos) << logs;
    EXPECT_EQ(logs.find(key), std::string::npos) << "the log holds the key";
  }
  {
    HeadlessClient c(home.path(), {{"QUILLMERE_STANDIN_ATTEST", "empty"}});
    // Empty stdout is a command error, not a failure record; the message quotes stdout, here "",
    // after the parser's own text.
    EXPECT_EQ(c.call("verify_attestation").error,
              "parse python stdout as JSON: EOF while parsing a value at line 1 column 0 (stdout=\"\")");
    EXPECT_EQ(c.close_and_wait(), 0);
  }
  {
    HeadlessClient c(home.path(), {{"QUILLMERE_STANDIN_ATTEST", "trailing"}});
    auto e = c.call("verify_attestation").error;
    // Trailing text after the JSON object gives a parse error whose quoted stdout starts with the
    // object's opening brace.
    EXPECT_EQ(e.rfind("parse python stdout as JSON: trailing characters at line 2 column 1 (stdout=\"{", 0), 0u) << e;
    // The last 10 characters are \ndone\n") with the line feeds escaped, so the quoted stdout ends
    // with the extra "done" line and its line feed.
    EXPECT_EQ(e.substr(e.size() - 10), "\\ndone\\n\")") << e;
    EXPECT_EQ(c.close_and_wait(), 0);
  }
  {  // A check that hangs is ended at its time limit and reported as temporary.
    // The limit is set to 2 seconds so the hanging module is stopped quickly; the message below
    // must quote the same number.
    HeadlessClient c(home.path(),
                     {{"QUILLMERE_STANDIN_ATTEST", "hang"}, {"QUILLMERE_ATTESTATION_TIME_LIMIT_SECS", "2"}});
    auto r = c.call("verify_attestation").value;
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["transient"], true);
    // A timeout counts as temporary and carries no failure class, the same as any result where the
    // router gave no verdict.
    EXPECT_EQ(r["error"], "attestation check timed out after 2 s");
    EXPECT_TRUE(r["failure_class"].is_null());
    EXPECT_EQ(c.close_and_wait(), 0);
  }
}

TEST(TrustAttestation, ProviderModelAndKeyResolution) {
  testing::TempHome home;
  // echo_env makes the module return the inputs it received under doc_steps; an empty built-in key
  // leaves no fallback key.
  HeadlessClient c(home.path(), {{"QUILLMERE_STANDIN_ATTEST", "echo_env"},
                                 {"QUILLMERE_BUILTIN_TINFOIL_KEY", ""},
                                 {"QUILLMERE_DEV_WIRE_CAPTURE", "1"}});
  // A provider with a leading blank is taken as given: unsupported, and the key is not used.
  auto r = c.call("verify_attestation", {{"provider", " tinfoil"}, {"apiKey", "k"}}).value;
  // The provider is not trimmed, so the message has two blanks: the one after the colon and the
  // argument's own leading blank.
  EXPECT_EQ(r["error"], "unsupported provider for attestation:  tinfoil");
  EXPECT_EQ(r["ok"], false);
  // Even the unsupported-provider record carries a float timestamp.
  EXPECT_TRUE(r["ts"].is_number_float());

  // Blank arguments fall back to the configuration, which must hold strings.
  ASSERT_TRUE(
      c.call("set_config", {{"config", {{"tee_provider", ""}, {"tee_model", 5}, {"dev_wire_capture", "true"}}}}).ok);
  // A blank provider argument falls back to the configured tee_provider, which is the empty string
  // and is reported as is; tee_model is the number 5, not a string, so the default model is used
  // instead.
  r = c.call("verify_attestation", {{"provider", "  "}}).value;
  EXPECT_EQ(r["provider"], "");
  EXPECT_EQ(r["model"], "gpt-oss-120b");

  // The page's key reaches the module unchanged; the wire-capture switch only from a JSON true.
  ASSERT_TRUE(c.call("set_config", {{"config", {{"tee_model", "gemma4-31b"}}}}).ok);
  // The configured model is now a string and is used; the key argument keeps its surrounding
  // blanks on the way to the module, unlike the key check, which trims.
  r = c.call("verify_attestation", {{"apiKey", " k1 "}}).value;
  EXPECT_EQ(r["model"], "gemma4-31b");
  EXPECT_EQ(r["doc_steps"]["api_key"], " k1 ");
  // Null although the process has QUILLMERE_DEV_WIRE_CAPTURE=1 and the config holds the string
  // "true": only a JSON true in the config turns capture on.
  EXPECT_TRUE(r["doc_steps"]["dev_wire_capture"].is_null());
  EXPECT_EQ(r["doc_steps"]["session_dir_set"], true);
  ASSERT_TRUE(c.call("set_config", {{"config", {{"dev_wire_capture", true}}}}).ok);
  // No apiKey argument, no stored key and an empty built-in key, so the module gets an empty key
  // rather than the call failing.
  r = c.call("verify_attestation").value;
  EXPECT_EQ(r["doc_steps"]["api_key"], "") << "no user key and an empty built-in key";
  // With the config set to JSON true, the module receives capture as the string "1".
  EXPECT_EQ(r["doc_steps"]["dev_wire_capture"], "1");
  EXPECT_EQ(c.close_and_wait(), 0);
}

TEST(TrustAttestation, OpenLogCreatesTheFileAndMissingPythonIsReported) {
  testing::TempHome home;
  {
    // The first block checks that opening the log works from nothing: the whole state root is
    // removed after the client starts.
    HeadlessClient c(home.path());
    fs::remove_all(home.state_root());
    ASSERT_TRUE(c.call("open_attestation_log").ok);
    fs::path log = home.state_root() / "attestations.jsonl";
    EXPECT_TRUE(fs::is_regular_file(log));
    EXPECT_EQ(fs::file_size(log), 0u);
    // `opened()` lists the paths the client was asked to open, so exactly one request, for the log
    // file, was made.
    EXPECT_EQ(c.opened(), std::vector<std::string>{log.string()});
    EXPECT_EQ(c.close_and_wait(), 0);
  }
  // An existing but empty resources folder is how the client is made to find no Python runtime.
  fs::path empty = home.path() / "no-resources";
  fs::create_directories(empty);
  HeadlessClient c(home.path(), {{"QUILLMERE_RESOURCES_DIR", empty.string()}, {"QUILLMERE_BUILTIN_TINFOIL_KEY", "b"}});
  // Every Python-backed command reports the same broken-install text, including key checks, which
  // have a built-in key here.
  EXPECT_EQ(c.call("verify_attestation").error, kBrokenPython);
  EXPECT_EQ(c.call("verify_tinfoil_key").error, kBrokenPython);
  EXPECT_EQ(c.call("setup_local").error, kBrokenPython);
  EXPECT_EQ(c.call("download_mlx_model").error, kBrokenPython);
  // No command emitted a progress event, so the failure is reported before any child process is
  // launched.
  EXPECT_TRUE(c.events().empty());
  EXPECT_EQ(c.close_and_wait(), 0);
}

TEST(TrustAttestation, HourlyRecheckEmitsRecordsOneCheckAtATime) {
  testing::TempHome home;
  // The module appends "start" and "end" lines to this trace, each followed by a pid and a time.
  fs::path trace = home.path() / "attest-trace.txt";
  // Each check takes longer than the interval: a timer that fired regardless would overlap.
  HeadlessClient c(home.path(), {{"QUILLMERE_REATTEST_INTERVAL_SECS", "1"},
                                 {"QUILLMERE_STANDIN_ATTEST_SLEEP_MS", "1500"},
                                 {"QUILLMERE_STANDIN_ATTEST_TRACE", trace.string()}});
  // Three updates are awaited; with a 1 s interval and 1.5 s per check, a timer that did not wait
  // for the running check would start a new one before the previous one ended.
  for (int i = 0; i < 3; ++i) {
    auto e = c.wait_event("attestation-updated", std::chrono::seconds(30));
    ASSERT_TRUE(e) << "re-check " << i;
    EXPECT_EQ((*e)["ok"], true);
    EXPECT_EQ(e->size(), 15u);
  }
  EXPECT_EQ(c.close_and_wait(), 0);
  std::ifstream in(trace);
  std::vector<std::string> kinds;
  // Each trace line holds three words; only the first, start or end, is kept.
  for (std::string word, pid, t; in >> word >> pid >> t;) kinds.push_back(word);
  ASSERT_GE(kinds.size(), 6u);
  // Strict start/end alternation shows no check began before the previous one finished; a possible
  // unpaired final start, still running at close, is skipped by `i + 1 < size`.
  for (size_t i = 0; i + 1 < kinds.size(); i += 2) {
    EXPECT_EQ(kinds[i], "start") << i;
    EXPECT_EQ(kinds[i + 1], "end") << i;
  }
}

// ---------------------------------------------------------------------------------------------
// Key check

TEST(TrustKeyCheck, OutcomesAgainstALoopbackService) {
  testing::TempHome home;
  // The refusal texts are taken from the key-check header so the expected errors follow any change
  // to those texts.
  const std::string invalid = kInvalidKeyText;
  const std::string not_now = kNotCheckedNowText;
  struct Case {
    const char* name;
    std::vector<std::string> service;
    std::optional<std::string> error;   // nothing: the key passed
    std::vector<std::string> requests;  // what the service saw
    // When set, `error` only has to be a prefix of the reply, for texts that end in a trace or
    // detail not fixed by the test.
    bool error_is_prefix = false;
  };
  // 200, 400 and 422 from the chat endpoint pass; only 401 and 403 say the key is invalid; 429 and
  // 5xx mean no verdict; 404 and 307 give the raw HTTP error. The requests show that a failed
  // router list stops the check before the key is sent.
  const Case cases[] = {
      {"400 passes", {"--chat-status", "400"}, std::nullopt, {"GET /routers -", "POST /v1/chat/completions Bearer k1"}},
      {"200 passes", {"--chat-status", "200"}, std::nullopt, {"GET /routers -", "POST /v1/chat/completions Bearer k1"}},
      {"422 passes", {"--chat-status", "422"}, std::nullopt, {"GET /routers -", "POST /v1/chat/completions Bearer k1"}},
      {"401 fails", {"--chat-status", "401"}, invalid, {"GET /routers -", "POST /v1/chat/completions Bearer k1"}},
      {"403 fails", {"--chat-status", "403"}, invalid, {"GET /routers -", "POST /v1/chat/completions Bearer k1"}},
      // A busy or failing service judged nothing: the key is not passed, and the text says why.
      {"429 not now",
       {"--chat-status", "429"},
       not_now + "\n\nERROR: HTTP 429 from the service",
       {"GET /routers -", "POST /v1/chat/completions Bearer k1"}},
      {"500 not now",
       {"--chat-status", "500"},
       not_now + "\n\nERROR: HTTP 500 from the service",
       {"GET /routers -", "POST /v1/chat/completions Bearer k1"}},
      {"503 not now",
       {"--chat-status", "503"},
       not_now + "\n\nERROR: HTTP 503 from the service",
       {"GET /routers -", "POST /v1/chat/completions Bearer k1"}},
      {"router list 502 not now",
       {"--routers-status", "502"},
       not_now + "\n\nERROR: HTTP 502 from the service",
       {"GET /routers -"}},
      {"404 is no answer about the key",
       {"--chat-status", "404"},
       "HTTP Error 404: Not Found\n\n",
       {"GET /routers -", "POST /v1/chat/completions Bearer k1"},
       true},
      {"router list 401", {"--routers-status", "401"}, invalid + "\n\nERROR: HTTP Error 401", {"GET /routers -"}, true},
      {"no routers", {"--routers", "[]"}, "no Tinfoil routers available", {"GET /routers -"}},
      {"router outside the domain",
       {"--routers", R"(["evil.example.com"])"},
       "refusing to send the key to a router outside the service: 'evil.example.com'\n\n",
       {"GET /routers -"},
       true},
      {"router with a path",
       {"--routers", R"(["SELF/x@evil.example"])"},
       "refusing to send the key to a router outside the service",
       {"GET /routers -"},
       true},
      {"redirect refused",
       {"--chat-status", "307"},
       "HTTP Error 307: redirect refused",
       {"GET /routers -", "POST /v1/chat/completions Bearer k1"},
       true},
  };
  // Each case gets its own request log, named after the case, so its requests are read apart from
  // the other cases'.
  for (const Case& c : cases) {
    fs::path log = home.path() / (std::string(c.name) + ".log");
    FakeKeyService service(log, c.service);
    // The endpoint variable points the check at the loopback service instead of the real one.
    HeadlessClient client(home.path(), {{"QUILLMERE_TEST_TINFOIL_ENDPOINT", service.endpoint()}});
    // The key is sent with blanks around it; the expected Bearer value is "k1", so the key check
    // trims.
    auto reply = client.call("verify_tinfoil_key", {{"key", " k1 "}});
    if (!c.error) {
      EXPECT_TRUE(reply.ok) << c.name << ": " << reply.error;
      EXPECT_TRUE(reply.value.is_null());
    } else if (c.error_is_prefix) {
      EXPECT_EQ(reply.error.rfind(*c.error, 0), 0u) << c.name << ": " << reply.error;
    } else {
      EXPECT_EQ(reply.error, *c.error) << c.name;
    }
    // The service's request list must match exactly, so a check that sent the key where it should
    // not have, or skipped a request, fails.
    EXPECT_EQ(service.requests(), c.requests) << c.name;
    EXPECT_EQ(client.close_and_wait(), 0);
  }
}

TEST(TrustKeyCheck, KeyChoiceUnreachableServiceAndScrubbing) {
  testing::TempHome home;
  {  // No key anywhere: nothing is started.
    // Both the argument and the built-in key are blank after trimming, so the command fails with
    // "key is empty" without contacting anything.
    HeadlessClient c(home.path(), {{"QUILLMERE_BUILTIN_TINFOIL_KEY", " "}});
    EXPECT_EQ(c.call("verify_tinfoil_key", {{"key", "   "}}).error, "key is empty");
    EXPECT_EQ(c.close_and_wait(), 0);
  }
  const std::string stored = "tfk_stored_key_abcdef";
  testing::write_text(home.config_dir() / ".env", "TINFOIL_API_KEY=" + stored + "\n");
  {  // A blank argument checks the stored key.
    // Empty options mean the service answers with its defaults, which let the key pass.
    FakeKeyService service(home.path() / "stored.log", {});
    HeadlessClient c(home.path(), {{"QUILLMERE_TEST_TINFOIL_ENDPOINT", service.endpoint()}});
    EXPECT_TRUE(c.call("verify_tinfoil_key", {{"key", "   "}}).ok);
    // The Bearer header carries the .env key, so a blank argument falls back to the stored key.
    EXPECT_EQ(service.requests().back(), "POST /v1/chat/completions Bearer " + stored);
    EXPECT_EQ(c.close_and_wait(), 0);
  }
  {  // A router name that carries the key is refused, and the key is scrubbed from the text.
    // The router name embeds the stored key, so the refusal message that quotes the router would
    // contain it unless scrubbed.
    FakeKeyService service(home.path() / "leak.log", {"--routers", "[\"" + stored + ".evil.example\"]"});
    HeadlessClient c(home.path(), {{"QUILLMERE_TEST_TINFOIL_ENDPOINT", service.endpoint()}});
    auto e = c.call("verify_tinfoil_key").error;
    EXPECT_EQ(e.find(stored), std::string::npos) << e;
    // Scrubbing replaces only the key part and leaves the rest of the router name readable.
    EXPECT_NE(e.find("[redacted].evil.example"), std::string::npos) << e;
    EXPECT_EQ(c.close_and_wait(), 0);
  }
  {  // Nothing listens: the network text, with the trace below a blank line.
    // The service lives only inside the inner block, so its endpoint is a loopback address that
    // nothing serves any more.
    std::string endpoint;
    {
      FakeKeyService gone(home.path() / "gone.log", {});
      endpoint = gone.endpoint();
    }
    HeadlessClient c(home.path(), {{"QUILLMERE_TEST_TINFOIL_ENDPOINT", endpoint}});
    auto e = c.call("verify_tinfoil_key").error;
    // The unreachable text comes first, then a blank line and "ERROR: " with the network detail.
    EXPECT_EQ(e.rfind(std::string(kUnreachableText) + "\n\nERROR: ", 0), 0u) << e;
    EXPECT_EQ(c.close_and_wait(), 0);
  }
}

// A key is a token: one holding a line break or another control character is refused before any
// child starts (none reaches the service) and is not stored; neither the answer nor the session
// log holds any piece of it.
TEST(TrustKeyCheck, AKeyWithAControlCharacterIsRefusedBeforeAnyChildStarts) {
  // The refusal text is compared exactly, and the two pieces are searched for apart, so no
  // fragment of the key may appear.
  testing::TempHome home;
  const std::string refused = "The key holds a line break or another control character";
  const std::vector<std::string> pieces = {"tk-AAAAAAAAAAAA", "BBBBBBBBBBBB"};
  // Line feed, CR-LF, tab, NUL, ESC, DEL and the Unicode next-line character U+0085 are each
  // placed between the two pieces.
  for (const std::string& between :
       std::vector<std::string>{"\n", "\r\n", "\t", std::string(1, '\0'), "\x1b", "\x7f", "\u0085"}) {
    const std::string key = pieces[0] + between + pieces[1];
    SCOPED_TRACE(to_compact(Json(key)));
    // A fresh service per key lets the empty-request check below prove that this key reached no
    // endpoint.
    FakeKeyService service(home.path() / "control.log", {});
    HeadlessClient c(home.path(), {{"QUILLMERE_TEST_TINFOIL_ENDPOINT", service.endpoint()}});
    const auto checked = c.call("verify_tinfoil_key", {{"key", key}});
    EXPECT_EQ(checked.error, refused);
    const auto attested = c.call("verify_attestation", {{"apiKey", key}});
    EXPECT_EQ(attested.error, refused);
    EXPECT_EQ(c.call("save_settings", {{"tinfoilKey", key}}).error, refused);
    // The failed save left nothing stored: settings report no key set.
    EXPECT_EQ(c.call("get_settings").value["tinfoil_key_set"], false);
    EXPECT_EQ(c.close_and_wait(), 0);
    // Checked only after the client has closed, so any late request would already be in the log.
    EXPECT_TRUE(service.requests().empty());
    // All app logs from the sessions in this home are read, so a piece logged by any command is
    // found.
    const std::string logged = home.app_logs();
    for (const auto& piece : pieces) {
      EXPECT_EQ(checked.error.find(piece), std::string::npos);
      EXPECT_EQ(attested.error.find(piece), std::string::npos);
      EXPECT_EQ(logged.find(piece), std::string::npos) << logged;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Progress runner (through setup_local and download_mlx_model)

std::vector<std::string> payloads(HeadlessClient& c, const std::string& event) {
  // Collects, in arrival order, the string payloads of every event with this name the client has
  // received so far.
  std::vector<std::string> out;
  for (const auto& [name, payload] : c.events())
    if (name == event) out.push_back(payload.get<std::string>());
  return out;
}

// Builds the compact JSON text the runner emits as its last event on failure; comparing text
// checks key order and spacing too.
std::string failure_report(const std::string& message) {
  return to_compact(Json{{"status", "error"}, {"step", "launch"}, {"message", message}});
}

std::string numbered_lines(int from, int to) {
  std::string out;
  // The separator is added before every line but the first, so a single line has no line feed.
  for (int i = from; i <= to; ++i) out += (i > from ? "\n" : "") + ("stand-in stderr line " + std::to_string(i));
  return out;
}

TEST(TrustProgressRunner, ExitTable) {
  testing::TempHome home;
  struct Case {
    const char* name;
    Env env;
    std::optional<std::string> error;
    std::optional<std::string> report;  // the last event, when the run failed
  };
  const Case cases[] = {
      {"success", {}, std::nullopt, std::nullopt},
      {"exit 3 with two lines",
       {{"QUILLMERE_STANDIN_PROGRESS_EXIT", "3"}, {"QUILLMERE_STANDIN_PROGRESS_STDERR_LINES", "2"}},
       "setup_local failed (exit Some(3))",
       failure_report("setup_local exited with Some(3)\n" + numbered_lines(1, 2))},
      {"25 lines keep the last 20",
       {{"QUILLMERE_STANDIN_PROGRESS_EXIT", "1"}, {"QUILLMERE_STANDIN_PROGRESS_STDERR_LINES", "25"}},
       "setup_local failed (exit Some(1))",
       failure_report("setup_local exited with Some(1)\n" + numbered_lines(6, 25))},
      {"empty stderr",
       {{"QUILLMERE_STANDIN_PROGRESS_EXIT", "1"}},
       "setup_local failed (exit Some(1))",
       failure_report("setup_local exited with Some(1)\n")},
      {"killed by a signal",
       {{"QUILLMERE_STANDIN_PROGRESS_SIGNAL", "9"}},
       "setup_local failed (exit None)",
       failure_report("setup_local exited with None\n")},
  };
  // `mode` "verify" selects the verify-only run, whose success message is "local setup verified".
  for (const Case& c : cases) {
    HeadlessClient client(home.path(), c.env);
    auto reply = client.call("setup_local", {{"mode", "verify"}});
    // Every case must emit at least one progress event, so even a failed run reports through
    // events.
    auto lines = payloads(client, "setup-progress");
    ASSERT_FALSE(lines.empty()) << c.name;
    if (!c.error) {
      EXPECT_TRUE(reply.ok) << c.name << ": " << reply.error;
      EXPECT_EQ(Json::parse(lines.back())["message"], "local setup verified") << c.name;
    } else {
      EXPECT_EQ(reply.error, *c.error) << c.name;
      // The last event is the failure report, compared in full against the text built by
      // `failure_report`.
      EXPECT_EQ(lines.back(), *c.report) << c.name;
    }
    EXPECT_EQ(client.close_and_wait(), 0);
  }
}

// The child's error output is kept as a tail of bounded lines, each scrubbed of the keys before
// it is cut: a key across the 8 KiB cut goes whole, and a child that writes 100 MB without a line
// feed leaves its first 8 KiB in the report.
TEST(TrustProgressRunner, ErrorLinesAreScrubbedBeforeTheyAreCutAndBounded) {
  testing::TempHome home;
  // The key is made the built-in key so the runner's scrubber knows it and can redact it from
  // error output.
  const std::string key = "tfk_0123456789abcdefghijklmn";
  // `pad` is the number of 'x' characters written before the optional `tail` on the child's second
  // error line; `last_line` is what must remain of that line.
  struct Case {
    const char* name;
    const char* pad;
    std::optional<std::string> tail;
    std::string last_line;
  } cases[] = {
      {"a key across the cut", "8182", key, std::string(8182, 'x') + "[redacted]"},
      {"100 MB without a line feed", "100000000", std::nullopt, std::string(8192, 'x')},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Env env = {{"QUILLMERE_STANDIN_PROGRESS_EXIT", "1"},
               {"QUILLMERE_STANDIN_PROGRESS_STDERR_LINES", "1"},
               {"QUILLMERE_STANDIN_PROGRESS_STDERR_PAD", k.pad},
               {"QUILLMERE_BUILTIN_TINFOIL_KEY", key}};
    if (k.tail) env.emplace_back("QUILLMERE_STANDIN_PROGRESS_STDERR_TAIL", *k.tail);
    HeadlessClient c(home.path(), env);
    EXPECT_EQ(c.call("setup_local", {{"mode", "verify"}}).error, "setup_local failed (exit Some(1))");
    auto lines = payloads(c, "setup-progress");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              failure_report("setup_local exited with Some(1)\n" + numbered_lines(1, 1) + "\n" + k.last_line));
    EXPECT_EQ(c.close_and_wait(), 0);
    // Searching for just the first six characters catches a partial key in the logs, not only a
    // whole one.
    EXPECT_EQ(home.app_logs().find(key.substr(0, 6)), std::string::npos);
  }
}

TEST(TrustProgressRunner, OutputLinesAndModes) {
  testing::TempHome home;
  {  // Output stops at a line that is not UTF-8; the exit still decides.
    // The bad-UTF-8 setting makes the child write an invalid line after the first event; events
    // stop there, yet the zero exit still makes the call succeed.
    HeadlessClient c(home.path(), {{"QUILLMERE_STANDIN_PROGRESS_BAD_UTF8", "1"}});
    EXPECT_TRUE(c.call("setup_local", {{"mode", "verify"}}).ok);
    auto lines = payloads(c, "setup-progress");
    // Exactly one event came through: the first line, whose step is "python"; nothing after the
    // bad line was forwarded.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Json::parse(lines[0])["step"], "python");
    EXPECT_EQ(c.close_and_wait(), 0);
  }
  {  // Silence is success with no event; a line that is not JSON is forwarded all the same.
    // No mode argument and no output: the call succeeds and emits no event at all.
    HeadlessClient c(home.path(), {{"QUILLMERE_STANDIN_PROGRESS_SILENT", "1"}});
    EXPECT_TRUE(c.call("setup_local").ok);
    EXPECT_TRUE(c.events().empty());
    EXPECT_EQ(c.close_and_wait(), 0);
  }
  {
    // A line that does not parse as JSON is forwarded as the event payload, text unchanged.
    HeadlessClient c(home.path(), {{"QUILLMERE_STANDIN_PROGRESS_NOT_JSON", "1"}});
    EXPECT_TRUE(c.call("setup_local", {{"mode", "verify"}}).ok);
    EXPECT_EQ(payloads(c, "setup-progress").front(), "stand-in: this line is not JSON");
    EXPECT_EQ(c.close_and_wait(), 0);
  }
  // Only the exact mode "verify" asks for the verify-only run.
  HeadlessClient c(home.path());
  // Comparison is exact: a capitalised mode, a trailing blank or JSON null each run the full
  // setup, whose last message is "local setup done".
  const std::pair<Json, const char*> modes[] = {{"verify", "local setup verified"},
                                                {"Verify", "local setup done"},
                                                {"verify ", "local setup done"},
                                                {nullptr, "local setup done"}};
  for (const auto& [mode, last] : modes) {
    ASSERT_TRUE(c.call("setup_local", {{"mode", mode}}).ok);
    EXPECT_EQ(Json::parse(payloads(c, "setup-progress").back())["message"], last) << mode.dump();
  }
  // A non-string mode is rejected by argument decoding, with an error naming the argument and the
  // command.
  EXPECT_EQ(c.call("setup_local", {{"mode", 1}}).error,
            "invalid args `mode` for command `setup_local`: invalid type: integer `1`, expected a string");
  EXPECT_EQ(c.close_and_wait(), 0);
}

// ---------------------------------------------------------------------------------------------
// Local model

TEST(TrustLocalModel, DownloadStatusAndDelete) {
  testing::TempHome home;
  HeadlessClient c(home.path());
  const fs::path models = home.state_root() / "models";
  // Before any configuration the default id is reported, not downloaded, with its path under
  // models and size 0; compact text compares key order too.
  auto status = c.call("local_model_status").value;
  EXPECT_EQ(to_compact(status), to_compact(Json{{"model", "mlx-community/Qwen3.5-9B-4bit"},
                                                {"downloaded", false},
                                                {"os_supported", true},
                                                {"path", (models / "mlx-community/Qwen3.5-9B-4bit").string()},
                                                {"size_bytes", 0}}));

  // The configured id is trimmed to "org/a", as the status below shows.
  ASSERT_TRUE(c.call("update_config", {{"patch", {{"local_mlx_model", "  org/a  "}}}}).ok);
  fs::create_directories(models / "org" / "a");
  // The folder exists but holds no files, and an empty folder does not count as downloaded.
  EXPECT_EQ(c.call("local_model_status").value["downloaded"], false) << "an empty folder is not a model";
  // A blank model argument falls back to the configured id; the download reports progress ending
  // at 100.
  ASSERT_TRUE(c.call("download_mlx_model", {{"model", "  "}}).ok);
  auto pct = payloads(c, "model-download-progress");
  ASSERT_FALSE(pct.empty());
  EXPECT_EQ(Json::parse(pct.back())["pct"], 100);
  status = c.call("local_model_status").value;
  EXPECT_EQ(status["model"], "org/a");
  EXPECT_EQ(status["downloaded"], true);
  // The downloaded files come to 4896 bytes, 200 + 600 + 4096, summed over the model folder.
  EXPECT_EQ(status["size_bytes"], 200 + 600 + 4096);
  // A link to a large file does not count.
  fs::create_symlink("/proc/self/exe", models / "org" / "a" / "link");
  // Symbolic links are not followed when sizing, so a link to a large file adds nothing.
  EXPECT_EQ(c.call("local_model_status").value["size_bytes"], 200 + 600 + 4096);

  ASSERT_TRUE(c.call("download_mlx_model", {{"model", "org/b"}}).ok);
  ASSERT_TRUE(c.call("delete_mlx_model", {{"model", "org/a"}}).ok);
  EXPECT_FALSE(fs::exists(models / "org" / "a"));
  EXPECT_TRUE(fs::exists(models / "org" / "b"));
  ASSERT_TRUE(c.call("delete_mlx_model", {{"model", "org/b"}}).ok);
  // After deleting both models, the emptied "org" folder is removed but "models" is kept.
  EXPECT_FALSE(fs::exists(models / "org")) << "the emptied organisation folder goes too";
  EXPECT_TRUE(fs::is_directory(models)) << "the models folder stays";
  // Deleting an id that was never downloaded succeeds, so delete is idempotent.
  EXPECT_TRUE(c.call("delete_mlx_model", {{"model", "never/downloaded"}}).ok);
  EXPECT_EQ(c.close_and_wait(), 0);
}

// A model folder that lacks one of its files (a removal or a download cut short) is no model: it
// reads as not downloaded, and a download makes it whole. What a delete or a download cut short
// left out of sight is removed at the next start.
TEST(TrustLocalModel, AModelFolderMissingItsFilesIsNotDownloadedAndIsRepaired) {
  testing::TempHome home;
  const fs::path models = home.state_root() / "models";
  {
    HeadlessClient c(home.path());
    ASSERT_TRUE(c.call("update_config", {{"patch", {{"local_mlx_model", "org/a"}}}}).ok);
    ASSERT_TRUE(c.call("download_mlx_model").ok);
    // Each of the three files is removed in turn; the status must flip to not downloaded with size
    // 0, and a fresh download must put the file back.
    for (const char* gone : {"tokenizer.json", "config.json", "model.safetensors"}) {
      SCOPED_TRACE(gone);
      ASSERT_EQ(c.call("local_model_status").value["downloaded"], true);
      fs::remove(models / "org" / "a" / gone);
      auto status = c.call("local_model_status").value;
      EXPECT_EQ(status["downloaded"], false);
      EXPECT_EQ(status["size_bytes"], 0);
      ASSERT_TRUE(c.call("download_mlx_model").ok);
      EXPECT_TRUE(fs::is_regular_file(models / "org" / "a" / gone));
    }
    EXPECT_EQ(c.close_and_wait(), 0);
  }
  // Leftovers are planted: a folder under .deleting and a .partial- folder in models; the next
  // client start must remove both.
  testing::write_text(home.state_root() / ".deleting" / "model-org-b" / "config.json", "{}");
  testing::write_text(models / ".partial-org--c" / "config.json", "{}");
  HeadlessClient c(home.path());
  // The configured org/a kept from the first client still reads as downloaded after the leftovers
  // were cleaned up.
  EXPECT_EQ(c.call("local_model_status").value["downloaded"], true);
  EXPECT_FALSE(fs::exists(home.state_root() / ".deleting"));
  EXPECT_FALSE(fs::exists(models / ".partial-org--c"));
  EXPECT_EQ(c.close_and_wait(), 0);
}

TEST(TrustLocalModel, IdsAndFoldersOutsideTheModelsFolderAreRefused) {
  testing::TempHome home;
  const fs::path models = home.state_root() / "models";
  const fs::path outside = home.state_root() / "outside";
  fs::create_directories(outside / "keep");
  testing::write_text(outside / "keep" / "file", "x");
  fs::create_directories(models / "org");
  fs::create_directory_symlink(outside, models / "org" / "out");
  fs::create_directory_symlink(outside, models / "linked");
  HeadlessClient c(home.path());
  // Each id must be refused as invalid: dot parts, a trailing or leading slash, and anything other
  // than exactly two parts.
  for (const char* id : {".", "..", "../outside", "org/..", "org/.", "org/", "/org/x", "a/b/c"}) {
    auto e = c.call("delete_mlx_model", {{"model", id}}).error;
    EXPECT_EQ(e.rfind("invalid model id", 0), 0u) << id << ": " << e;
    // Download gives the same error for the same id, so both commands share one id check that runs
    // before any progress event.
    EXPECT_EQ(c.call("download_mlx_model", {{"model", id}}).error, e) << id;
  }
  // Links that lead out of the models folder are refused.
  for (const char* id : {"org/out", "linked/keep"}) {
    auto e = c.call("delete_mlx_model", {{"model", id}}).error;
    // The error quotes the resolved target of the link: outside for org/out, and outside/keep for
    // linked/keep, because the link sits at the organisation level.
    EXPECT_EQ(e, "refusing to delete outside models dir: \"" +
                     (id == std::string("org/out") ? outside : outside / "keep").string() + "\"")
        << id;
  }
  EXPECT_TRUE(fs::exists(outside / "keep" / "file"));
  EXPECT_TRUE(payloads(c, "model-download-progress").empty()) << "no download started for a refused id";

  // A configured id that is not organisation/name is never looked up or deleted.
  ASSERT_TRUE(c.call("update_config", {{"patch", {{"local_mlx_model", "../outside"}}}}).ok);
  // An invalid configured id is never resolved to a path: the status is not downloaded with size 0
  // instead of an error.
  auto status = c.call("local_model_status").value;
  EXPECT_EQ(status["downloaded"], false);
  EXPECT_EQ(status["size_bytes"], 0);
  // Delete with no argument uses the configured id and is refused, and the file outside stays.
  EXPECT_EQ(c.call("delete_mlx_model").error.rfind("invalid model id", 0), 0u);
  EXPECT_TRUE(fs::exists(outside / "keep" / "file"));
  EXPECT_EQ(c.close_and_wait(), 0);
}

}  // namespace
}  // namespace qm
