#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/throttle.hpp"
#include "store/pool.hpp"

namespace postwick::store {

// One write whose result no decision needs: its commands go to the store in
// order, within one pipeline. failMessage, when not empty, is logged at
// error level with "customer_id" if the write fails.
struct WriteOp {
  std::vector<Command> cmds{};
  std::string failMessage{};
  std::string customerID{};
};

// Told about every write dropped because the queue was full.
class DropObserver {
 public:
  virtual ~DropObserver() = default;
  virtual void WriteDropped() = 0;
};

// A bounded queue of writes and the one thread that sends them, many at a
// time, as pipelines. Enqueue never waits: a full queue drops the write and
// counts it. Any number of threads may enqueue; the queue is guarded by one
// mutex held only around memory operations.
class Writer {
 public:
  // capacity: writes held at most; batch: writes sent in one pipeline at most.
  Writer(Pool& pool, Logger log, size_t capacity, size_t batch);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // False when the write was dropped.
  bool Enqueue(WriteOp op);
  // Returns once every write enqueued before the call has been sent (or failed).
  void Flush();
  // Sends what is queued, then ends the thread; later writes are dropped.
  void Stop();
  uint64_t Dropped() const;
  void SetObserver(DropObserver* o);

 private:
  void run(std::stop_token st);
  void send(std::vector<WriteOp>& ops);

  Pool& pool_;
  Logger log_;
  const size_t capacity_;
  const size_t batch_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable done_;
  std::deque<WriteOp> queue_;
  uint64_t enqueued_ = 0;  // writes ever accepted
  uint64_t finished_ = 0;  // writes ever sent or failed
  uint64_t dropped_ = 0;
  Throttle dropLog_{std::chrono::seconds(10)};
  bool stopped_ = false;
  DropObserver* observer_ = nullptr;
  std::jthread thread_;
};

}  // namespace postwick::store
