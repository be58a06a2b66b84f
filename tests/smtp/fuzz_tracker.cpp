// libFuzzer target for the SMTP dialogue tracker: the same dialogue fed whole,
// byte by byte and cut in uneven pieces must give the same events at the same
// stream positions, and a copy fed and discarded must leave its original as
// it was. Built and run by fuzz_tracker.sh; see there for running it longer.
//
// Input: a sequence of steps, each a header byte (high bit set: server bytes,
// else client bytes; low seven bits: length) followed by that many bytes.

#include <cstdlib>
#include <string>
#include <vector>

#include "smtp/script.hpp"

using namespace postwick::smtp;
using postwick::smtp::testing::Step;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<Step> decode(const uint8_t* data, size_t size) {
  std::vector<Step> steps;
  size_t i = 0;
  while (i < size) {
    const uint8_t h = data[i++];
    const size_t len = std::min<size_t>(h & 0x7f, size - i);
    steps.push_back({(h & 0x80) ? 'S' : 'C', std::string(reinterpret_cast<const char*>(data + i), len)});
    i += len;
  }
  return steps;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<Step> steps = decode(data, size);

  Tracker whole;
  const auto want = testing::run(whole, steps, true);

  Tracker bytes;
  check(testing::run(bytes, steps, true, testing::byteByByte) == want);

  Tracker pieces;
  const size_t seed = size > 0 ? data[0] % 5 + 2 : 2;
  auto uneven = [seed](size_t n) {
    std::vector<size_t> v;
    for (size_t k = 1; n > 0; k = k % seed + 1) {
      v.push_back(std::min(k, n));
      n -= v.back();
    }
    return v;
  };
  check(testing::run(pieces, steps, true, uneven) == want);

  // Each feed tried on a copy first; the original fed afterwards must agree
  // with the copy, and events must lie inside their feed.
  Tracker t;
  std::vector<Event> a, b;
  for (const auto& st : steps) {
    Tracker trial = t;
    a.clear();
    b.clear();
    if (st.dir == 'C') {
      trial.FeedClient(st.bytes, a);
      t.FeedClient(st.bytes, b);
    } else {
      trial.FeedServer(st.bytes, a);
      t.FeedServer(st.bytes, b);
    }
    check(a.size() == b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      check(testing::render(a[i], 0) == testing::render(b[i], 0));
      check(b[i].begin <= b[i].end && b[i].end >= 0 && b[i].end <= static_cast<ptrdiff_t>(st.bytes.size()));
      check(b[i].command.address.size() <= maxLine);
    }
    check(trial.phase() == t.phase() && trial.clientBytes() == t.clientBytes());
  }
  check(t.phase() == whole.phase());
  return 0;
}
