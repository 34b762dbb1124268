// ScopeGuard: runs a function when the scope that holds it is left, however
// it is left (return, break, exception), unless it was dismissed first.
//
//   base::ScopeGuard cancel([&] { ctx->Cancel(); });
//   ...
//   cancel.Dismiss();  // the work is kept: nothing to undo
//
// The function runs on the thread that leaves the scope, once; it must not
// throw. A guard is neither copied nor moved, so it runs exactly where it
// was declared.
#pragma once

#include <type_traits>
#include <utility>

namespace merrow::base {

template <class F>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(F f) noexcept(std::is_nothrow_move_constructible_v<F>) : f_(std::move(f)) {}
  ~ScopeGuard() {
    if (armed_) f_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  // The function will not run.
  void Dismiss() noexcept { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

template <class F>
ScopeGuard(F) -> ScopeGuard<F>;

}  // namespace merrow::base
