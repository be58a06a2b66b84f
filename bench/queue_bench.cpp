// Queue benchmarks in a namespace lab (run as root, by hand; see queue_bench.sh).
//
// sessions/<program>/round:N
//   Many short TCP sessions (connect, 220, QUIT, 221, close) from the customer
//   host to the SMTP sink, every client packet through the node's NFQUEUE.
//   <program> is postwick (filter mode, every SYN admitted against the node's
//   redis-server) or minimal (bench/minimal_nfqueue, accepts everything). The
//   two are interleaved round by round. Counters: pps (packets through the
//   queue rule per second), sessions_per_s, pkts_per_session.
//
// redis_round_trips/postwick/round:N
//   Admitted SYNs on connections that stay open, then allowed MAIL FROM
//   packets on one of them. Round trips are the daemon's request writes to
//   Redis (TCP segments with PSH towards port 6379 in the node, counted by an
//   iptables rule); commands come from INFO commandstats. Counters: syn_per_s,
//   rtt_per_syn, cmds_per_syn, rtt_per_mail_from, cmds_per_mail_from.
//
// Settings from the environment: BENCH_ROUNDS (3), BENCH_SECONDS (5),
// BENCH_CONCURRENCY (16), BENCH_SYNS (500), BENCH_MAIL_FROMS (500),
// POSTWICK_BINARY and MINIMAL_NFQUEUE (paths; default the build's).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.hpp"
#include "support/smtp_sink.hpp"

namespace {

using postwick::testing::Family;
using postwick::testing::Lab;
using postwick::testing::Process;
using Clock = std::chrono::steady_clock;

int envInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : def;
}

std::string envText(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v && *v ? v : def;
}

struct Bench {
  std::unique_ptr<Lab> lab;
  std::unique_ptr<postwick::testing::SmtpSink> sink;
  std::string postwick = envText("POSTWICK_BINARY", POSTWICK_BINARY);
  std::string minimal = envText("MINIMAL_NFQUEUE", MINIMAL_NFQUEUE);
  int seconds = envInt("BENCH_SECONDS", 5);
  int concurrency = envInt("BENCH_CONCURRENCY", 16);
  int syns = envInt("BENCH_SYNS", 500);
  int mailFroms = envInt("BENCH_MAIL_FROMS", 500);
};
Bench* bench = nullptr;

// First column (packet count) of the iptables rule in the node's chain whose
// listing line contains marker.
uint64_t ruleCounter(const std::string& chain, const std::string& marker) {
  auto r = bench->lab->RunIn(bench->lab->Node(), {"iptables", "-L", chain, "-v", "-x", "-n"});
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(marker) == std::string::npos) continue;
    std::istringstream f(line);
    uint64_t pkts = 0;
    f >> pkts;
    return pkts;
  }
  throw std::runtime_error("no rule with " + marker + " in " + chain + ":\n" + r.output);
}

uint64_t queuedPackets() { return ruleCounter("FORWARD", "NFQUEUE"); }
uint64_t redisWrites() { return ruleCounter("OUTPUT", "dpt:6379"); }

// Sum of calls over INFO commandstats, leaving out the INFO calls themselves.
uint64_t redisCommands() {
  std::istringstream in(bench->lab->Redis({"INFO", "commandstats"}));
  std::string line;
  uint64_t total = 0;
  while (std::getline(in, line)) {
    if (line.rfind("cmdstat_", 0) != 0 || line.rfind("cmdstat_info:", 0) == 0) continue;
    auto p = line.find("calls=");
    if (p != std::string::npos) total += std::stoull(line.substr(p + 6));
  }
  return total;
}

// Moves the calling thread into the customer's network namespace.
void enterCustomer() {
  std::string path = "/run/netns/" + bench->lab->Customer();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("setns " + path);
  close(fd);
}

