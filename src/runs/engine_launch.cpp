#include "runs/engine_launch.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/build_settings.hpp"
#include "platform/files.hpp"
#include "platform/line_reader.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text_format.hpp"
#include "storage/app_paths.hpp"
#include "storage/config.hpp"
#include "storage/launch_trace.hpp"
#include "runs/live_tokens.hpp"
#include "storage/python_child.hpp"
#include "storage/run_folders.hpp"
#include "storage/run_state.hpp"
#include "storage/run_status.hpp"
#include "storage/settings.hpp"
#include "storage/text_helpers.hpp"
#include "storage/timestamps.hpp"

namespace qm {

namespace {

// The engine's error output is kept as its last lines only.
constexpr size_t kStderrKeepLines = 200;
constexpr size_t kStderrKeepBytes = 64 * 1024;
// An engine output line is one JSON event; a longer line is dropped whole.
constexpr size_t kStdoutMaxLineBytes = 1024 * 1024;

// Live run threads, so that shutdown (and tests) can let them finish.
struct RunThreads {
  std::mutex mutex;
  std::condition_variable cv;
  int live = 0;
};
RunThreads& run_threads() {
  static RunThreads* t = new RunThreads();
  return *t;
}
struct RunThreadToken {
  RunThreadToken() {
    std::lock_guard<std::mutex> lock(run_threads().mutex);
    ++run_threads().live;
  }
  ~RunThreadToken() {
    std::lock_guard<std::mutex> lock(run_threads().mutex);
    --run_threads().live;
    run_threads().cv.notify_all();
  }
};

// The last lines of the engine's error output, each redacted before it is cut to its bound.
std::string collect_stderr_tail(int fd, const Redactor& redact) {
  LineTail tail(kStderrKeepLines, kStderrKeepBytes);
  LineReader reader(fd, kChildErrorLineMaxBytes, &redact);
  while (auto line = reader.next())
    if (is_valid_utf8(*line)) tail.push(std::move(*line));
  return tail.text();
}

std::string trimmed(std::string s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// What the run thread of a new run tells the command that started it, which waits until the
// run's folder is there (so the run can be listed) or the engine has ended without it.
struct StartWatch {
  std::mutex mutex;
  std::condition_variable cv;
  bool ended = false;
  bool failed = false;      // ended by a failing exit (an engine that exits 0 has done its part)
  std::string exit_code;    // as in the exit messages: Some(1), None
  std::string stderr_tail;  // what the engine's error output says of its failure, scrubbed
};

struct RunJob {
  EventSink* events;
  std::shared_ptr<ActiveRuns> active;
  RunFinishedHook finished;
  std::string run_id;
  ChildProcess child;
  std::shared_ptr<StartWatch> watch;
  SecretScrubber scrub;  // the keys in force when the engine started
};

// How long a start waits for the engine to make the new run's folder (or a resume, for it to
// record its cycle) before it answers all the same.
constexpr auto kRunFolderWait = std::chrono::seconds(30);
constexpr auto kRunFolderPoll = std::chrono::milliseconds(25);

// Waits until the engine has done what makes the run read as started (ready: a new run's folder
// the run list finds; a resumed run's new cycle), or has ended without it: when it failed, the
// caller gets the engine's error instead of an answer the run's row would contradict.
Status wait_for_engine_start(StartWatch& watch, const std::string& run_id, const std::function<bool()>& ready,
                             std::string_view what) {
  const auto deadline = std::chrono::steady_clock::now() + kRunFolderWait;
  for (;;) {
    if (ready()) return ok_status();
    std::unique_lock<std::mutex> lock(watch.mutex);
    if (watch.cv.wait_for(lock, kRunFolderPoll, [&] { return watch.ended; })) {
      const std::string code = watch.exit_code;
      const std::string tail = trimmed(watch.stderr_tail);
      const bool failed = watch.failed;
      lock.unlock();
      if (!failed || ready()) return ok_status();
      log::error("spawn_pipeline: the engine of {} ended (exit={}) before it {}", run_id, code, what);
      return Err{"the engine ended before it " + std::string(what) + " (exit " + code + ")" +
                 (tail.empty() ? "" : ": " + tail)};
    }
    lock.unlock();
    if (std::chrono::steady_clock::now() >= deadline) {
      log::warn("spawn_pipeline: the engine of {} had not {} after {} s; answering all the same", run_id, what,
                std::chrono::duration_cast<std::chrono::seconds>(kRunFolderWait).count());
      return ok_status();
    }
  }
}

Status wait_for_run_folder(StartWatch& watch, const std::string& run_id) {
  const auto direct = logs_root() / run_id;
  return wait_for_engine_start(
      watch, run_id, [&] { return run_state_sidecar(direct).has_value(); }, "created the run");
}

// A resumed run reads "running" once its new engine has recorded its cycle; until then it would
// read as the run stood before (paused, failed). A lookup of the run's folder that fails is looked
// again at the next poll, never taken for a run with nothing to wait for.
Status wait_for_resumed_cycle(StartWatch& watch, const std::string& run_id, int64_t pid) {
  const std::optional<uint32_t> engine(static_cast<uint32_t>(pid));
  std::optional<std::filesystem::path> dir;
  return wait_for_engine_start(
      watch, run_id,
      [&] {
        if (!dir) {
          auto found = find_run_folder_checked(run_id);
          if (!found) return false;
          if (!*found) return true;  // listed through, and no folder has the id: nothing to wait for
          dir = std::move(**found);
        }
        return derive_run_state(*dir).pid == engine;
      },
      "resumed the run");
}

void remove_reservation(ActiveRuns& active, const std::string& run_id) {
  std::lock_guard<std::mutex> lock(active.mutex);
  active.runs.erase(run_id);
}

// An engine that stopped because the system refused it a write: the cause in the user's words
// (its traceback stays in the log); nothing for any other failure.
std::optional<std::string> storage_failure_words(const std::string& stderr_text) {
  struct Cause {
    const char* system_text;
    const char* words;
  };
  static constexpr Cause kCauses[] = {
      {"No space left on device", "the run stopped because the disk is full; free some space, then resume it"},
      // SQLite's own words for a write the disk had no room for (its stores say no errno).
      {"database or disk is full", "the run stopped because the disk is full; free some space, then resume it"},
      {"Disk quota exceeded", "the run stopped because your disk quota is used up; free some space, then resume it"},
      {"Read-only file system", "the run stopped because the disk holding its files became read-only"},
      {"Input/output error", "the run stopped because the disk reported an error while its files were written"},
  };
  // The exception's own line is the last of a traceback.
  const std::string last = tail_lines(stderr_text, 2);
  for (const Cause& c : kCauses)
    if (last.find(c.system_text) != std::string::npos) return std::string(c.words);
  return std::nullopt;
}

// What the engine's error output says of its failure. A Python traceback ends with the exception's
// own line, which is the cause; the lines above it (source lines and the carets under them) stay in
// the log. Other output gives its last lines as they came.
std::string failure_cause(const std::string& stderr_text) {
  bool traceback = false;
  std::string last;
  std::string_view rest(stderr_text);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // The traceback's head may have been cut from a long one; its frame lines remain.
    if (line.starts_with("Traceback (most recent call last):") || line.starts_with("  File \"")) traceback = true;
    if (std::string cut = trimmed(std::string(line)); !cut.empty()) last = std::move(cut);
  }
  return traceback ? last : tail_lines(stderr_text, 5);
}

void decide_failing_exit(RunJob& job, const ExitStatus& st, const std::string& stderr_text) {
  const std::string code = st.code_debug();
  log::error("spawn_pipeline: pid={} exit={} stderr_tail=<<<{}>>>", job.child.pid, code, tail_lines(stderr_text, 20));
  // The engine is gone and nobody asked it to stop: the run is decided afresh from its files,
  // as it stood while the engine ran, so a crash always reads as a failure.
  auto status = read_run_status(job.run_id, PidProbe::AssumeLive);
  if (!status) {
    log::warn("spawn_pipeline: read_run_status for {}: {}", job.run_id, status.error());
    return;
  }
  if (!status->has_value() || **status != "running") return;
  const auto words = storage_failure_words(stderr_text);
  (void)set_run_status(job.run_id, "failed",
                       words ? *words : "subprocess exit " + code + ": " + failure_cause(stderr_text));
  spawn_run_diagnostic_emit(job.run_id);
}

void run_thread(RunJob job) {
  RunThreadToken token;
  int err_fd = job.child.err_fd;
  job.child.err_fd = -1;
  std::string stderr_text;
  std::thread collector([err_fd, &stderr_text, &job]() mutable {
    stderr_text = collect_stderr_tail(err_fd, job.scrub);
    close_fd(err_fd);
  });

  bool first = true;
  uint64_t overlong = 0;
  LineReader out(job.child.out_fd, kStdoutMaxLineBytes);
  while (auto line = out.next()) {
    if (out.last_was_cut()) {
      if (overlong++ == 0)
        log::warn("spawn_pipeline: run={} dropped an engine output line longer than {} bytes", job.run_id,
                  kStdoutMaxLineBytes);
      continue;
    }
    if (!is_valid_utf8(*line)) continue;
    if (first) {
      ltrace_backend("bufreader_first_line");
      first = false;
    }
    if (line->size() >= 14 && line->compare(0, 14, "[LAUNCH_TRACE]") == 0 && config_flag(get_config(), "dev_tracing"))
      log::info("{}", scrubber_at_end(job.scrub)(*line));
    auto value = parse_json(*line);
    if (!value || !value->is_object()) continue;
    apply_parsed_stdout_event_to_live_state(job.run_id, *value);
    job.events->emit("pipeline-progress", Json(std::move(*line)));
  }
  if (overlong > 1)
    log::warn("spawn_pipeline: run={} dropped {} engine output lines longer than {} bytes in all", job.run_id, overlong,
              kStdoutMaxLineBytes);
  close_fd(job.child.out_fd);
  collector.join();
  stderr_text = scrubber_at_end(job.scrub)(std::move(stderr_text));

  auto status = wait_child(job.child.pid);
  bool requested = false;
  {
    std::lock_guard<std::mutex> lock(job.active->mutex);
    auto it = job.active->runs.find(job.run_id);
    if (it != job.active->runs.end()) {
      requested = it->second.requested_status.has_value();
      it->second.ended = true;
      // Reaped: the system may give the pid to another process from now on.
      it->second.pid.reset();
    }
  }
  clear_live_state_for_run(job.run_id);
  // The engine is gone: the run's cached derivation saw it alive and stays valid only while the
  // log does not change, which an engine that ends without its completion marker never does.
  if (auto dir = run_log_dir(job.run_id)) forget_derived_state(*dir);
  // A failure is recorded while the run still holds its entry, so that a resume waits for it
  // rather than starting an engine that the old one's failure would then be written over.
  const bool failing_unasked = status && !status->success() && !requested;
  if (failing_unasked) decide_failing_exit(job, *status, stderr_text);
  {
    std::lock_guard<std::mutex> lock(job.active->mutex);
    job.active->runs.erase(job.run_id);
  }
  job.active->changed.notify_all();
  // Told once the mode is free again, so that a start refused for this end can be retried at once.
  if (job.watch) {
    std::lock_guard<std::mutex> lock(job.watch->mutex);
    job.watch->ended = true;
    job.watch->failed = !status || !status->success();
    job.watch->exit_code = status ? status->code_debug() : std::string("None");
    job.watch->stderr_tail = failure_cause(stderr_text);
    job.watch->cv.notify_all();
  }

  const pid_t pid = job.child.pid;
  if (!status) {
    log::error("spawn_pipeline: wait failed: {}", os_error_text(ECHILD));
  } else if (status->success() && !requested) {
    log::info("spawn_pipeline: pid={} completed", pid);
    if (job.finished) job.finished(job.run_id);
    job.events->emit("runs-changed", Json(job.run_id));
  } else if (status->success()) {
    log::info("spawn_pipeline: pid={} exit={} (user-paused/cancelled \u2014 skipping chatbot push)", pid,
              status->code_debug());
  } else if (failing_unasked) {
    // Decided above.
  } else {
    log::info("spawn_pipeline: pid={} exit={} (user-initiated, status left to pause/cancel)", pid,
              status->code_debug());
  }
  close_fd(job.child.in_fd);
}

}  // namespace

namespace {

std::vector<std::string> service_keys(const std::vector<std::string>& extra_keys) {
  std::vector<std::string> keys;
  if (auto user = user_tinfoil_key()) keys.push_back(trimmed(*user));
  keys.push_back(trimmed(builtin_tinfoil_key()));
  for (const auto& key : extra_keys) {
    keys.push_back(key);
    keys.emplace_back(trim_unicode(key));
  }
  return keys;
}

}  // namespace

SecretScrubber::SecretScrubber(const std::vector<std::string>& extra_keys) : Redactor(service_keys(extra_keys)) {}

SecretScrubber scrubber_at_end(const SecretScrubber& at_start) { return SecretScrubber(at_start.secrets()); }

std::string scrub_secrets(std::string text) { return SecretScrubber()(std::move(text)); }

Status check_engine_request(std::string_view mode, const std::vector<std::string>& paths) {
  if (mode != "local" && mode != "tee")
    return Err{"unsupported mode " + qm::quoted(mode) + ": expected \"local\" or \"tee\""};
  for (const auto& p : paths) {
    if (p.empty() || p.front() != '/') return Err{"input path is not absolute: " + qm::quoted(std::string_view(p))};
    // An argument ends at its first NUL: the engine would be handed some other path.
    if (p.find('\0') != std::string::npos)
      return Err{"input path holds a NUL character: " + qm::quoted(std::string_view(p))};
  }
  return ok_status();
}

Result<std::string> run_pipeline(EventSink& events, RunSlots& state, const std::vector<std::string>& paths,
                                 const std::string& mode) {
  ltrace_backend("run_pipeline_entry");
  if (auto s = check_engine_request(mode, paths); !s) return Err{s.error()};
  std::string run_id = iso_z() + "-" + short_id();
  log::info("run_pipeline: run_id={} mode={} paths={}", run_id, mode, paths.size());
  return spawn_pipeline(events, state, run_id, paths, mode, std::nullopt);
}

Result<std::string> spawn_pipeline(EventSink& events, RunSlots& state, const std::string& run_id,
                                   const std::vector<std::string>& paths, const std::string& mode,
                                   const std::optional<std::string>& resume_id) {
  ActiveRuns& active = *state.active_runs;
  {
    // The mode is reserved in the same critical section as the check, so two quick starts of
    // one mode cannot both pass it.
    std::lock_guard<std::mutex> lock(active.mutex);
    for (const auto& [id, run] : active.runs)
      if (run.mode == mode || id == run_id) return Err{"a " + run.mode + " run is already active (" + run.run_id + ")"};
    active.runs[run_id] = ActiveRun{run_id, mode, std::nullopt, std::nullopt};
  }

  std::vector<std::string> args = {"--mode", mode};
  if (resume_id) {
    args.push_back("--resume-run-id");
    args.push_back(*resume_id);
  }
  if (!paths.empty()) {
    args.push_back("--paths");
    args.insert(args.end(), paths.begin(), paths.end());
  }
  auto made = python_module_spec("engine.runner", args);
  if (!made) {
    remove_reservation(active, run_id);
    return Err{made.error()};
  }
  ltrace_backend("spawn_pipeline_thread_spawned");

  SpawnSpec spec = std::move(*made);
  spec.in = Stdio::Inherit;
  spec.out = Stdio::Pipe;
  spec.err = Stdio::Pipe;
  spec.env_unset = {"QUILLMERE_SESSION", "QUILLMERE_EVAL_ID", "QUILLMERE_SWEEP_ID", "QUILLMERE_DEV_TRACING",
                    "QUILLMERE_DEV_WIRE_CAPTURE"};
  spec.env_set.emplace_back(kRunNameVariable, run_id);
  spec.env_set.emplace_back("QUILLMERE_APP_VERSION", built_version());
  spec.env_set.emplace_back("QUILLMERE_SESSION_DIR", session_dir().native());
  if (config_flag(get_config(), "dev_tracing")) spec.env_set.emplace_back("QUILLMERE_DEV_TRACING", "1");
  if (config_flag(get_config(), "dev_wire_capture")) spec.env_set.emplace_back("QUILLMERE_DEV_WIRE_CAPTURE", "1");
  if (!user_tinfoil_key()) {
    std::string builtin = trimmed(builtin_tinfoil_key());
    // A line break in the key would become a header of the engine's requests: nothing starts.
    if (holds_control_character(builtin)) {
      remove_reservation(active, run_id);
      log::error("spawn_pipeline: refused the built-in key: it holds a control character");
      return Err{kKeyControlCharacterText};
    }
    if (!builtin.empty()) spec.env_set.emplace_back("TINFOIL_API_KEY", builtin);
  }

  SecretScrubber scrub;
  auto child = spawn_process(spec);
  if (!child) {
    remove_reservation(active, run_id);
    log::error("spawn_pipeline: failed to start python: {}", child.error());
    std::string message = "failed to start python: " + child.error();
    (void)set_run_status(run_id, "failed", message);
    return Err{message};
  }
  ltrace_backend("subprocess_spawn_returned");
  {
    std::lock_guard<std::mutex> lock(active.mutex);
    active.runs[run_id] = ActiveRun{run_id, mode, std::nullopt, static_cast<int64_t>(child->pid)};
  }
  log::info("spawn_pipeline: started pid={} run_id={}", child->pid, run_id);

  auto watch = std::make_shared<StartWatch>();
  RunJob job{&events, state.active_runs, state.run_finished, run_id, *child, watch, std::move(scrub)};
  std::thread(run_thread, std::move(job)).detach();
  auto started = resume_id ? wait_for_resumed_cycle(*watch, run_id, child->pid) : wait_for_run_folder(*watch, run_id);
  if (!started) return Err{started.error()};
  return run_id;
}

void apply_stdout_event_to_live_state(std::string_view run_id, std::string_view line) {
  auto value = parse_json(line);
  if (value) apply_parsed_stdout_event_to_live_state(run_id, *value);
}

void apply_parsed_stdout_event_to_live_state(std::string_view run_id, const Json& event) {
  const Json* value = &event;
  if (!value->is_object()) return;
  auto ev = value->find("event");
  if (ev == value->end() || !ev->is_string() || ev->get_ref<const std::string&>() != "live_tokens") return;
  auto call = value->find("call_id");
  if (call == value->end() || !call->is_string()) return;
  LiveTokenStore& store = live_token_state();
  std::lock_guard<std::mutex> lock(store.mutex);
  LiveTokenState& s = store.runs[std::string(run_id)][call->get<std::string>()];
  auto put = [&](const char* key, std::optional<int64_t>& field) {
    auto it = value->find(key);
    if (it == value->end()) return;
    if (it->is_number_unsigned()) {
      uint64_t v = it->get<uint64_t>();
      if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) field = static_cast<int64_t>(v);
    } else if (it->is_number_integer()) {
      field = it->get<int64_t>();
    }
  };
  put("completion_tokens", s.completion_tokens);
  put("reasoning_tokens", s.reasoning_tokens);
  put("content_tokens", s.content_tokens);
  put("last_token_ms", s.last_token_ms);
}

