// Runs a cleanup when a scope ends, by return or by exception. dismiss()
// keeps it from running: a cleanup that belongs to the failure path only is
// armed before the work and dismissed once the work has succeeded. The
// cleanup runs in a destructor, so it must not throw; one that may (it
// writes, allocates or logs) stays in a catch block that rethrows.
#pragma once

#include <utility>

namespace skarn::utils {

template <typename Cleanup>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(Cleanup cleanup) : cleanup_(std::move(cleanup)) {}
  ~ScopeExit() {
    if (armed_) cleanup_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  void dismiss() { armed_ = false; }

 private:
  Cleanup cleanup_;
  bool armed_ = true;
};

}  // namespace skarn::utils
