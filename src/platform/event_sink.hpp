#pragma once
// Where the backend's events go: the page of the window, or a test's collector. Implemented by
// the hosts; taken by every layer that reports progress or changes.
#include <string>

#include "platform/json.hpp"

namespace qm {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Delivers a named event with its payload to the page. Callable from any thread.
  virtual void emit(const std::string& event, const Json& payload) = 0;
};

}  // namespace qm