void clear_live_state_for_run(std::string_view run_id) {
  LiveTokenStore& store = live_token_state();
  std::lock_guard<std::mutex> lock(store.mutex);
  store.runs.erase(std::string(run_id));
}

std::string get_output(RunSlots& state) {
  std::lock_guard<std::mutex> lock(state.output.mutex);
  return state.output.value.value_or(std::string());
}

void spawn_run_diagnostic_emit(std::string_view run_id) {
  auto dir = run_log_dir(run_id);
  if (!dir) {
    log::info("emit-run-diagnostic: no run dir for {}, skipping", run_id);
    return;
  }
  auto made = python_module_spec("engine.runner", {"--emit-run-diagnostic", dir->native()});
  if (!made) {
    log::error("emit-run-diagnostic: {}", made.error());
    return;
  }
  SpawnSpec spec = std::move(*made);
  spec.in = Stdio::Inherit;
  spec.out = Stdio::Null;
  spec.err = Stdio::Null;
  auto child = spawn_process(spec);
  if (!child) {
    log::error("emit-run-diagnostic: run={} spawn failed: {}", run_id, child.error());
    return;
  }
  std::thread([pid = child->pid, id = std::string(run_id)] {
    auto st = wait_child(pid);
    if (st) log::info("emit-run-diagnostic: run={} exit={}", id, st->code_debug());
    else log::error("emit-run-diagnostic: run={} wait failed: {}", id, os_error_text(ECHILD));
  }).detach();
}