int connectMail() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(25);
  inet_pton(AF_INET, Lab::MailAddr(Family::V4).c_str(), &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads one reply (through its final line "NNN "); false on error or time-out.
bool readReply(int fd) {
  std::string got;
  char buf[512];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
    // The final line of a reply has a space after the code.
    size_t start = 0;
    for (size_t nl; (nl = got.find("\r\n", start)) != std::string::npos; start = nl + 2)
      if (nl - start >= 4 && got[start + 3] == ' ') return true;
  }
}

bool sendText(int fd, const std::string& s) { return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }

bool shortSession() {
  int fd = connectMail();
  if (fd < 0) return false;
  bool ok = readReply(fd) && sendText(fd, "QUIT\r\n") && readReply(fd);
  close(fd);
  return ok;
}

void seedCustomer() {
  bench->lab->Redis({"FLUSHALL"});
  bench->lab->Redis({"SET", "postwick:ip:" + Lab::CustomerAddr(Family::V4), "bench-customer"});
  std::vector<std::string> hset{"HSET", "postwick:customer:bench-customer:config"};
  for (const char* f : {"limit", "ip_limit", "daily_limit", "ip_conn_limit", "conn_limit", "ip_rcpt_limit", "rcpt_limit"}) {
    hset.push_back(f);
    hset.push_back("1000000000");
  }
  bench->lab->Redis(hset);
}

std::unique_ptr<Process> startProgram(const std::string& program) {
  std::unique_ptr<Process> p;
  if (program == "minimal") {
    p = bench->lab->SpawnIn(bench->lab->Node(), {bench->minimal, "0"});
    if (!p->WaitForOutput("ready", std::chrono::seconds(10))) throw std::runtime_error("minimal_nfqueue: " + p->Stderr());
    return p;
  }
  seedCustomer();
  p = bench->lab->StartDaemon(bench->postwick,
                              "mode: filter\napi_listen: \"127.0.0.1:9090\"\nnfqueue_num: 0\nlog_level: warn\n"
                              "heartbeat_secs: 3600\ndefault_distinct_dest_limit: 1000000\n"
                              "redis:\n  addr: \"127.0.0.1:6379\"\n");
  // At warn level the daemon writes nothing when it is up; its HTTP port tells.
  for (int i = 0; i < 200; ++i) {
    auto r = bench->lab->RunIn(bench->lab->Node(), {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                                    "http://127.0.0.1:9090/health"});
    if (r.output != "000" && !r.output.empty()) return p;
    if (p->Wait(std::chrono::milliseconds(50))) break;
  }
  throw std::runtime_error("postwick did not start: " + p->Stdout() + p->Stderr());
}

void stopProgram(std::unique_ptr<Process>& p) {
  p->Signal(SIGTERM);
  if (!p->Wait(std::chrono::seconds(20))) p->Signal(SIGKILL);
  p.reset();
}

void sessions(benchmark::State& state, const std::string& program) {
  auto proc = startProgram(program);
  uint64_t okCount = 0, failed = 0, pkts = 0;
  double secs = 0;
  for (auto _ : state) {
    std::atomic<uint64_t> ok{0}, bad{0};
    const uint64_t before = queuedPackets();
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(bench->seconds);
    std::vector<std::thread> workers;
    for (int w = 0; w < bench->concurrency; ++w)
      workers.emplace_back([&] {
        enterCustomer();
        while (Clock::now() < deadline) (shortSession() ? ok : bad)++;
      });
    for (auto& t : workers) t.join();
    secs = std::chrono::duration<double>(Clock::now() - start).count();
    pkts = queuedPackets() - before;
    okCount = ok;
    failed = bad;
    state.SetIterationTime(secs);
  }
  stopProgram(proc);
  state.counters["pps"] = static_cast<double>(pkts) / secs;
  state.counters["sessions_per_s"] = static_cast<double>(okCount) / secs;
  state.counters["pkts_per_session"] = okCount ? static_cast<double>(pkts) / static_cast<double>(okCount) : 0;
  state.counters["failed_sessions"] = static_cast<double>(failed);
}

