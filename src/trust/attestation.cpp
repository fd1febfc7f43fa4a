/*
 * Runs the attestation check in a Python child, turns its one JSON line into an AttestationResult,
 * and repeats that check on a background thread at each interval. resolve_attestation_target picks
 * provider, model and key from the request, the settings and built-in defaults; verify_attestation
 * puts them in the child's environment, runs it under a time limit and scrubs the key out of every
 * text it logs or returns. When the child fails or times out, a record is built here from its
 * standard error instead. The re-check thread shares one never-freed state block, guarded by its
 * mutex, with the start and stop calls.
 */
#include "trust/attestation.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text_format.hpp"
#include "runs/engine_launch.hpp"
#include "storage/app_paths.hpp"
#include "storage/config.hpp"
#include "storage/settings.hpp"
#include "storage/python_child.hpp"
#include "storage/text_helpers.hpp"

namespace qm {

namespace {

// Prints the engine's record for the Tinfoil pipeline, or an unsupported-provider record for
// any other provider, as one JSON line.
const char* const kAttestationScript = R"PY(
import json, os, sys, time
provider = os.environ["QUILLMERE_TEE_PROVIDER"]
model = os.environ["QUILLMERE_TEE_MODEL"]
if provider == "tinfoil":
    from engine.attestation_view import attest_tinfoil_pipeline
    print(json.dumps(attest_tinfoil_pipeline()))
else:
    print(json.dumps({"provider": provider, "model": model, "ok": False, "fingerprint": None,
                      "error": "unsupported provider for attestation: " + provider,
                      "ts": time.time(), "transient": False, "constituents": []}))
)PY";

// Used when neither the request nor the settings name a provider or model.
constexpr const char* kDefaultProvider = "tinfoil";
constexpr const char* kDefaultModel = "gpt-oss-120b";

bool non_blank(const std::optional<std::string>& v) { return v && !trim_unicode(*v).empty(); }

// A non-blank argument wins, then a string under key in the settings object; a missing key or a
// non-string value falls to the default.
std::string pick(const std::optional<std::string>& arg, const Json& config, const char* key, const char* fallback) {
  if (non_blank(arg)) return *arg;
  if (config.is_object()) {
    auto it = config.find(key);
    if (it != config.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

// Gives Some(<quoted text>) or None for log lines.
std::string debug_opt(const OptText& t) { return t ? "Some(" + quoted(std::string_view(*t)) + ")" : "None"; }

// The record this system builds when the script does not deliver one.
AttestationResult failure_record(const AttestationTarget& t, std::string error, const std::string& sanitized,
                                 bool transient) {
  AttestationResult r;
  r.provider = t.provider;
  r.model = t.model;
  r.ok = false;
  r.error = std::move(error);
  r.ts = 0;
  r.transient = transient;
  // Only standard error of two or more lines is kept as the traceback; ts stays 0.
  if (count_lines(sanitized) >= 2) r.traceback = sanitized;
  // A script that crashed says nothing about the router; the class stays open.
  r.failure_class = std::nullopt;
  return r;
}

}  // namespace

Result<AttestationTarget> resolve_attestation_target(const AttestationRequest& request) {
  // The default service is not checked in place of the configured one the settings could not tell.
  auto stored = load_config();
  if (!stored) return Err{stored.error()};
  // Settings that are not an object are read as empty.
  const Json config = stored->is_object() ? std::move(*stored) : Json::object();
  AttestationTarget t;
  t.provider = pick(request.provider, config, "tee_provider", kDefaultProvider);
  t.model = pick(request.model, config, "tee_model", kDefaultModel);
  // A user-stored key wins over the built-in one, which is trimmed first.
  if (auto user = user_tinfoil_key()) {
    t.key = *user;
  } else {
    t.key = std::string(trim_unicode(builtin_tinfoil_key()));
  }
  // A key passed in the request replaces both, but only when the resolved provider is tinfoil.
  if (non_blank(request.api_key) && t.provider == kDefaultProvider) t.key = *request.api_key;
  return t;
}

std::chrono::seconds attestation_time_limit() {
  return time_limit_setting("QUILLMERE_ATTESTATION_TIME_LIMIT_SECS", std::chrono::seconds(180));
}

namespace {

// The texts of a record the module wrote itself may quote the key it was given, like its
// standard error.
void scrub_error_texts(AttestationResult& record, const SecretScrubber& scrub) {
  auto clean = [&](OptText& text) {
    if (text) text = scrub(std::move(*text));
  };
  auto clean_enclaves = [&](std::vector<EnclaveAttestation>& enclaves) {
    for (auto& e : enclaves) clean(e.error);
  };
  clean(record.error);
  clean(record.traceback);
  clean_enclaves(record.enclaves);
  if (record.router) clean(record.router->error);
  for (auto& c : record.constituents) {
    clean(c.error);
    clean(c.traceback);
    clean_enclaves(c.enclaves);
  }
}

}  // namespace

Result<AttestationResult> verify_attestation(const AttestationRequest& request) {
  // Made first, so a failure here comes before the settings are read.
  auto made = python_spec({"-c", kAttestationScript});
  if (!made) return Err{made.error()};
  auto target = resolve_attestation_target(request);
  if (!target) return Err{target.error()};
  const AttestationTarget& t = *target;
  // Checked before the key is put in the child's environment.
  if (holds_control_character(t.key)) return Err{kKeyControlCharacterText};

  log::info("verify_attestation: spawning python (provider={}, model={})", t.provider, t.model);
  SpawnSpec spec = std::move(*made);
  spec.env_set.insert(spec.env_set.end(), {{"QUILLMERE_TEE_PROVIDER", t.provider},
                                           {"QUILLMERE_TEE_MODEL", t.model},
                                           {"TINFOIL_API_KEY", t.key},
                                           {"QUILLMERE_SESSION_DIR", session_dir().native()}});
  // The capture flag is listed for removal, then set only when the settings turn dev_wire_capture
  // on.
  spec.env_unset = {"QUILLMERE_DEV_WIRE_CAPTURE"};
  if (config_flag(get_config(), "dev_wire_capture")) spec.env_set.emplace_back("QUILLMERE_DEV_WIRE_CAPTURE", "1");

  const auto limit = attestation_time_limit();
  auto run = run_capture(spec, limit);
  if (!run) return Err{"spawn python: " + run.error()};
  std::string out = utf8_lossy(run->out);
  // Standard error is scrubbed of the key before anything logs or keeps it.
  std::string err = scrub_keys(utf8_lossy(run->err), {t.key});

  // A time-out is marked transient; its error names the limit, e.g. "timed out after 180 s" by
  // default.
  if (run->timed_out) {
    std::string trimmed(trim_unicode(err));
    log::error("verify_attestation: python timed out after {} s. stderr={}", limit.count(), trimmed);
    return failure_record(t, fmt::format("attestation check timed out after {} s", limit.count()),
                          sanitize_home_paths(trimmed), true);
  }
  if (run->status.success()) {
    // The trimmed stdout must be exactly one record; on a parse error, the quoted stdout in the
    // message is scrubbed too.
    auto record = parse_attestation_result(trim_unicode(out));
    if (!record)
      return Err{fmt::format("parse python stdout as JSON: {} (stdout={})", record.error(),
                             quoted(std::string_view(scrub_keys(out, {t.key}))))};
    scrub_error_texts(*record, SecretScrubber({t.key}));
    if (record->ok)
      log::info("verify_attestation: ok provider={} model={} fp={}", record->provider, record->model,
                debug_opt(record->fingerprint));
    else
      log::info("verify_attestation: failed provider={} model={} error={}", record->provider, record->model,
                debug_opt(record->error));
    return std::move(*record);
  }
  std::string trimmed(trim_unicode(err));
  log::error("verify_attestation: python exited non-zero. stderr={}", trimmed);
  std::string sanitized = sanitize_home_paths(trimmed);
  // The error is only the last line of the cleaned standard error; failure_record keeps the whole
  // text when it has two or more lines.
  return failure_record(t, "python exit: " + tail_lines(sanitized, 1), sanitized, false);
}

Status open_attestation_log(Desktop& desktop) {
  std::filesystem::path path = state_root() / "attestations.jsonl";
  // Folder and empty file are made so there is a file to open; their errors are ignored and the
  // open reports any failure.
  if (!path_exists(path)) {
    (void)create_dir_all(path.parent_path());
    (void)append_file(path, "");
  }
  log::info("open_attestation_log: {}", utf8_lossy(path.native()));
  if (auto s = desktop.open_external(path.string()); !s) return Err{"spawn open: " + s.error()};
  return ok_status();
}

// ---------------------------------------------------------------------------------------------
// The hourly re-check.

namespace {

// Shared by the loop, start and stop; every field is read and written under mutex.
struct Reattestation {
  std::mutex mutex;
  std::condition_variable wake;
  bool started = false;
  bool stopped = false;
  EventSink* events = nullptr;
};

Reattestation& reattestation() {
  static auto* state = new Reattestation();  // outlives every thread that uses it
  return *state;
}

void reattestation_loop(std::chrono::seconds interval) {
  Reattestation& r = reattestation();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(r.mutex);
      // wait_for returns true only when stopped is set, whether by a notify or already before the
      // wait; a timeout returns false and a check follows.
      if (r.wake.wait_for(lock, interval, [&] { return r.stopped; })) return;
    }
    // The check runs on this thread to its end, so two checks never overlap.
    auto result = verify_attestation(AttestationRequest{});
    if (!result) {
      log::warn("hourly re-attest: not checked: {}", result.error());
      // A check that cannot run is skipped until the next interval.
      continue;
    }
    log::info("hourly re-attest: ok={} provider={} model={}", result->ok, result->provider, result->model);
    // The lock is held while emitting, so once stop_hourly_reattestation has returned the sink is
    // never touched again; a stop during a check ends the thread here.
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.stopped || !r.events) return;
    try {
      r.events->emit("attestation-updated", to_json(*result));
    } catch (const std::exception& e) {
      log::warn("hourly re-attest: emit failed: {}", e.what());
    }
  }
}

}  // namespace

std::chrono::seconds reattestation_interval() {
  return time_limit_setting("QUILLMERE_REATTEST_INTERVAL_SECS", std::chrono::seconds(3600));
}

void start_hourly_reattestation(EventSink& events) {
  Reattestation& r = reattestation();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    // A stop is final: started stays set, so a later start does nothing.
    if (r.started) return;
    r.started = true;
    r.events = &events;
  }
  try {
    // Detached; the thread ends itself when it finds stopped set.
    std::thread(reattestation_loop, reattestation_interval()).detach();
  } catch (const std::system_error&) {
    log::error("failed to spawn thread");
    std::abort();
  }
}

void stop_hourly_reattestation() {
  Reattestation& r = reattestation();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.stopped = true;
  r.events = nullptr;
  r.wake.notify_all();
}

}  // namespace qm