namespace {

// The NUL-separated entries of a /proc file of the process (its command line or environment).
std::vector<std::string_view> proc_entries(const std::string& text) {
  std::vector<std::string_view> out;
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    out.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

Result<bool> pid_is_engine(int64_t pid, std::string_view run_name) {
  if (run_name.empty() || !pid_is_signalable(pid)) return false;
  // Gone, or not ours to signal (another user's program): not an engine this user started.
  if (kill(static_cast<pid_t>(pid), 0) != 0) return false;
  const std::string proc = "/proc/" + std::to_string(pid);
  // A file of the process that is not there says it has ended; one that cannot be read says
  // nothing, and the look fails.
  auto look = [&](const char* name) -> Result<std::optional<std::string>> {
    auto text = read_file_if_exists(proc + "/" + name, kSmallFileMaxBytes);
    if (!text) return Err{fmt::format("cannot look at process {} ({}/{}: {})", pid, proc, name, text.error())};
    return text;
  };
  auto cmdline = look("cmdline");
  if (!cmdline) return Err{cmdline.error()};
  if (!*cmdline) return false;
  const auto args = proc_entries(**cmdline);
  bool engine = false;
  bool names_run = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "engine.runner") engine = true;
    if (args[i] == "--resume-run-id" && i + 1 < args.size() && args[i + 1] == run_name) names_run = true;
  }
  if (!engine) return false;
  if (names_run) return true;
  // The engine is started with its run's folder name in the environment.
  auto environ = look("environ");
  if (!environ) return Err{environ.error()};
  if (!*environ) return false;
  const std::string wanted = std::string(kRunNameVariable) + "=" + std::string(run_name);
  for (std::string_view entry : proc_entries(**environ))
    if (entry == wanted) return true;
  return false;
}

bool wait_for_run_threads(std::chrono::milliseconds timeout) {
  RunThreads& t = run_threads();
  std::unique_lock<std::mutex> lock(t.mutex);
  return t.cv.wait_for(lock, timeout, [&] { return t.live == 0; });
}

}  // namespace qm
