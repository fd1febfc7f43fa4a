/*
 * Sends lines to a child's non-blocking input pipe without making the caller wait for the reader.
 * send writes what the pipe takes at once, and a detached thread writes the rest of that line and
 * every later one in order. The writer and its thread share one State, guarded by its mutex. close
 * sets closing, which ends the thread silently; a write error or stall instead ends the writer and
 * reports every unsent tag once.
 */
#include "chat/sidecar_writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text_format.hpp"

namespace qm {

namespace {
// How often a write waiting for room looks whether the writer was closed.
constexpr int kCloseCheckMs = 100;
constexpr const char* kEndedText = "the chat process's input is closed";
}  // namespace

struct SidecarWriter::State {
  std::mutex mutex;
  std::condition_variable wake;
  // Unsent lines, or the unwritten rest of one, each with its caller's tag; the tags are reported
  // if the writer fails.
  std::deque<std::pair<std::string, uint64_t>> pending;
  bool busy = false;   // the thread is writing a line it took from pending
  bool ended = false;  // closed or failed: nothing more is sent
  // Atomic because write_out reads it without holding the mutex.
  std::atomic<bool> closing{false};
  int fd = -1;
  std::chrono::milliseconds stall_limit{0};
  Failure failed;

  // Writes what the pipe takes now; the count written, or the system's error.
  Result<size_t> write_now(std::string_view bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (w >= 0) {
        done += static_cast<size_t>(w);
        continue;
      }
      if (errno == EINTR) continue;
      // A full pipe: return the partial count, 0 when nothing fit, so the caller decides whether
      // to wait.
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return Err{os_error_text(errno)};
    }
    return done;
  }

  // Writes the whole line, waiting for room; gives up once the reader took nothing for the stall
  // limit. A close ends the wait early (the line is dropped, which is no failure).
  Status write_out(std::string_view bytes) const {
    auto last_progress = std::chrono::steady_clock::now();
    while (!bytes.empty() && !closing.load()) {
      auto wrote = write_now(bytes);
      if (!wrote) return Err{wrote.error()};
      if (*wrote > 0) {
        bytes.remove_prefix(*wrote);
        last_progress = std::chrono::steady_clock::now();
        continue;
      }
      // The stall clock restarts on any progress; with a 5 s limit, a reader taking a few bytes
      // every second never trips it.
      if (std::chrono::steady_clock::now() - last_progress >= stall_limit) return Err{kWriteStalledText};
      pollfd p{fd, POLLOUT, 0};
      // Polling for 100 ms at most bounds how late a close is noticed; an interrupted poll just
      // loops again.
      if (::poll(&p, 1, kCloseCheckMs) < 0 && errno != EINTR) return Err{os_error_text(errno)};
    }
    return ok_status();
  }

  void run() {
    for (;;) {
      std::pair<std::string, uint64_t> line;
      {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [&] { return closing.load() || !pending.empty(); });
        if (closing.load()) break;
        line = std::move(pending.front());
        pending.pop_front();
        busy = true;
      }
      auto written = write_out(line.first);
      std::unique_lock<std::mutex> lock(mutex);
      busy = false;
      // After close, a failed write is not reported. The callback runs after unlocking, so it may
      // call send without deadlocking on the mutex.
      if (!written && !closing.load()) {
        ended = true;
        std::vector<uint64_t> tags{line.second};
        for (const auto& queued : pending) tags.push_back(queued.second);
        pending.clear();
        lock.unlock();
        if (failed) failed(tags, written.error());
        break;
      }
    }
    close_fd(fd);
  }
};

SidecarWriter::SidecarWriter(int fd, std::chrono::milliseconds stall_limit, Failure failed)
    : state_(std::make_shared<State>()) {
  state_->fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  state_->stall_limit = stall_limit;
  state_->failed = std::move(failed);
  if (state_->fd < 0) {
    log::error("sidecar writer: cannot duplicate the input pipe: {}", os_error_text(errno));
    state_->ended = true;
    return;
  }
  try {
    // The lambda owns a copy of the shared_ptr, so the detached thread keeps State alive after the
    // writer is destroyed.
    std::thread([state = state_] { state->run(); }).detach();
  } catch (const std::exception& e) {
    log::error("sidecar writer: cannot start its thread: {}", e.what());
    state_->ended = true;
    close_fd(state_->fd);
  }
}

SidecarWriter::~SidecarWriter() { close(); }

Status SidecarWriter::send(std::string line, uint64_t tag) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->ended) return Err{kEndedText};
  // Writing directly while the thread is busy or lines wait would put bytes ahead of earlier ones.
  // For example, if the pipe takes 60 bytes of a 100-byte line, the last 40 are queued.
  if (!state_->busy && state_->pending.empty()) {
    auto wrote = state_->write_now(line);
    if (!wrote) return Err{wrote.error()};
    if (*wrote == line.size()) return ok_status();
    line.erase(0, *wrote);
  }
  state_->pending.emplace_back(std::move(line), tag);
  state_->wake.notify_all();
  return ok_status();
}

void SidecarWriter::close() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->ended = true;
  state_->pending.clear();
  state_->closing.store(true);
  state_->wake.notify_all();
}

}  // namespace qm
