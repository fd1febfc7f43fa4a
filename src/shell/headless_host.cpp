/*
 * A windowless host in which one worker thread stands in for the UI thread and runs queued tasks
 * in order. Events, opener requests, announcements, exit requests and folder-dialog requests are
 * forwarded to sinks or recorded for inspection. One mutex guards the shared fields, and one
 * condition variable serves both the start-up handshake and the task queue. The constructor
 * returns only after the worker has published its id, and the destructor lets the worker empty the
 * queue before joining.
 */
#include "shell/headless_host.hpp"

#include <pthread.h>

#include <algorithm>
#include <future>
#include <utility>

#include "platform/environment.hpp"

namespace qm {

HeadlessHost::HeadlessHost() {
  // An empty value is ignored, leaving no preset folder choice.
  if (auto pick = env_text("QUILLMERE_HEADLESS_PICK_FOLDER"); pick && !pick->empty()) folder_choice_ = *pick;
  ui_ = std::thread([this] { loop(); });
  // Named, so that a test can trace the thread that runs the commands (the crash-point suite).
  pthread_setname_np(ui_.native_handle(), "headless-ui");
  std::unique_lock<std::mutex> lock(mutex_);
  // Waits until loop() has stored its thread id, so on_ui_thread() is correct as soon as
  // construction ends.
  cv_.wait(lock, [this] { return ui_id_ != std::thread::id(); });
}

HeadlessHost::~HeadlessHost() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock and then notified, so the worker's wait cannot miss the change.
    stopping_ = true;
  }
  cv_.notify_all();
  ui_.join();
}

void HeadlessHost::loop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ui_id_ = std::this_thread::get_id();
  }
  cv_.notify_all();
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      // The worker returns only when stopping with an empty queue, so tasks queued before
      // destruction still run.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    const auto started = std::chrono::steady_clock::now();
    // A throwing task is swallowed so that the loop keeps serving later tasks.
    try {
      task();
    } catch (...) {
    }
    // The task and its captures are destroyed before the clock is read, so their destruction
    // counts in the timing and happens outside the lock.
    task = nullptr;
    const auto took = std::chrono::steady_clock::now() - started;
    std::lock_guard<std::mutex> lock(mutex_);
    longest_task_ = std::max<std::chrono::nanoseconds>(longest_task_, took);
  }
}

std::chrono::nanoseconds HeadlessHost::take_longest_task() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns the longest task seen since the last call and resets it to zero.
  return std::exchange(longest_task_, std::chrono::nanoseconds{0});
}

void HeadlessHost::set_event_sink(EventCallback sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  event_sink_ = std::move(sink);
}

void HeadlessHost::set_open_sink(OpenCallback sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_sink_ = std::move(sink);
}

void HeadlessHost::set_folder_choice(std::optional<std::string> choice) {
  std::lock_guard<std::mutex> lock(mutex_);
  folder_choice_ = std::move(choice);
}

void HeadlessHost::emit(const std::string& event, const Json& payload) {
  EventCallback sink;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The sink is copied under the lock and called outside it, so a sink may call back into the
    // host without deadlocking on the mutex.
    sink = event_sink_;
  }
  if (sink) sink(event, payload);
}

void HeadlessHost::run_on_ui(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

// ui_id_ is written once, before the constructor returns, so it is read here without the lock.
bool HeadlessHost::on_ui_thread() const { return std::this_thread::get_id() == ui_id_; }

void HeadlessHost::pick_folder(const FolderDialogRequest& request,
                               std::function<void(std::optional<std::string>)> done) {
  std::optional<std::string> choice;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    last_request_ = request;
    // The preset choice is captured at call time, so a later set_folder_choice does not change
    // this answer.
    choice = folder_choice_;
  }
  // Like a real dialog, the answer comes later from the loop, not inside this call.
  run_on_ui([done = std::move(done), choice] { done(choice); });
}

Status HeadlessHost::open_external(const std::string& target) {
  OpenCallback sink;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sink = open_sink_;
  }
  if (sink) sink(target);
  // Always reports success, whether or not a sink is set.
  return ok_status();
}

Status HeadlessHost::reset_window_size() { return Err{"main window not found"}; }

void HeadlessHost::set_export_menu_enabled(bool enabled) { export_menu_enabled_ = enabled; }

void HeadlessHost::announce(const std::string& text, Announcement kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the latest are kept: a long session says many things. An alert is kept marked.
  constexpr size_t kKept = 64;
  // At 64 entries the oldest is dropped first, so a 65th announcement removes the first one.
  if (announcements_.size() == kKept) announcements_.erase(announcements_.begin());
  announcements_.push_back(kind == Announcement::Alert ? "alert: " + text : text);
}

std::vector<std::string> HeadlessHost::announcements() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return announcements_;
}

void HeadlessHost::request_exit(std::optional<int> code) {
  std::lock_guard<std::mutex> lock(mutex_);
  exit_requested_ = true;
  exit_code_ = code;
}

std::optional<int> HeadlessHost::exit_requested() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!exit_requested_) return std::nullopt;
  // An exit requested without a code is reported as 0; nullopt means no exit was requested.
  return exit_code_.value_or(0);
}

FolderDialogRequest HeadlessHost::last_folder_request() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_request_;
}

void HeadlessHost::run_sync(std::function<void()> fn) {
  // On the worker thread the function runs at once, since queueing it and waiting would block the
  // worker on itself.
  if (on_ui_thread()) {
    fn();
    return;
  }
  std::promise<void> done;
  run_on_ui([&] {
    try {
      fn();
    } catch (...) {
    }
    // set_value comes after the catch, so the waiter is released even when fn throws.
    done.set_value();
  });
  done.get_future().wait();
}

void HeadlessHost::drain() {
  // Queue order is first in, first out, so from another thread this returns once every task queued
  // before it has run.
  run_sync([] {});
}

}  // namespace qm
