#pragma once
// Starting the pipeline engine for a run and following it on a run thread: progress events,
// live token counters, the engine's error output, and what its exit means for the run.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "platform/secret_redaction.hpp"
#include "platform/event_sink.hpp"
#include "runs/run_slots.hpp"

namespace qm {

// Command: names a new run and starts it.
Result<std::string> run_pipeline(EventSink& events, RunSlots& state, const std::vector<std::string>& paths,
                                 const std::string& mode);
// Starts the engine for run_id (resuming it when resume_id is given) and hands it to a run
// thread; at most one active run per mode. A failure to start the engine is returned.
Result<std::string> spawn_pipeline(EventSink& events, RunSlots& state, const std::string& run_id,
                                   const std::vector<std::string>& paths, const std::string& mode,
                                   const std::optional<std::string>& resume_id);

// The engine's command line takes only the two known modes and absolute input paths.
Status check_engine_request(std::string_view mode, const std::vector<std::string>& paths);

void apply_stdout_event_to_live_state(std::string_view run_id, std::string_view line);
// The same for an output line already parsed.
void apply_parsed_stdout_event_to_live_state(std::string_view run_id, const Json& event);
void clear_live_state_for_run(std::string_view run_id);

// Command: the output slot's text (empty while nothing set it).
std::string get_output(RunSlots& state);

// Starts the engine's diagnostic mode over the run's folder without waiting for it.
void spawn_run_diagnostic_emit(std::string_view run_id);

// Replaces the user's and the built-in service key in text shown or logged.
std::string scrub_secrets(std::string text);

// The same scrubbing with the keys read once, when it is made: one per child, made before the
// child starts so that it knows the keys in force then, for every line the child prints (no line
// reads the key file again). Each extra key is scrubbed as given and trimmed.
class SecretScrubber : public Redactor {
 public:
  explicit SecretScrubber(const std::vector<std::string>& extra_keys = {});
};

// A child's scrubber at its end: the keys in force now and those in force at its start (a key
// changed or cleared while it ran is still scrubbed).
SecretScrubber scrubber_at_end(const SecretScrubber& at_start);

// The environment variable that carries the run's folder name to its engine.
inline constexpr const char* kRunNameVariable = "QUILLMERE_RUN_NAME";

// Whether a pid read from the files of the run folder named run_name is that run's engine: its
// command line runs "engine.runner" and its environment (or its resume argument) names the run.
// A pid the system has since given to another program, or another run's engine, is left alone.
// A look at the process that fails (too many open files, a file of it that cannot be read) is the
// error: no answer at all, so that nothing is decided on it.
Result<bool> pid_is_engine(int64_t pid, std::string_view run_name);

// Waits until no run thread is left (they end soon after their engine); false on timeout.
bool wait_for_run_threads(std::chrono::milliseconds timeout);

}  // namespace qm
