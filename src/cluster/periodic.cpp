#include "cluster/periodic.hpp"

#include <condition_variable>
#include <mutex>

namespace postwick::cluster {

void RunEvery(std::stop_token st, std::chrono::milliseconds interval, const std::function<void()>& pass) {
  using clock = std::chrono::steady_clock;
  if (interval <= std::chrono::milliseconds::zero()) interval = std::chrono::milliseconds(1);

  pass();
  std::mutex mu;
  std::condition_variable_any cv;
  auto next = clock::now() + interval;
  for (;;) {
    {
      std::unique_lock lock(mu);
      // Nothing notifies cv but the stop request, so this returns at the
      // deadline or on cancellation.
      cv.wait_until(lock, st, next, [] { return false; });
    }
    if (st.stop_requested()) return;
    pass();
    next += interval;
    auto now = clock::now();
    if (next <= now) next += ((now - next) / interval + 1) * interval;
  }
}

}  // namespace postwick::cluster
