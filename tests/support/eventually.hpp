#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace postwick::testing {

// Polls cond until it holds; false when it still does not after limit. For
// waiting on a background thread or another process, never for measuring speed.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace postwick::testing
