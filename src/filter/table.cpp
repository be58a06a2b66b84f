#include "filter/table.hpp"

#include <algorithm>

namespace postwick::filter {

namespace {

// Tables this small are one shard, so "oldest first" is exact for them.
constexpr size_t kShardedFrom = 2048;
constexpr size_t kShards = 32;

}  // namespace

std::span<const uint8_t> connState::peekUninspected(uint32_t seq, std::span<const uint8_t> payload) const {
  if (!seqKnown) return payload;
  // Signed distances modulo 2^32: how far the segment's start and end lie
  // beyond the inspected bytes.
  const auto len = static_cast<uint32_t>(payload.size());
  const auto startAhead = static_cast<int32_t>(seq - nextSeq);
  const auto endAhead = static_cast<int32_t>(seq + len - nextSeq);
  if (endAhead <= 0) return {};
  if (startAhead > 0) return payload;
  return payload.subspan(static_cast<size_t>(-startAhead));
}

std::span<const uint8_t> connState::uninspected(uint32_t seq, std::span<const uint8_t> payload) {
  const auto end = seq + static_cast<uint32_t>(payload.size());
  if (!seqKnown) {
    seqKnown = true;
    nextSeq = end;
    return payload;
  }
  const auto fresh = peekUninspected(seq, payload);
  // After a gap the bytes are inspected but nextSeq stays at the gap.
  if (!fresh.empty() && static_cast<int32_t>(seq - nextSeq) <= 0) nextSeq = end;
  return fresh;
}

connTable::connTable(TableOptions opts)
    : opts_(std::move(opts)),
      shardCount_(opts_.Cap >= kShardedFrom ? kShards : 1),
      perShard_(std::max<size_t>(1, (opts_.Cap + shardCount_ - 1) / shardCount_)),
      shards_(std::make_unique<Shard[]>(shardCount_)) {}

void connTable::resized(int64_t delta) const {
  size_.fetch_add(delta, std::memory_order_relaxed);
  if (auto* g = gauge_.load(std::memory_order_acquire)) g->Increment(static_cast<double>(delta));
}

void connTable::SetGauge(prometheus::Gauge* g) {
  if (g) g->Set(static_cast<double>(size_.load()));
  gauge_.store(g, std::memory_order_release);
}

void connTable::erase(Shard& s, std::unordered_map<connKey, Slot, connKeyHash>::iterator it) const {
  s.order.erase(it->second.pos);
  s.m.erase(it);
  resized(-1);
}

std::shared_ptr<connState> connTable::Get(const connKey& k) const {
  Shard& s = shardOf(k);
  {
    std::shared_lock lk(s.mu);
    auto it = s.m.find(k);
    if (it == s.m.end()) return nullptr;
    if (!expired(*it->second.st, opts_.Mono())) return it->second.st;
  }
  std::unique_lock lk(s.mu);
  auto it = s.m.find(k);
  if (it != s.m.end() && expired(*it->second.st, opts_.Mono())) erase(s, it);
  return nullptr;
}

void connTable::Put(const connKey& k, std::shared_ptr<connState> st) {
  Shard& s = shardOf(k);
  std::unique_lock lk(s.mu);
  if (auto it = s.m.find(k); it != s.m.end()) {
    it->second.st = std::move(st);
    s.order.splice(s.order.end(), s.order, it->second.pos);  // now the newest
    return;
  }
  if (s.m.size() >= perShard_) erase(s, s.m.find(s.order.front()));
  s.order.push_back(k);
  s.m.emplace(k, Slot{std::move(st), std::prev(s.order.end())});
  resized(1);
}

std::shared_ptr<connState> connTable::Take(const connKey& k) {
  Shard& s = shardOf(k);
  std::unique_lock lk(s.mu);
  auto it = s.m.find(k);
  if (it == s.m.end()) return nullptr;
  auto st = std::move(it->second.st);
  erase(s, it);
  return st;
}

size_t connTable::RemoveOlderThan(std::chrono::steady_clock::time_point cutoff) {
  const auto now = opts_.Mono();
  size_t removed = 0;
  for (size_t i = 0; i < shardCount_; ++i) {
    Shard& s = shards_[i];
    std::unique_lock lk(s.mu);
    for (auto it = s.m.begin(); it != s.m.end();) {
      const connState& st = *it->second.st;
      if (st.startTime < cutoff || expired(st, now)) {
        auto next = std::next(it);
        erase(s, it);
        it = next;
        ++removed;
      } else {
        ++it;
      }
    }
  }
  return removed;
}

}  // namespace postwick::filter
