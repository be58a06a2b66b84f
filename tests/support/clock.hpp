#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "common/clock.hpp"

namespace postwick::testing {

// 2024-03-07 09:15:02 UTC: the fixed "now" of tests whose clock stands still.
inline std::chrono::system_clock::time_point T0() {
  using namespace std::chrono;
  return sys_days{year{2024} / March / 7} + 9h + 15min + 2s;
}

// A clock that tests set and move by hand. Copies share one time, and the
// source from Fn stays valid after the clock is gone; reads and moves are
// atomic, so the code under test may read it from any thread.
template <class C>
class BasicManualClock {
 public:
  using time_point = typename C::time_point;

  explicit BasicManualClock(time_point t) { Set(t); }

  void Set(time_point t) { ns_->store(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()); }
  void Advance(std::chrono::nanoseconds d) { ns_->fetch_add(d.count()); }
  time_point Now() const { return at(ns_->load()); }
  // The clock as the code under test takes it (WallClock or MonoClock).
  std::function<time_point()> Fn() const {
    return [ns = ns_] { return at(ns->load()); };
  }
  // Whole seconds since the clock's epoch.
  int64_t Unix() const { return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count(); }

 private:
  static time_point at(int64_t ns) {
    return time_point(std::chrono::duration_cast<typename C::duration>(std::chrono::nanoseconds(ns)));
  }
  std::shared_ptr<std::atomic<int64_t>> ns_ = std::make_shared<std::atomic<int64_t>>(0);
};

// A wall clock (WallClock) moved by hand.
using ManualClock = BasicManualClock<std::chrono::system_clock>;
// A monotonic clock (MonoClock) moved by hand.
using ManualMonoClock = BasicManualClock<std::chrono::steady_clock>;

}  // namespace postwick::testing
