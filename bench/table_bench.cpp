// Memory of the filter's connection table: heap bytes per entry as SYN
// admission makes them (admitted and refused), and the heap held after far
// more SYNs than the cap. Prints one line per case; run by hand.
//
//   build/bench/table_bench [syns]     (default 1000000)

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/uuid.hpp"
#include "filter/table.hpp"

namespace {

using namespace postwick;
using namespace postwick::filter;

size_t heapInUse() { return mallinfo2().uordblks; }

connKey keyOf(uint32_t n) {
  connKey k;
  k.src[10] = k.src[11] = 0xff;  // ::ffff:10.x.y.z
  k.src[12] = 10;
  k.src[13] = static_cast<uint8_t>(n >> 24);
  k.src[14] = static_cast<uint8_t>(n >> 16);
  k.src[15] = 1;
  k.dst[10] = k.dst[11] = 0xff;
  k.dst[12] = 192;
  k.dst[15] = 7;
  k.srcPort = static_cast<uint16_t>(n);
  k.dstPort = 25;
  return k;
}

// An entry as admission makes it: addresses, a shared customer, a session.
std::shared_ptr<connState> entry(const std::shared_ptr<const policy::Customer>& customer, bool refused) {
  auto st = std::make_shared<connState>();
  st->srcIP = "10.0.0.1";
  st->dstAddr = "192.0.2.7:25";
  st->customerID = customer->ID;
  st->customer = customer;
  if (!refused) st->sessionID = NewUUID();
  st->blocked = st->refused = refused;
  st->synSeen = true;
  return st;
}

void run(const char* name, size_t cap, size_t syns, bool refused) {
  auto customer = std::make_shared<const policy::Customer>(policy::Customer{.ID = "customer-0001"});
  const size_t before = heapInUse();
  {
    connTable t({.Cap = cap});
    for (size_t i = 0; i < syns; ++i) t.Put(keyOf(static_cast<uint32_t>(i)), entry(customer, refused));
    const size_t held = heapInUse() - before;
    std::printf("%-34s cap %8zu  syns %8zu  entries %8zu  heap %8.1f MB  %6.0f bytes/entry\n", name, cap, syns,
                t.Size(), static_cast<double>(held) / 1e6, static_cast<double>(held) / static_cast<double>(t.Size()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const size_t syns = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  run("admitted, cap above the SYNs", syns, syns, false);
  run("refused, cap above the SYNs", syns, syns, true);
  run("admitted, default cap", 262144, syns, false);
  return 0;
}
