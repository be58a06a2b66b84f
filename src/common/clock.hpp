#pragma once

#include <chrono>
#include <functional>

namespace postwick {

// Wall-clock source, injectable where behaviour depends on time (windows,
// daily keys, cleanup ages). A default-constructed WallClock reads the system clock.
using WallClock = std::function<std::chrono::system_clock::time_point()>;
// Monotonic source for uptimes and ages.
using MonoClock = std::function<std::chrono::steady_clock::time_point()>;

inline WallClock SystemWallClock() {
  return [] { return std::chrono::system_clock::now(); };
}
inline MonoClock SystemMonoClock() {
  return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace postwick
