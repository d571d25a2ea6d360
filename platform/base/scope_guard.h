// ScopeGuard: runs a callable when the scope ends, however it ends (return,
// exception), unless dismissed first; undoes partial set-up without a
// one-off struct per place.
#pragma once

#include <type_traits>
#include <utility>

namespace base {

template <typename F>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(F f) noexcept(std::is_nothrow_move_constructible_v<F>) : f_(std::move(f)) {}
  ~ScopeGuard() {
    if (armed_) f_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  // The set-up succeeded: nothing is to be undone.
  void Dismiss() noexcept { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace base
