// decide on packets that carry no command (pure ACKs and message data of
// tracked connections), against decoding alone (parsePacket + makeConnKey)
// in the same run. The connections are admitted once through a private
// redis-server; the measured packets make no store request.
//
//   decode/conns:N   parsePacket + makeConnKey over the packets of N connections
//   scan/conns:N     decoding plus the two command matchers on each payload,
//                    the part of decide that grows with the payload
//   decide/conns:N   Filter::decide over the same packets
//
// Counters: pps (packets per second), bytes_per_second (IP bytes).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <prometheus/registry.h>

#include "filter/filter.hpp"
#include "filter/packet_builder.hpp"
#include "support/redis_server.hpp"

namespace postwick::filter {
namespace {

using testpkt::Buf;

class NoSets final : public firewall::SetManager {
 public:
  Status AddToSet(std::string_view, std::string_view) override { return {}; }
  Status RemoveFromSet(std::string_view, std::string_view) override { return {}; }
};

// One admitted connection per client port; for each, a pure ACK and a
// 1400-byte data segment without commands, in alternation.
struct Fixture {
  testing::RedisServer redis;
  std::unique_ptr<store::Client> client;
  NoSets sets;
  config::Config cfg;
  std::unique_ptr<policy::Engine> engine;
  prometheus::Registry registry;
  std::unique_ptr<api::Metrics> metrics;
  std::unique_ptr<Filter> filter;
  std::vector<Buf> packets;
  int64_t bytes = 0;

  explicit Fixture(int conns) {
    redis.Start();
    auto c = store::Client::NewClient(redis.Addr(), "", 0, 2, Logger());
    if (!c) throw std::runtime_error(c.error().Message());
    client = std::move(*c);
    cfg.ReputationEnabled = false;
    cfg.DefaultIPConnLimit = 1'000'000;
    cfg.DefaultConnLimit = 1'000'000;
    cfg.DefaultDistinctDestLimit = 0;
    engine = policy::NewEngine(*client, sets, cfg, Logger());
    metrics = api::NewMetricsWithRegistry(registry);
    filter = NewFilter(*engine, *metrics, *client, cfg, Logger());

    const IPAddr src = *ParseIP("10.0.0.1"), dst = *ParseIP("192.0.2.7");
    const std::string body(1400, 'x');
    for (int i = 0; i < conns; ++i) {
      const auto port = static_cast<uint16_t>(10000 + i);
      if (filter->decide(testpkt::Build(src, dst, port, 25, tcpSYN))) throw std::runtime_error("SYN refused");
      packets.push_back(testpkt::Build(src, dst, port, 25, tcpACK));
      packets.push_back(testpkt::Build(src, dst, port, 25, tcpACK | tcpPSH, body));
    }
    for (const auto& p : packets) bytes += static_cast<int64_t>(p.size());
  }
};

void report(benchmark::State& state, const Fixture& f) {
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(f.packets.size());
  state.counters["pps"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.SetBytesProcessed(state.iterations() * f.bytes);
}

void BM_Decode(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const auto& p : f.packets) {
      auto pkt = parsePacket(p);
      auto key = makeConnKey(*pkt);
      benchmark::DoNotOptimize(key);
    }
  }
  report(state, f);
}

void BM_Scan(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const auto& p : f.packets) {
      auto pkt = parsePacket(p);
      auto key = makeConnKey(*pkt);
      benchmark::DoNotOptimize(key);
      benchmark::DoNotOptimize(containsMailFrom(pkt->tcpPayload));
      benchmark::DoNotOptimize(countRcptTo(pkt->tcpPayload));
    }
  }
  report(state, f);
}

void BM_Decide(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const auto& p : f.packets) benchmark::DoNotOptimize(f.filter->decide(p));
  }
  report(state, f);
}

BENCHMARK(BM_Decode)->Name("decode")->ArgName("conns")->Arg(16)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Scan)->Name("scan")->ArgName("conns")->Arg(16)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decide)->Name("decide")->ArgName("conns")->Arg(16)->Arg(4096)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace postwick::filter

BENCHMARK_MAIN();
