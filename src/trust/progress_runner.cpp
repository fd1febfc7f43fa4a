#include "trust/progress_runner.hpp"

#include <unistd.h>

#include <thread>

#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text_format.hpp"
#include "runs/engine_launch.hpp"
#include "storage/python_child.hpp"
#include "storage/text_helpers.hpp"

namespace qm {

namespace {

constexpr size_t kTailLines = 20;

// Reads a pipe line by line through a small buffer. A line ends at "\n" (a "\r" before it is
// dropped); the last line may end at end of file.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line, or nothing at end of file or on a read error.
  std::optional<std::string> next() {
    for (;;) {
      size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      scanned_ = buf_.size();
      if (eof_) {
        if (buf_.empty()) return std::nullopt;
        std::string line = std::move(buf_);
        buf_.clear();
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      char chunk[8192];
      ssize_t r = read(fd_, chunk, sizeof chunk);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::nullopt;
      if (r == 0) eof_ = true;
      buf_.append(chunk, static_cast<size_t>(r));
    }
  }

 private:
  int fd_;
  std::string buf_;
  size_t scanned_ = 0;
  bool eof_ = false;
};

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
  auto child = spawn_process(spec);
  if (!child) {
    log::error("{}: failed to spawn python: {}", run.label, child.error());
    return Err{"Failed to start Python: " + child.error()};
  }

  // The keys are read once for the child's whole output.
  const SecretScrubber scrub;
  std::string collected;
  int err_fd = child->err_fd;
  child->err_fd = -1;
  // Reads standard error while the output is forwarded, so neither pipe can fill up and stall
  // the child; closes its end when it stops.
  std::thread collector([err_fd, &collected]() mutable {
    LineReader lines(err_fd);
    while (auto line = lines.next()) {
      if (!is_valid_utf8(*line)) break;
      collected += *line;
      collected += '\n';
    }
    close_fd(err_fd);
  });
  auto send = [&](const Json& payload) {
    try {
      events.emit(run.event, payload);
    } catch (...) {
    }
  };

  LineReader lines(child->out_fd);
  while (auto line = lines.next()) {
    if (!is_valid_utf8(*line)) break;
    log::info("{}: {}", run.label, scrub(*line));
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
  std::string tail = tail_lines(scrub(std::move(collected)), kTailLines);
  log::error("{}: exit={} stderr=<<<{}>>>", run.label, code, tail);
  Json report = Json::object();
  report["status"] = "error";
  report["step"] = "launch";
  report["message"] = fmt::format("{} exited with {}\n{}", run.label, code, tail);
  send(Json(to_compact(report)));
  return Err{fmt::format("{} failed (exit {})", run.label, code)};
}

}  // namespace qm
