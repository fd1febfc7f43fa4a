#pragma once
// What the backend needs of the window: the event sink and the desktop that the subsystems take,
// and the window's own operations. The GTK host implements it for the application; the headless
// host for tests and the driver.
#include <optional>
#include <string>

#include "platform/desktop.hpp"
#include "platform/event_sink.hpp"
#include "platform/result.hpp"

namespace qm {

class Host : public EventSink, public Desktop {
 public:
  ~Host() override = default;

  // Window operations; hosts without a window answer with an error or do nothing.
  virtual Status reset_window_size() = 0;
  virtual void set_export_menu_enabled(bool enabled) = 0;
  // Says text to a screen reader without moving the focus: politely (a result, a change) or as
  // an alert (an error).
  enum class Announcement { Status, Alert };
  virtual void announce(const std::string& text, Announcement kind) = 0;
  // Asks the application to exit; with a code the request is never prevented.
  virtual void request_exit(std::optional<int> code) = 0;
};

}  // namespace qm
