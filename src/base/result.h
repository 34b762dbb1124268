// Result<T>: a value or an Error. Result<void> (alias Status) is success or an Error.
//
// Asking for the wrong side is a broken invariant, not an error to handle:
// value(), operator* and operator-> on an error, and error() on a value or
// on success, throw std::logic_error (whose text includes the error's for
// value()). Check ok() first.
//
// Threads: a Result is a plain value with no synchronisation of its own. Const
// access from several threads at once is safe; any change (assignment, a move
// out of value()) needs the caller's own exclusion. The Error inside may be
// copied freely across threads (its text and cause are shared and never
// changed).
#pragma once

#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace merrow::base {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(const T& v) : v_(std::in_place_index<0>, v) {}                 // NOLINT
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}            // NOLINT
  Result(const Error& e) : v_(std::in_place_index<1>, e) {}             // NOLINT
  Result(Error&& e) : v_(std::in_place_index<1>, std::move(e)) {}        // NOLINT
  template <class U,
            class = std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                                     !std::is_same_v<std::decay_t<U>, Error> &&
                                     !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& u) : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { Check(); return std::get<0>(v_); }
  const T& value() const& { Check(); return std::get<0>(v_); }
  T&& value() && { Check(); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    if (ok()) throw std::logic_error("Result::error() on a value");
    return std::get<1>(v_);
  }

 private:
  void Check() const {
    if (!ok()) throw std::logic_error("Result::value() on an error: " + std::get<1>(v_).Text());
  }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(const Error& e) : e_(e) {}        // NOLINT
  Result(Error&& e) : e_(std::move(e)) {}  // NOLINT
  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    if (ok()) throw std::logic_error("Result::error() on success");
    return *e_;
  }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;
inline Status Ok() { return {}; }

}  // namespace merrow::base

// Returns the error of a Result/Status expression from the enclosing function.
#define MERROW_RETURN_IF_ERROR(expr)                       \
  do {                                                     \
    auto&& merrow_status_ = (expr);                        \
    if (!merrow_status_.ok()) return merrow_status_.error(); \
  } while (0)
