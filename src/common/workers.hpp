#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace postwick {

// A fixed set of threads for blocking store and engine calls, so that a
// slow store never holds up socket I/O or the filter's receiving thread. The queue of
// waiting calls is bounded: TryPost refuses work beyond it instead of
// letting calls pile up. Safe for use from any number of threads.
class WorkerPool {
 public:
  // threads >= 1; queueLimit is the number of calls that may wait for a
  // thread; the threads run at the given nice value (0: the process's own),
  // so that a caller at a higher priority is never starved by its workers.
  WorkerPool(std::size_t threads, std::size_t queueLimit, int nice = 0);
  // Runs the calls already queued, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues fn for a worker thread; false when the queue is full.
  bool TryPost(std::function<void()> fn);

 private:
  void work(std::stop_token stop);

  const std::size_t queueLimit_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::jthread> threads_;
};

}  // namespace postwick
