/*
 * Buffers store writes in a bounded FIFO that any thread fills under mu_ and one jthread drains.
 * The worker takes up to batch_ writes, sends their commands as one pipeline outside the lock,
 * then adds them to finished_ and wakes Flush waiters; since enqueued_ and finished_ only grow,
 * Flush compares counts instead of tracking writes. Stop closes the queue, lets the worker drain
 * it, then joins.
 */
#include "store/writer.hpp"

#include <utility>

namespace postwick::store {

// A capacity or batch of 0 becomes 1; thread_ is the last member declared, so run starts only
// after every other member is built.
Writer::Writer(Pool& pool, Logger log, size_t capacity, size_t batch)
    : pool_(pool),
      log_(std::move(log)),
      capacity_(capacity == 0 ? 1 : capacity),
      batch_(batch == 0 ? 1 : batch),
      thread_([this](std::stop_token st) { run(st); }) {}

Writer::~Writer() { Stop(); }

void Writer::SetObserver(DropObserver* o) {
  std::lock_guard lk(mu_);
  observer_ = o;
}

uint64_t Writer::Dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

bool Writer::Enqueue(WriteOp op) {
  DropObserver* observer = nullptr;
  uint64_t total = 0;
  {
    std::lock_guard lk(mu_);
    if (!stopped_ && queue_.size() < capacity_) {
      queue_.push_back(std::move(op));
      ++enqueued_;
      cv_.notify_one();
      return true;
    }
    total = ++dropped_;
    observer = observer_;
  }
  // Called after mu_ is released, on the enqueuing thread.
  if (observer) observer->WriteDropped();
  // At most one line per 10 s; it counts the drops since the last line.
  if (uint64_t held = 0; dropLog_.Allow(held)) {
    log_.Warn("redis: write queue full \xE2\x80\x94 dropping statistics and events",
              {{"dropped", static_cast<int64_t>(held + 1)}, {"dropped_total", static_cast<int64_t>(total)}});
  }
  return false;
}

void Writer::Flush() {
  std::unique_lock lk(mu_);
  // With 5 writes accepted and 3 finished, this waits until finished_ reaches 5; writes accepted
  // after the call are not waited for.
  const uint64_t target = enqueued_;
  done_.wait(lk, [&] { return finished_ >= target; });
}

void Writer::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  thread_.request_stop();
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Writer::run(std::stop_token st) {
  std::vector<WriteOp> ops;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, st, [&] { return !queue_.empty(); });
      // Stopping drains what is queued first.
      if (queue_.empty()) return;
      while (!queue_.empty() && ops.size() < batch_) {
        ops.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    send(ops);
    {
      std::lock_guard lk(mu_);
      finished_ += ops.size();
    }
    done_.notify_all();
    ops.clear();
  }
}

void Writer::send(std::vector<WriteOp>& ops) {
  std::vector<Command> cmds;
  for (WriteOp& op : ops)
    for (Command& c : op.cmds) cmds.push_back(std::move(c));
  auto replies = pool_.Do(cmds);
  // Replies line up with cmds, and at walks them op by op: ops of 2 and 3 commands check replies 0
  // to 1 and 2 to 4. Moving the commands out leaves op.cmds.size() unchanged, so n still counts
  // them.
  size_t at = 0;
  for (const WriteOp& op : ops) {
    const size_t n = op.cmds.size();
    Status st;
    if (!replies) {
      st = Fail(replies.error());
    } else {
      for (size_t i = at; i < at + n; ++i) {
        if ((*replies)[i].IsError()) {
          st = Fail((*replies)[i].AsError());
          break;
        }
      }
    }
    at += n;
    if (!st && !op.failMessage.empty())
      log_.Error(op.failMessage, {Err(st.error()), {"customer_id", op.customerID}});
  }
}

}  // namespace postwick::store
