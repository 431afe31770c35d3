// Calls an operation again after a fixed pause until a time limit has passed
// since the first attempt; then the last error goes to the caller unchanged.
#pragma once

#include <chrono>
#include <thread>

namespace skarn::utils {

template <typename F>
auto retry(std::chrono::milliseconds stop_after_delay, std::chrono::milliseconds wait, F&& fn)
    -> decltype(fn()) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    try {
      return fn();
    } catch (const std::exception&) {
      if (std::chrono::steady_clock::now() - start >= stop_after_delay) throw;
    }
    std::this_thread::sleep_for(wait);
  }
}

}  // namespace skarn::utils
