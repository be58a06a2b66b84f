/*
 * Runs posted callables on a fixed set of jthreads, fed from a deque guarded by one mutex and one
 * condition variable. TryPost enqueues a call and wakes one thread. The destructor requests stop
 * on each thread and joins them.
 */
#include "common/workers.hpp"

#include <sys/resource.h>
#include <unistd.h>

namespace postwick {

WorkerPool::WorkerPool(std::size_t threads, std::size_t queueLimit, int nice) : queueLimit_(queueLimit) {
  // A request for zero threads still gets one, so posted work always has a thread to run it.
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this, nice](std::stop_token st) {
      // Linux applies a nice value per thread; failing to lower it is harmless.
      if (nice != 0) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice);
      work(st);
    });
  }
}

WorkerPool::~WorkerPool() {
  for (auto& t : threads_) t.request_stop();
  cv_.notify_all();
  threads_.clear();
}

bool WorkerPool::TryPost(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (queue_.size() >= queueLimit_) return false;
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::work(std::stop_token stop) {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, stop, [this] { return !queue_.empty(); });
      // The wait returns on a stop request even when the queue is empty. A stopped worker still
      // takes queued calls until none remain.
      if (queue_.empty()) return;  // stopped and drained
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

}  // namespace postwick
