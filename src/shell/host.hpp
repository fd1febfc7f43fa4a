#pragma once
// What the backend needs of the window: the one interface between the subsystems and the host.
// The GTK host implements it for the application; the headless host for tests and the driver.
#include <functional>
#include <optional>
#include <string>

#include "platform/result.hpp"
#include "storage/json.hpp"

namespace qm {

struct FolderDialogRequest {
  std::string title;
  std::string accept_label;
  std::optional<std::string> default_path;
  bool can_create_folders = true;
};

class Host {
 public:
  virtual ~Host() = default;

  // Delivers a named event with its payload to the page. Callable from any thread.
  virtual void emit(const std::string& event, const Json& payload) = 0;
  // Runs fn on the UI thread later (never inline). Callable from any thread.
  virtual void run_on_ui(std::function<void()> fn) = 0;
  // Whether the caller runs on the UI thread.
  virtual bool on_ui_thread() const = 0;

  // Asks the user for one folder; done receives the choice, or nothing when cancelled. Called on
  // the UI thread; done runs on the UI thread.
  virtual void pick_folder(const FolderDialogRequest& request,
                           std::function<void(std::optional<std::string>)> done) = 0;
  // Opens an existing absolute path or an allowed URL in its default application.
  virtual Status open_external(const std::string& target) = 0;

  // Window operations; hosts without a window answer with an error or do nothing.
  virtual Status reset_window_size() = 0;
  virtual void set_export_menu_enabled(bool enabled) = 0;
  // Asks the application to exit; with a code the request is never prevented.
  virtual void request_exit(std::optional<int> code) = 0;
};

}  // namespace qm
