#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "common/log.hpp"
#include "common/throttle.hpp"
#include "firewall/set_manager.hpp"

namespace postwick::firewall {

// Takes set additions off the caller's thread: AddToSet queues the addition
// for one worker thread that applies it through the target, in order, and
// returns at once; an addition already waiting in the queue is not queued
// twice. A full queue drops the addition, counts it and warns (at most one
// line per 10 s). RemoveFromSet runs in the caller's thread. Any number of
// threads may call it; the queue is guarded by one mutex held only around
// memory operations.
class QueuedSetManager final : public SetManager {
 public:
  static constexpr size_t kDefaultCapacity = 1024;

  // target must outlive this object. log: the "nftables" component logger.
  QueuedSetManager(SetManager& target, Logger log, size_t capacity = kDefaultCapacity);
  ~QueuedSetManager() override;
  QueuedSetManager(const QueuedSetManager&) = delete;
  QueuedSetManager& operator=(const QueuedSetManager&) = delete;

  // Success once queued (or already waiting); the worker logs a failed run.
  Status AddToSet(std::string_view set, std::string_view element) override;
  Status RemoveFromSet(std::string_view set, std::string_view element) override;

  // Returns once every addition queued before the call has been applied.
  void Flush();
  uint64_t Dropped() const;
  // Called for every dropped addition (metrics). Set at start-up, before
  // other threads use this object.
  void SetDropObserver(std::function<void()> onDrop) { onDrop_ = std::move(onDrop); }

 private:
  void run(std::stop_token st);

  SetManager& target_;
  Logger log_;
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable done_;
  std::deque<std::pair<std::string, std::string>> queue_;
  std::set<std::pair<std::string, std::string>> waiting_;  // what queue_ holds
  uint64_t queued_ = 0;
  uint64_t applied_ = 0;
  uint64_t dropped_ = 0;
  Throttle dropLog_{std::chrono::seconds(10)};
  std::function<void()> onDrop_;
  std::jthread worker_;
};

}  // namespace postwick::firewall
