#pragma once
// The writing end of a sidecar's input. Lines go out whole and in order: as much of a line as
// the pipe takes at once is written on the caller's thread, and the rest by a thread of the
// writer's own, so a sidecar that is slow to start reading (one loading a model) never holds the
// caller, however long the line. A line the sidecar takes nothing more of for the whole stall
// limit, or a pipe that breaks while the thread writes, ends the writer: it is reported once
// through the failure callback, with the tags of that line and of the lines queued behind it,
// and later sends fail.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace qm {

class SidecarWriter {
 public:
  using Failure = std::function<void(const std::vector<uint64_t>& tags, const std::string& text)>;

  // Writes through a duplicate of fd of its own (fd must be non-blocking); the caller keeps fd
  // and closes it when it likes.
  SidecarWriter(int fd, std::chrono::milliseconds stall_limit, Failure failed);
  // Drops what is still pending, as close() does.
  ~SidecarWriter();
  SidecarWriter(const SidecarWriter&) = delete;
  SidecarWriter& operator=(const SidecarWriter&) = delete;

  // Sends one line (with its line break). Fails at once, with the system's text, when the pipe
  // is broken before the line could be handed over, or when the writer has ended.
  Status send(std::string line, uint64_t tag);
  // Drops the pending lines; the thread closes its duplicate and ends without a report.
  void close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qm
