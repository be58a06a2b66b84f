// The connection table's bounds: a cap with the oldest entry going first,
// refused attempts forgotten after their age, and an exact size gauge.

#include "filter/table.hpp"

#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include <chrono>
#include <thread>
#include <vector>

namespace postwick::filter {
namespace {

using namespace std::chrono_literals;

// Keys differ only in source port.
connKey Key(uint16_t port) {
  connKey k;
  k.src[15] = 1;
  k.dst[15] = 2;
  k.srcPort = port;
  k.dstPort = 25;
  return k;
}

class TableTest : public ::testing::Test {
 protected:
  std::shared_ptr<connState> Entry(bool refused = false) {
    auto st = std::make_shared<connState>();
    st->refused = refused;
    // A refused entry is marked blocked as well, and every entry starts at the current fake time.
    st->blocked = refused;
    st->startTime = now_;
    return st;
  }
  TableOptions Options(size_t cap) {
    // Mono reads now_, so a test moves time by changing now_.
    return {.Cap = cap, .RefusedAge = 60s, .Mono = [this] { return now_; }};
  }

  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  prometheus::Registry registry_;
  prometheus::Gauge& gauge_ = prometheus::BuildGauge().Name("t").Register(registry_).Add({});
};

TEST_F(TableTest, FullTableLetsTheOldestEntryGo) {
  connTable t(Options(3));
  t.SetGauge(&gauge_);
  for (uint16_t p = 1; p <= 3; ++p) t.Put(Key(p), Entry());
  // Putting an existing key replaces it and makes it the newest, so key 2 becomes the oldest.
  t.Put(Key(1), Entry());  // replaced: now the newest
  t.Put(Key(4), Entry());  // 2 is the oldest
  EXPECT_EQ(t.Get(Key(2)), nullptr);
  for (uint16_t p : {1, 3, 4}) EXPECT_NE(t.Get(Key(p)), nullptr) << p;
  t.Put(Key(5), Entry());  // then 3
  EXPECT_EQ(t.Get(Key(3)), nullptr);
  EXPECT_EQ(t.Size(), 3u);
  EXPECT_EQ(gauge_.Value(), 3);
  EXPECT_NE(t.Take(Key(1)), nullptr);
  // Take removes the entry, so a second Take finds nothing.
  EXPECT_EQ(t.Take(Key(1)), nullptr);
  EXPECT_EQ(gauge_.Value(), 2);
}

TEST_F(TableTest, RefusedAttemptsAreForgottenAfterTheirAge) {
  connTable t(Options(100));
  t.SetGauge(&gauge_);
  t.Put(Key(1), Entry(true));
  t.Put(Key(2), Entry(false));
  t.Put(Key(3), Entry(true));
  now_ += 59s;
  EXPECT_NE(t.Get(Key(1)), nullptr);
  now_ += 1s;
  // A refused entry still exists at 59 s and is gone at exactly 60 s, removed when Get looks it
  // up.
  EXPECT_EQ(t.Get(Key(1)), nullptr) << "a refused attempt is gone at 60 s";
  EXPECT_EQ(t.Size(), 2u);
  EXPECT_EQ(gauge_.Value(), 2);
  // The cleanup pass takes refused attempts past their age with the old entries.
  EXPECT_EQ(t.RemoveOlderThan(now_ - 30min), 1u);
  EXPECT_NE(t.Get(Key(2)), nullptr) << "an admitted entry lives until the cleanup's age";
  EXPECT_EQ(gauge_.Value(), 1);
}

TEST_F(TableTest, ConcurrentUseKeepsTheCountExact) {
  connTable t(Options(65536));  // sharded
  t.SetGauge(&gauge_);
  std::vector<std::jthread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (uint16_t i = 0; i < 2000; ++i) {
        // Ports w*10000+i never collide between threads; the highest is 31999.
        const uint16_t port = static_cast<uint16_t>(w * 10000 + i);
        t.Put(Key(port), Entry());
        // Half of each thread's 2000 entries are taken back, leaving 4 × 1000 = 4000.
        if (i % 2 == 0) t.Take(Key(port));
      }
    });
  }
  // Clearing the jthreads joins them, so every write is finished before the counts are read.
  threads.clear();
  EXPECT_EQ(t.Size(), 4000u);
  EXPECT_EQ(gauge_.Value(), 4000);
  // Every entry started at now_, so a cutoff one second later removes them all.
  EXPECT_EQ(t.RemoveOlderThan(now_ + 1s), 4000u);
  EXPECT_EQ(gauge_.Value(), 0);
}

}  // namespace
}  // namespace postwick::filter
