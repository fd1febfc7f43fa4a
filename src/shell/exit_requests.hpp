#pragma once
// What happens when the window is asked to close and when the application is asked to exit.
// Closing the last window must not end the process while a later launch can reopen it: the exit
// request that follows a close is prevented, while a quit or an exit with a code goes ahead after
// the exit clean-up.
#include <atomic>
#include <functional>
#include <optional>

namespace qm {

class ExitRequests {
 public:
  enum class Decision { Prevent, Proceed };

  // cleanup runs the exit clean-up of active runs; it is called for every exit that goes ahead
  // and for the exit event (the clean-up itself runs only once per process).
  explicit ExitRequests(std::function<void()> cleanup) : cleanup_(std::move(cleanup)) {}

  // A window is being closed (close button, "Close", CmdOrCtrl+W). Never prevents the close.
  void window_close_requested() { close_triggered_.store(true, std::memory_order_release); }

  // Whether a later launch can reopen the window (it reaches this instance over the session
  // bus). When it cannot, closing the last window is an exit like any other.
  void set_reopenable(bool reopenable) { reopenable_.store(reopenable, std::memory_order_release); }

  // The application is asked to exit. Without a code, right after a window close, the exit is
  // prevented while the window can be reopened; otherwise the clean-up runs and the exit goes
  // ahead.
  Decision exit_requested(std::optional<int> code) {
    const bool was_close = close_triggered_.exchange(false, std::memory_order_acq_rel);
    if (!code && was_close && reopenable_.load(std::memory_order_acquire)) return Decision::Prevent;
    cleanup_();
    return Decision::Proceed;
  }

  // The application is exiting.
  void exiting() { cleanup_(); }

  bool close_triggered() const { return close_triggered_.load(std::memory_order_acquire); }

 private:
  std::function<void()> cleanup_;
  std::atomic<bool> close_triggered_{false};
  std::atomic<bool> reopenable_{true};
};

}  // namespace qm
