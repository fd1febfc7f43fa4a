#include "trust/progress_runner.hpp"

#include <unistd.h>

#include <thread>

#include "platform/line_reader.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text_format.hpp"
#include "runs/engine_launch.hpp"
#include "storage/python_child.hpp"
#include "storage/text_helpers.hpp"

namespace qm {

namespace {

constexpr size_t kTailLines = 20;

// What is kept of the child's standard error: the tail the failure report shows, each line
// within its bound.
constexpr size_t kTailBytes = kTailLines * kChildErrorLineMaxBytes;
// A progress line is one JSON object; a longer line is dropped whole.
constexpr size_t kProgressLineMaxBytes = 1024 * 1024;

}  // namespace

Status stream_python_progress(EventSink& events, const ProgressRun& run) {
  std::vector<std::string> args = {"-m", run.module};
  args.insert(args.end(), run.args.begin(), run.args.end());
  auto made = python_spec(args);
  if (!made) return Err{made.error()};
  SpawnSpec spec = std::move(*made);
  log::info("{}: started, python={}", run.label, spec.argv[0]);

  // The child gets no standard input: the driver's and the window's input are not its to read.
  spec.in = Stdio::Null;
  spec.out = Stdio::Pipe;
  spec.err = Stdio::Pipe;
  // The keys are read once for the child's whole output: those in force at its start.
  const SecretScrubber scrub;
  auto child = spawn_process(spec);
  if (!child) {
    log::error("{}: failed to spawn python: {}", run.label, child.error());
    return Err{"Failed to start Python: " + child.error()};
  }

  LineTail collected(kTailLines, kTailBytes);
  int err_fd = child->err_fd;
  child->err_fd = -1;
  // Reads standard error while the output is forwarded, so neither pipe can fill up and stall
  // the child; closes its end when it stops.
  // A line that is not valid UTF-8 is skipped, and the pipe read to its end, so that the child
  // never waits on a full pipe. Each line is scrubbed before it is cut to its bound.
  std::thread collector([err_fd, &collected, &scrub]() mutable {
    LineReader lines(err_fd, kChildErrorLineMaxBytes, &scrub);
    while (auto line = lines.next())
      if (is_valid_utf8(*line)) collected.push(std::move(*line));
    close_fd(err_fd);
  });
  auto send = [&](const Json& payload) {
    try {
      events.emit(run.event, payload);
    } catch (...) {
    }
  };

  LineReader lines(child->out_fd, kProgressLineMaxBytes);
  uint64_t overlong = 0;
  // What the module itself said went wrong (its error line), in the user's words.
  std::optional<std::string> reported;
  while (auto line = lines.next()) {
    if (lines.last_was_cut()) {
      if (overlong++ == 0)
        log::warn("{}: dropped an output line longer than {} bytes", run.label, kProgressLineMaxBytes);
      continue;
    }
    if (!is_valid_utf8(*line)) break;
    log::info("{}: {}", run.label, scrub(*line));
    if (auto value = parse_json(*line); value && value->is_object() && value->value("status", Json()) == "error") {
      auto message = value->find("message");
      if (message != value->end() && message->is_string() && !message->get_ref<const std::string&>().empty())
        reported = scrub(message->get<std::string>());
    }
    send(Json(*line));
  }
  close_fd(child->out_fd);
  collector.join();

  auto status = wait_child(child->pid);
  if (!status) return Err{os_error_text(ECHILD)};
  if (status->success()) {
    log::info("{}: completed successfully", run.label);
    return ok_status();
  }
  std::string code = status->code_debug();
  std::string tail = tail_lines(scrubber_at_end(scrub)(collected.text()), kTailLines);
  log::error("{}: exit={} stderr=<<<{}>>>", run.label, code, tail);
  Json report = Json::object();
  report["status"] = "error";
  report["step"] = "launch";
  report["message"] = fmt::format("{} exited with {}\n{}", run.label, code, tail);
  send(Json(to_compact(report)));
  if (reported) return Err{*reported};
  return Err{fmt::format("{} failed (exit {})", run.label, code)};
}

}  // namespace qm
