// decide on packets that carry no command (pure ACKs and message data of
// tracked connections), against decoding alone (parsePacket + makeConnKey)
// in the same run, with packet and with stream inspection. The connections
// are admitted, and led through the SMTP dialogue into their message body,
// once through a private redis-server; the measured packets make no store
// request. Each measured packet gets its connection's next sequence number
// before it is judged, so that no packet is a retransmission.
//
//   decode/conns:N         parsePacket + makeConnKey over the packets of N connections
//   scan/conns:N           decoding plus the two command matchers on each payload,
//                          the part of packet inspection that grows with the payload
//   decide/conns:N         Filter::decide, inspection "packet"
//   decide_stream/conns:N  Filter::decide, inspection "stream" (the server's
//                          replies are fed too, so the body is known as such)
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

constexpr uint32_t kClientISN = 1000;
constexpr uint32_t kServerISN = 900000;

// Message text: 76-character lines, as encoded attachments come.
std::string bodyText(size_t n) {
  std::string out;
  while (out.size() < n) out += std::string(74, 'x') + "\r\n";
  out.resize(n);
  return out;
}

// One admitted connection per client port, in its message body; for each, a
// pure ACK and a 1400-byte data segment without commands, in alternation.
struct Fixture {
  struct Measured {
    Buf packet;
    size_t conn;
  };
  testing::RedisServer redis;
  std::unique_ptr<store::Client> client;
  NoSets sets;
  config::Config cfg;
  std::unique_ptr<policy::Engine> engine;
  prometheus::Registry registry;
  std::unique_ptr<api::Metrics> metrics;
  std::unique_ptr<Filter> filter;
  std::vector<Measured> packets;
  std::vector<uint32_t> next;  // each connection's next client sequence number
  int64_t bytes = 0;

  Fixture(int conns, const char* inspection) {
    redis.Start();
    auto c = store::Client::NewClient(redis.Addr(), "", 0, 2, Logger());
    if (!c) throw std::runtime_error(c.error().Message());
    client = std::move(*c);
    cfg.ReputationEnabled = false;
    cfg.DefaultLimits.IPConnLimit = cfg.DefaultLimits.ConnLimit = 1'000'000;
    cfg.DefaultLimits.Limit = cfg.DefaultLimits.IPLimit = cfg.DefaultLimits.DailyLimit = 1'000'000;
    cfg.DefaultLimits.IPRcptLimit = cfg.DefaultLimits.RcptLimit = 1'000'000;
    cfg.DefaultDistinctDestLimit = 0;
    cfg.Inspection = inspection;
    engine = policy::NewEngine(*client, sets, cfg, Logger());
    metrics = api::NewMetricsWithRegistry(registry);
    filter = NewFilter(*engine, *metrics, *client, cfg, Logger());

    const IPAddr src = *ParseIP("10.0.0.1"), dst = *ParseIP("192.0.2.7");
    const std::string body = bodyText(1400);
    for (int i = 0; i < conns; ++i) {
      const auto port = static_cast<uint16_t>(10000 + i);
      uint32_t cseq = kClientISN, sseq = kServerISN;
      auto client = [&](uint8_t flags, std::string_view bytes) {
        if (filter->decide(testpkt::Build(src, dst, port, 25, flags, bytes, cseq, sseq)))
          throw std::runtime_error("client packet refused");
        cseq += static_cast<uint32_t>(bytes.size()) + ((flags & tcpSYN) ? 1 : 0);
      };
      auto server = [&](uint8_t flags, std::string_view bytes) {
        Buf b = testpkt::Build(dst, src, 25, port, flags, bytes, sseq, cseq);
        bool rewritten = false;
        if (filter->decide(std::span<uint8_t>(b), rewritten)) throw std::runtime_error("server packet refused");
        sseq += static_cast<uint32_t>(bytes.size()) + ((flags & tcpSYN) ? 1 : 0);
      };
      client(tcpSYN, {});
      server(tcpSYN | tcpACK, {});
      server(tcpACK | tcpPSH, "220 mx.example ESMTP\r\n");
      client(tcpACK | tcpPSH, "EHLO customer.example\r\n");
      server(tcpACK | tcpPSH, "250-mx.example\r\n250 PIPELINING\r\n");
      client(tcpACK | tcpPSH, "MAIL FROM:<a@customer.example>\r\nRCPT TO:<b@example.net>\r\nDATA\r\n");
      server(tcpACK | tcpPSH, "250 ok\r\n250 ok\r\n354 go ahead\r\n");
      next.push_back(cseq);
      packets.push_back({testpkt::Build(src, dst, port, 25, tcpACK, {}, cseq, sseq), next.size() - 1});
      packets.push_back({testpkt::Build(src, dst, port, 25, tcpACK | tcpPSH, body, cseq, sseq), next.size() - 1});
    }
    for (const auto& p : packets) bytes += static_cast<int64_t>(p.packet.size());
  }

  // Sets the packet's sequence number to its connection's next one.
  void sequence(Measured& m) {
    const size_t at = 20 + 4;  // IPv4 header, then the TCP sequence number
    const uint32_t seq = next[m.conn];
    m.packet[at] = static_cast<uint8_t>(seq >> 24);
    m.packet[at + 1] = static_cast<uint8_t>(seq >> 16);
    m.packet[at + 2] = static_cast<uint8_t>(seq >> 8);
    m.packet[at + 3] = static_cast<uint8_t>(seq);
    next[m.conn] = seq + static_cast<uint32_t>(m.packet.size() - 40);
  }
};

void report(benchmark::State& state, const Fixture& f) {
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(f.packets.size());
  state.counters["pps"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.SetBytesProcessed(state.iterations() * f.bytes);
}

void BM_Decode(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)), "packet");
  for (auto _ : state) {
    for (auto& p : f.packets) {
      f.sequence(p);
      auto pkt = parsePacket(p.packet);
      auto key = makeConnKey(*pkt);
      benchmark::DoNotOptimize(key);
    }
  }
  report(state, f);
}

void BM_Scan(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)), "packet");
  for (auto _ : state) {
    for (auto& p : f.packets) {
      f.sequence(p);
      auto pkt = parsePacket(p.packet);
      auto key = makeConnKey(*pkt);
      benchmark::DoNotOptimize(key);
      benchmark::DoNotOptimize(containsMailFrom(pkt->tcpPayload));
      benchmark::DoNotOptimize(countRcptTo(pkt->tcpPayload));
    }
  }
  report(state, f);
}

void decideWith(benchmark::State& state, const char* inspection) {
  Fixture f(static_cast<int>(state.range(0)), inspection);
  for (auto _ : state) {
    for (auto& p : f.packets) {
      f.sequence(p);
      if (f.filter->decide(p.packet)) state.SkipWithError("a packet without commands was dropped");
    }
  }
  report(state, f);
}

void BM_Decide(benchmark::State& state) { decideWith(state, "packet"); }
void BM_DecideStream(benchmark::State& state) { decideWith(state, "stream"); }

BENCHMARK(BM_Decode)->Name("decode")->ArgName("conns")->Arg(16)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Scan)->Name("scan")->ArgName("conns")->Arg(16)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decide)->Name("decide")->ArgName("conns")->Arg(16)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecideStream)->Name("decide_stream")->ArgName("conns")->Arg(16)->Arg(4096)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace postwick::filter

BENCHMARK_MAIN();
