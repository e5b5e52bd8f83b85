// Runs a function when the scope ends, unless dismissed first:
//
//   ScopeExit restore([&] { flag = saved; });
#pragma once

#include <utility>

namespace tw {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (active_) fn_();
  }

  // The function will not run.
  void dismiss() { active_ = false; }

 private:
  F fn_;
  bool active_ = true;
};

template <class F>
ScopeExit(F) -> ScopeExit<F>;

}  // namespace tw
