#pragma once
// A value or an error text: how backend operations report failures to their callers.
#include <string>
#include <utility>
#include <variant>

namespace qm {

struct Err {
  std::string text;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Err err) : v_(std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const { return std::get<1>(v_).text; }

 private:
  std::variant<T, Err> v_;
};

struct Ok {};
// Nothing, or an error text.
using Status = Result<Ok>;
inline Status ok_status() { return Status(Ok{}); }

}  // namespace qm
