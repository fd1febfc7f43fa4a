#pragma once
// A host without a window: a UI thread of its own that runs posted tasks in order, events and
// opened targets handed to sinks, and a folder dialog answered from a test setting.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/host.hpp"

namespace qm {

class HeadlessHost : public Host {
 public:
  using EventCallback = std::function<void(const std::string& event, const Json& payload)>;
  using OpenCallback = std::function<void(const std::string& target)>;

  HeadlessHost();
  ~HeadlessHost() override;

  void set_event_sink(EventCallback sink);
  void set_open_sink(OpenCallback sink);
  // The folder the dialog answers with; nothing means the user cancelled. Initially taken from
  // $QUILLMERE_HEADLESS_PICK_FOLDER (unset or empty: cancelled).
  void set_folder_choice(std::optional<std::string> choice);

  void emit(const std::string& event, const Json& payload) override;
  void run_on_ui(std::function<void()> fn) override;
  bool on_ui_thread() const override;
  void pick_folder(const FolderDialogRequest& request, std::function<void(std::optional<std::string>)> done) override;
  Status open_external(const std::string& target) override;
  Status reset_window_size() override;
  void set_export_menu_enabled(bool enabled) override;
  void announce(const std::string& text, Announcement kind) override;
  void request_exit(std::optional<int> code) override;

  // Runs fn on the UI thread and waits for it.
  void run_sync(std::function<void()> fn);
  // The longest time one task held the UI thread since the last call (the loop's longest stall).
  std::chrono::nanoseconds take_longest_task();
  // Waits until every task posted so far has run.
  void drain();

  bool export_menu_enabled() const { return export_menu_enabled_; }
  std::optional<int> exit_requested() const;
  // The latest messages announced, oldest first.
  std::vector<std::string> announcements() const;
  FolderDialogRequest last_folder_request() const;

 private:
  void loop();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::chrono::nanoseconds longest_task_{0};
  std::thread ui_;
  std::thread::id ui_id_;
  EventCallback event_sink_;
  OpenCallback open_sink_;
  std::optional<std::string> folder_choice_;
  FolderDialogRequest last_request_;
  std::atomic<bool> export_menu_enabled_{false};
  std::vector<std::string> announcements_;
  std::optional<int> exit_code_;
  bool exit_requested_ = false;
};

}  // namespace qm
