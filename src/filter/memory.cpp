/*
 * Keeps refusals per address under one mutex. Remember stores or replaces an entry. Refuse answers
 * SYNs from it while they keep coming, sending one to the store every Refresh. Forget drops it,
 * and Sweep hands out and zeroes tallies and erases lapsed entries.
 */
#include "filter/memory.hpp"

#include <cstring>

namespace postwick::filter {

// Reads the two 8-byte halves with memcpy, so the array needs no alignment, and folds them into
// one word before the standard hash.
size_t refusalMemory::AddressHash::operator()(const Address& a) const noexcept {
  uint64_t x, y;
  std::memcpy(&x, a.data(), 8);
  std::memcpy(&y, a.data() + 8, 8);
  return std::hash<uint64_t>{}(x * 0x9e3779b97f4a7c15ULL ^ y);
}

refusalMemory::refusalMemory(MemoryOptions opts) : opts_(std::move(opts)) {}

void refusalMemory::Remember(const Address& addr, Refusal r) {
  const auto now = opts_.Mono();
  std::lock_guard lk(mu_);
  auto it = entries_.find(addr);
  if (it == entries_.end()) {
    // The cap only refuses new addresses; an address already held is still updated when the map is
    // full.
    if (entries_.size() >= opts_.Cap) return;
    it = entries_.emplace(addr, Entry{}).first;
  }
  Entry& e = it->second;
  e.what = std::move(r);
  e.judged = now;
  e.seen = now;
  // The tally is kept, so refusals counted before a fresh judgement are still written at the next
  // sweep.
  e.refreshing = false;
}

void refusalMemory::Forget(const Address& addr) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(addr);
  if (it == entries_.end()) return;
  // What was refused before the fresh judgement is still written at the sweep.
  if (it->second.tally > 0) {
    it->second.refreshing = false;
    it->second.seen = {};  // lapsed: refuses nothing more
    return;
  }
  entries_.erase(it);
}

bool refusalMemory::Refuse(const Address& addr) {
  const auto now = opts_.Mono();
  std::lock_guard lk(mu_);
  auto it = entries_.find(addr);
  if (it == entries_.end()) return false;
  Entry& e = it->second;
  if (now - e.seen >= opts_.Lapse) return false;
  e.seen = now;
  // With Lapse 1000 ms, Refresh 5000 ms and SYNs every 500 ms after Remember at 0, the SYN at 5000
  // ms sets refreshing and goes to the store. Later SYNs are refused until Remember or Forget.
  if (!e.refreshing && now - e.judged >= opts_.Refresh) {
    e.refreshing = true;
    return false;
  }
  ++e.tally;
  for (prometheus::Counter* c : e.what.Counters)
    if (c) c->Increment();
  return true;
}

std::vector<RefusalTally> refusalMemory::Sweep() {
  const auto now = opts_.Mono();
  std::vector<RefusalTally> out;
  std::lock_guard lk(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = it->second;
    if (e.tally > 0) {
      out.push_back({e.what, e.tally});
      e.tally = 0;
    }
    // An entry whose SYN is being judged again stays, whatever its age.
    if (now - e.seen >= opts_.Lapse && !e.refreshing) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

size_t refusalMemory::Size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

}  // namespace postwick::filter
