#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace postwick {

// Lets one occurrence of a repeated event through per interval (to log it)
// and counts those held back in between. Safe for any number of threads.
class Throttle {
 public:
  explicit Throttle(std::chrono::steady_clock::duration every) : every_(every) {}

  // True when this occurrence should be logged; then held is the number of
  // occurrences held back since the last one let through.
  bool Allow(uint64_t& held) {
    std::lock_guard lk(mu_);
    auto now = std::chrono::steady_clock::now();
    if (started_ && now - last_ < every_) {
      ++held_;
      return false;
    }
    started_ = true;
    last_ = now;
    held = held_;
    held_ = 0;
    return true;
  }

 private:
  const std::chrono::steady_clock::duration every_;
  std::mutex mu_;
  bool started_ = false;
  std::chrono::steady_clock::time_point last_{};
  uint64_t held_ = 0;
};

}  // namespace postwick
