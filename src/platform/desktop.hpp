#pragma once
// What the backend needs of the desktop around it: its UI thread, the folder dialog and the
// opener of paths and links. Implemented by the hosts; the GTK host shows real dialogs, the
// headless host answers from a test setting.
#include <functional>
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace qm {

struct FolderDialogRequest {
  std::string title;
  std::string accept_label;
  std::optional<std::string> default_path;
  bool can_create_folders = true;
};

class Desktop {
 public:
  virtual ~Desktop() = default;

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
};

}  // namespace qm