void roundTrips(benchmark::State& state) {
  auto proc = startProgram("postwick");
  for (auto _ : state) {
    std::vector<int> fds;
    double synSecs = 0;
    uint64_t synWrites = 0, synCmds = 0, mailWrites = 0, mailCmds = 0;
    int mails = 0;
    std::string err;
    std::thread client([&] {
      enterCustomer();
      uint64_t c0 = redisCommands(), w0 = redisWrites();
      auto t0 = Clock::now();
      for (int i = 0; i < bench->syns; ++i) {
        int fd = connectMail();
        if (fd < 0) {
          err = "connect failed";
          return;
        }
        fds.push_back(fd);
      }
      synSecs = std::chrono::duration<double>(Clock::now() - t0).count();
      synWrites = redisWrites() - w0;
      synCmds = redisCommands() - c0;

      int fd = fds.front();
      if (!readReply(fd) || !sendText(fd, "EHLO bench.lab\r\n") || !readReply(fd)) {
        err = "EHLO failed";
        return;
      }
      c0 = redisCommands();
      w0 = redisWrites();
      for (; mails < bench->mailFroms; ++mails) {
        if (!sendText(fd, "MAIL FROM:<bench@customer.lab>\r\n") || !readReply(fd) || !sendText(fd, "RSET\r\n") ||
            !readReply(fd)) {
          err = "MAIL FROM failed";
          break;
        }
      }
      mailWrites = redisWrites() - w0;
      mailCmds = redisCommands() - c0;
    });
    client.join();
    for (int fd : fds) close(fd);
    if (!err.empty() || mails == 0) {
      state.SkipWithError(err.c_str());
      break;
    }
    state.SetIterationTime(synSecs);
    const double n = bench->syns;
    state.counters["syn_per_s"] = n / synSecs;
    state.counters["rtt_per_syn"] = static_cast<double>(synWrites) / n;
    state.counters["cmds_per_syn"] = static_cast<double>(synCmds) / n;
    state.counters["rtt_per_mail_from"] = static_cast<double>(mailWrites) / mails;
    state.counters["cmds_per_mail_from"] = static_cast<double>(mailCmds) / mails;
  }
  stopProgram(proc);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (geteuid() != 0) {
    std::fprintf(stderr, "queue_bench: run as root (network namespaces and netfilter queues)\n");
    return 1;
  }
  Bench b;
  bench = &b;
  try {
    b.lab = std::make_unique<Lab>(postwick::testing::LabOptions{.prefix = "pwbench"});
    b.lab->StartRedis();
    // Tens of thousands of short sessions: the client may reuse ports still in
    // TIME_WAIT, or it runs out of them after a few rounds and slows down.
    b.lab->MustRunIn(b.lab->Customer(), {"sysctl", "-q", "-w", "net.ipv4.tcp_tw_reuse=1",
                                         "net.ipv4.ip_local_port_range=1024 65000"});
    // Counts the requests the node sends to its redis-server.
    b.lab->MustRunIn(b.lab->Node(), {"iptables", "-I", "OUTPUT", "-o", "lo", "-p", "tcp", "--dport", "6379",
                                     "--tcp-flags", "PSH", "PSH"});
    b.sink = postwick::testing::SmtpSink::Listen("::", 25, b.lab->Mail());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "queue_bench: %s\n", e.what());
    return 1;
  }

  const int rounds = envInt("BENCH_ROUNDS", 3);
  for (int r = 1; r <= rounds; ++r) {
    for (const char* program : {"minimal", "postwick"}) {
      benchmark::RegisterBenchmark(("sessions/" + std::string(program) + "/round:" + std::to_string(r)).c_str(),
                                   [program](benchmark::State& s) { sessions(s, program); })
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark(("redis_round_trips/postwick/round:" + std::to_string(r)).c_str(), roundTrips)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  b.sink.reset();
  b.lab.reset();
  return 0;
}
