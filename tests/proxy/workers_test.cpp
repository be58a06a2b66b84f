// Blocking calls leave the io threads for the worker pool, and a full pool
// answers at once instead of queueing without bound.

#include "common/workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "proxy/offload.hpp"

namespace postwick::proxy {
namespace {

// Awaits one offloaded call on a fresh io_context run by this thread.
template <class F>
std::optional<OffloadValue<F>> offloadOnce(WorkerPool& pool, F fn) {
  asio::io_context io;
  std::optional<OffloadValue<F>> got;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got = co_await Offload(pool, fn); }, asio::detached);
  io.run();
  return got;
}

TEST(WorkerPool, CallsRunOffTheAwaitingThread) {
  WorkerPool pool(2, 8);
  const auto caller = std::this_thread::get_id();
  auto ranOn = offloadOnce(pool, [] { return std::this_thread::get_id(); });
  ASSERT_TRUE(ranOn);
  EXPECT_NE(*ranOn, caller);
  auto nothing = offloadOnce(pool, [] {});
  EXPECT_TRUE(nothing) << "a call without a result reports that it ran";
}

TEST(WorkerPool, FullQueueRefusesAtOnce) {
  WorkerPool pool(1, 1);
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  ASSERT_TRUE(pool.TryPost([&started, gate] {
    started.set_value();
    gate.wait();
  }));
  started.get_future().wait();  // the only worker is busy

  std::atomic<int> ran{0};
  std::promise<void> queuedRan;
  EXPECT_TRUE(pool.TryPost([&ran, &queuedRan] {  // waits in the queue
    ++ran;
    queuedRan.set_value();
  }));
  EXPECT_FALSE(pool.TryPost([&ran] { ++ran; }));  // beyond the queue
  EXPECT_EQ(offloadOnce(pool, [] { return 7; }), std::nullopt) << "a full pool answers without running the call";

  release.set_value();
  queuedRan.get_future().wait();
  EXPECT_EQ(offloadOnce(pool, [] { return 7; }), std::optional<int>(7));
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace postwick::proxy
