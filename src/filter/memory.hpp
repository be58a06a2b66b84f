#pragma once

// Addresses refused at SYN admission. A flood of SYNs from one of them is
// refused from memory, without a store request per SYN, for as long as the
// SYNs keep coming; its refusals are counted and written once a second.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <prometheus/counter.h>

#include "common/clock.hpp"

namespace postwick::filter {

// Why an address was refused at admission.
enum class refusalReason : uint8_t { Blocked, Cooldown, ConnLimit };

// How long a refusal is remembered, with the defaults.
struct MemoryOptions {
  // A remembered refusal lapses when no SYN came from the address for this long.
  std::chrono::milliseconds Lapse{1000};
  // While SYNs keep coming, one of them is judged by the store again this
  // often, so that a changed block flag, cooldown or window takes effect.
  std::chrono::milliseconds Refresh{5000};
  // Addresses remembered at most; beyond it new refusals are not remembered.
  size_t Cap = 65536;
  MonoClock Mono = SystemMonoClock();
};

// One remembered refusal as the caller records it.
struct Refusal {
  refusalReason Reason = refusalReason::Blocked;
  std::string CustomerID;
  std::string SrcIP;     // canonical text
  std::string TripKind;  // the connection limit's trip kind ("ip_conn")
  // Raised once for every SYN refused from memory (metrics).
  std::array<prometheus::Counter*, 2> Counters{};
};

// The SYNs refused from memory since the last sweep, for one address.
struct RefusalTally {
  Refusal What;
  int64_t Count = 0;
};

// Safe for any number of threads: one mutex held only around map operations.
class refusalMemory {
 public:
  using Address = std::array<uint8_t, 16>;

  explicit refusalMemory(MemoryOptions opts = {});

  // A SYN from addr was refused by the store's judgement.
  void Remember(const Address& addr, Refusal r);
  // A SYN from addr was judged and not refused: the address is judged again.
  void Forget(const Address& addr);
  // True when a SYN from addr is refused from memory now (its counters
  // raised, its tally counted). False when the store must judge it: nothing
  // is remembered, the refusal lapsed, or it is due to be judged again (then
  // the SYNs after this one are still refused until Remember or Forget).
  bool Refuse(const Address& addr);
  // The tallies since the last sweep, and lapsed addresses forgotten.
  std::vector<RefusalTally> Sweep();
  size_t Size() const;

 private:
  struct Entry {
    Refusal what;
    std::chrono::steady_clock::time_point judged;  // last judged by the store
    std::chrono::steady_clock::time_point seen;    // last SYN
    bool refreshing = false;                       // a SYN is being judged again
    int64_t tally = 0;
  };
  struct AddressHash {
    size_t operator()(const Address& a) const noexcept;
  };

  MemoryOptions opts_;
  mutable std::mutex mu_;
  std::unordered_map<Address, Entry, AddressHash> entries_;
};

}  // namespace postwick::filter
