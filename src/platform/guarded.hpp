#pragma once
// A value with the lock that guards it: the shape of every slot of the application state.
#include <mutex>

namespace qm {

template <class T>
struct Guarded {
  std::mutex mutex;
  T value{};
};

}  // namespace qm
