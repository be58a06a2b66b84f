/*
 * Moves set additions onto one worker thread. AddToSet records each pair in both queue_ and
 * waiting_ under mu_. run pops the pair, applies it through the target outside the lock and counts
 * it in applied_. Flush compares applied_ with a snapshot of queued_, and done_ wakes it after
 * each applied addition. Removals never pass through the queue.
 */
#include "firewall/queued_set_manager.hpp"

namespace postwick::firewall {

// A capacity of 0 becomes 1. worker_ is declared last, so the thread starts only after every other
// member is built.
QueuedSetManager::QueuedSetManager(SetManager& target, Logger log, size_t capacity)
    : target_(target),
      log_(std::move(log)),
      capacity_(capacity == 0 ? 1 : capacity),
      worker_([this](std::stop_token st) { run(st); }) {}

QueuedSetManager::~QueuedSetManager() {
  worker_.request_stop();
  cv_.notify_all();
}

Status QueuedSetManager::AddToSet(std::string_view set, std::string_view element) {
  uint64_t total = 0;
  {
    std::lock_guard lk(mu_);
    std::pair<std::string, std::string> item{std::string(set), std::string(element)};
    if (waiting_.contains(item)) return {};
    if (queue_.size() < capacity_) {
      waiting_.insert(item);
      queue_.push_back(std::move(item));
      ++queued_;
      cv_.notify_one();
      return {};
    }
    // A duplicate of a waiting pair returns before this point, so it is never counted as dropped.
    total = ++dropped_;
  }
  if (onDrop_) onDrop_();
  if (uint64_t held = 0; dropLog_.Allow(held)) {
    log_.Warn("nft queue full \xE2\x80\x94 dropping set addition",
              {{"set", set}, {"element", element}, {"dropped", static_cast<int64_t>(held + 1)},
               {"dropped_total", static_cast<int64_t>(total)}});
  }
  return Fail("nft queue full: addition dropped");
}

Status QueuedSetManager::RemoveFromSet(std::string_view set, std::string_view element) {
  return target_.RemoveFromSet(set, element);
}

void QueuedSetManager::Flush() {
  std::unique_lock lk(mu_);
  const uint64_t target = queued_;
  done_.wait(lk, [&] { return applied_ >= target; });
}

uint64_t QueuedSetManager::Dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

void QueuedSetManager::run(std::stop_token st) {
  for (;;) {
    std::pair<std::string, std::string> item;
    {
      std::unique_lock lk(mu_);
      // The wait returns false only when a stop is requested and the queue is empty, so additions
      // still queued at destruction are applied before the thread is joined.
      if (!cv_.wait(lk, st, [&] { return !queue_.empty(); })) return;
      item = std::move(queue_.front());
      queue_.pop_front();
      waiting_.erase(item);
    }
    // The target logs a failed run; nothing else is to be done about it here.
    (void)target_.AddToSet(item.first, item.second);
    {
      std::lock_guard lk(mu_);
      ++applied_;
    }
    done_.notify_all();
  }
}

}  // namespace postwick::firewall
