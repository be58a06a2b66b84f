// The SMTP dialogue tracker on client segments without commands, against the
// packet-mode matchers on the same payloads. Each segment is 1400 bytes of
// 78-byte message lines, ending inside a line; one connection's tracker is
// fed segment after segment.
//
//   scan           containsMailFrom + countRcptTo on each payload (packet mode)
//   body           the tracker inside a DATA body (text, a dot in each line)
//   body_base64    the same on base64 lines (no dots)
//   body_trial     the same, feeding a copy of the tracker that is then kept
//                  (a caller that judges each feed before committing it)
//   chunk          the tracker inside a BDAT chunk
//   session        one whole dialogue per iteration (EHLO, MAIL, 10 RCPT,
//                  DATA, 100 lines, QUIT with the server's replies), fed
//                  one line per feed
//
// Counters: pps (segments per second), bytes_per_second.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "filter/packet.hpp"
#include "smtp/tracker.hpp"

namespace postwick::smtp {
namespace {

// Message text: 78-byte lines of words with a sentence end in each; or
// base64: 76 characters and CR LF, without dots.
std::string segment(bool base64 = false) {
  std::string line(76, 'x');
  if (base64) {
    for (size_t i = 0; i < line.size(); ++i) line[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 7) % 64];
  } else {
    for (size_t i = 0; i < line.size(); i += 7) line[i] = ' ';
    line[40] = '.';
  }
  line += "\r\n";
  std::string s;
  while (s.size() + line.size() <= 1400) s += line;
  s.append(1400 - s.size(), 'y');  // ends inside a line, as segments do
  return s;
}

void report(benchmark::State& state, size_t bytes) {
  state.counters["pps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

Tracker inBody() {
  Tracker t;
  std::vector<Event> ev;
  t.FeedServer(std::string_view("220 mx\r\n"), ev);
  t.FeedClient(std::string_view("EHLO me\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n"), ev);
  t.FeedServer(std::string_view("250 mx\r\n250 ok\r\n250 ok\r\n354 go\r\n"), ev);
  if (t.phase() != Phase::Body) std::abort();
  return t;
}

void BM_Scan(benchmark::State& state) {
  const std::string seg = segment();
  const filter::Bytes payload(reinterpret_cast<const uint8_t*>(seg.data()), seg.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(filter::containsMailFrom(payload));
    benchmark::DoNotOptimize(filter::countRcptTo(payload));
  }
  report(state, seg.size());
}

void BM_Body(benchmark::State& state) {
  const std::string seg = segment();
  Tracker t = inBody();
  std::vector<Event> ev;
  for (auto _ : state) {
    ev.clear();
    t.FeedClient(seg, ev);
    benchmark::DoNotOptimize(ev.data());
  }
  if (t.phase() != Phase::Body) std::abort();
  report(state, seg.size());
}

void BM_BodyBase64(benchmark::State& state) {
  const std::string seg = segment(true);
  Tracker t = inBody();
  std::vector<Event> ev;
  for (auto _ : state) {
    ev.clear();
    t.FeedClient(seg, ev);
    benchmark::DoNotOptimize(ev.data());
  }
  if (t.phase() != Phase::Body) std::abort();
  report(state, seg.size());
}

void BM_BodyTrial(benchmark::State& state) {
  const std::string seg = segment();
  Tracker t = inBody();
  std::vector<Event> ev;
  for (auto _ : state) {
    ev.clear();
    Tracker trial = t;
    trial.FeedClient(seg, ev);
    t = std::move(trial);
    benchmark::DoNotOptimize(ev.data());
  }
  report(state, seg.size());
}

void BM_Chunk(benchmark::State& state) {
  const std::string seg = segment();
  Tracker t;
  std::vector<Event> ev;
  t.FeedServer(std::string_view("220 mx\r\n"), ev);
  t.FeedClient(std::string_view("EHLO me\r\n"), ev);
  t.FeedServer(std::string_view("250-mx\r\n250 CHUNKING\r\n"), ev);
  t.FeedClient(std::string_view("BDAT 1000000000000\r\n"), ev);
  if (t.phase() != Phase::Chunk) std::abort();
  for (auto _ : state) {
    ev.clear();
    t.FeedClient(seg, ev);
    benchmark::DoNotOptimize(ev.data());
  }
  report(state, seg.size());
}

void BM_Session(benchmark::State& state) {
  struct Feed {
    bool client;
    std::string bytes;
  };
  std::vector<Feed> feeds = {{false, "220 mx.example ESMTP\r\n"},
                             {true, "EHLO client.example\r\n"},
                             {false, "250-mx.example\r\n250-PIPELINING\r\n250-STARTTLS\r\n250 8BITMIME\r\n"},
                             {true, "MAIL FROM:<sender@client.example>\r\n"}};
  for (int i = 0; i < 10; ++i) feeds.push_back({true, "RCPT TO:<rcpt" + std::to_string(i) + "@dest.example>\r\n"});
  feeds.push_back({true, "DATA\r\n"});
  for (int i = 0; i < 11; ++i) feeds.push_back({false, "250 2.1.5 Ok\r\n"});
  feeds.push_back({false, "354 go ahead\r\n"});
  for (int i = 0; i < 100; ++i) feeds.push_back({true, std::string(76, 'x') + "\r\n"});
  feeds.push_back({true, ".\r\n"});
  feeds.push_back({false, "250 2.0.0 queued\r\n"});
  feeds.push_back({true, "QUIT\r\n"});
  feeds.push_back({false, "221 bye\r\n"});
  size_t bytes = 0;
  for (const auto& f : feeds) bytes += f.bytes.size();
  std::vector<Event> ev;
  for (auto _ : state) {
    Tracker t;
    for (const auto& f : feeds) {
      ev.clear();
      if (f.client) {
        t.FeedClient(f.bytes, ev);
      } else {
        t.FeedServer(f.bytes, ev);
      }
    }
    benchmark::DoNotOptimize(ev.data());
  }
  state.counters["sessions"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_Scan)->Name("scan");
BENCHMARK(BM_Body)->Name("body");
BENCHMARK(BM_BodyBase64)->Name("body_base64");
BENCHMARK(BM_BodyTrial)->Name("body_trial");
BENCHMARK(BM_Chunk)->Name("chunk");
BENCHMARK(BM_Session)->Name("session")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace postwick::smtp

BENCHMARK_MAIN();
