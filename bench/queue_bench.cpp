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
// storm/<program>/round:N
//   A storm of new connections (connect, close) from BENCH_CONCURRENCY
//   threads while one established session sends NOOP every 2 ms: the round
//   trip of its packets, which carry no command, while every SYN of the storm
//   waits on the store. Counters: probe_p50_us, probe_p99_us, probe_max_us,
//   storm_conn_per_s.
//
// blackhole/<program>/round:N
//   redis-server hung (SIGSTOP) while 10 new sessions a second start for
//   BENCH_BLACKHOLE_SECONDS (20): their connect times and the kernel queue's
//   drops (/proc/net/netfilter/nfnetlink_queue). Counters: connect_p50_ms,
//   connect_p99_ms, connect_max_ms, failed_sessions, queue_drops.
//
// flood/<program>/round:N
//   hping3 --flood sends SYNs for BENCH_FLOOD_SECONDS (10) from the blocked
//   IPv4 address of the customer host while its IPv6 address (not blocked)
//   connects every 100 ms. Counters: flood_syns (sent), reached_share (SYNs
//   that reached the mail server / sent), legit_p50_ms, legit_max_ms,
//   legit_failed.
//
// <program> is also baseline when BASELINE_BINARY names another postwick
// binary (an older build), interleaved with the others.
//
// Settings from the environment: BENCH_MODES (sessions,round_trips; also
// storm, blackhole, flood), BENCH_ROUNDS (3), BENCH_SECONDS (5),
// BENCH_CONCURRENCY (16), BENCH_SYNS (500), BENCH_MAIL_FROMS (500),
// BENCH_STORE_DELAY_MS (0: postwick talks to redis-server directly; N: through
// delay_proxy.py adding N ms each way), POSTWICK_BINARY, BASELINE_BINARY and
// MINIMAL_NFQUEUE (paths; default the build's), DELAY_PROXY (the forwarder).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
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
  std::string baseline = envText("BASELINE_BINARY", "");
  int storeDelayMs = envInt("BENCH_STORE_DELAY_MS", 0);
  std::string delayProxy = envText("DELAY_PROXY", POSTWICK_SOURCE_DIR "/../shared/tools/delay_proxy.py");
  std::string modes = envText("BENCH_MODES", "sessions,round_trips");
  int blackholeSeconds = envInt("BENCH_BLACKHOLE_SECONDS", 20);
  int floodSeconds = envInt("BENCH_FLOOD_SECONDS", 10);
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

// A connection to the mail server's port 25 (IPv4, or IPv6 with v6); -1 when
// it cannot be made within timeoutSecs.
int connectMail(int timeoutSecs = 5, bool v6 = false) {
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{timeoutSecs, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(25);
    inet_pton(AF_INET6, Lab::MailAddr(Family::V6).c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(25);
    inet_pton(AF_INET, Lab::MailAddr(Family::V4).c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Packets the kernel dropped or passed unjudged at queue 0 of the node
// (queue_dropped + user_dropped).
uint64_t queueDrops() {
  auto r = bench->lab->RunIn(bench->lab->Node(), {"cat", "/proc/net/netfilter/nfnetlink_queue"});
  std::istringstream in(r.output);
  uint64_t num = 0, portid = 0, total = 0, mode = 0, range = 0, dropped = 0, userDropped = 0;
  if (in >> num >> portid >> total >> mode >> range >> dropped >> userDropped) return dropped + userDropped;
  return 0;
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

// The program under test and, with a store delay, the forwarder in front of
// redis-server.
struct Running {
  std::unique_ptr<Process> delay;
  std::unique_ptr<Process> program;
};

Running startProgram(const std::string& program) {
  Running run;
  if (program == "minimal") {
    run.program = bench->lab->SpawnIn(bench->lab->Node(), {bench->minimal, "0"});
    if (!run.program->WaitForOutput("ready", std::chrono::seconds(10)))
      throw std::runtime_error("minimal_nfqueue: " + run.program->Stderr());
    return run;
  }
  seedCustomer();
  std::string addr = "127.0.0.1:6379";
  if (bench->storeDelayMs > 0) {
    run.delay = bench->lab->SpawnIn(bench->lab->Node(), {"/usr/bin/python3", bench->delayProxy, "127.0.0.1:6380",
                                                         "127.0.0.1:6379", std::to_string(bench->storeDelayMs)});
    for (int i = 0; i < 200; ++i) {
      auto r = bench->lab->RunIn(bench->lab->Node(), {"redis-cli", "-p", "6380", "PING"});
      if (r.output.find("PONG") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    addr = "127.0.0.1:6380";
  }
  const std::string& binary = program == "baseline" ? bench->baseline : bench->postwick;
  Process* p = (run.program = bench->lab->StartDaemon(
                    binary, "mode: filter\napi_listen: \"127.0.0.1:9090\"\nnfqueue_num: 0\nlog_level: warn\n"
                            "heartbeat_secs: 3600\ndefault_distinct_dest_limit: 1000000\n"
                            "redis:\n  addr: \"" + addr + "\"\n"))
                   .get();
  // At warn level the daemon writes nothing when it is up; its HTTP port tells.
  for (int i = 0; i < 200; ++i) {
    auto r = bench->lab->RunIn(bench->lab->Node(), {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                                    "http://127.0.0.1:9090/health"});
    if (r.output != "000" && !r.output.empty()) return run;
    if (p->Wait(std::chrono::milliseconds(50))) break;
  }
  throw std::runtime_error("postwick did not start: " + p->Stdout() + p->Stderr());
}

void stopProgram(Running& run) {
  run.program->Signal(SIGTERM);
  if (!run.program->Wait(std::chrono::seconds(20))) run.program->Signal(SIGKILL);
  run.program.reset();
  if (run.delay) {
    run.delay->Signal(SIGTERM);
    run.delay->Wait(std::chrono::seconds(5));
    run.delay.reset();
  }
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

void storm(benchmark::State& state, const std::string& program) {
  auto proc = startProgram(program);
  for (auto _ : state) {
    std::vector<double> rtts;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> conns{0};
    std::vector<std::thread> storm;
    for (int w = 0; w < bench->concurrency; ++w)
      storm.emplace_back([&] {
        enterCustomer();
        while (!stop) {
          const int fd = connectMail();
          if (fd >= 0) {
            close(fd);
            conns++;
          }
        }
      });
    const auto start = Clock::now();
    std::thread probe([&] {
      enterCustomer();
      const int fd = connectMail(30);
      if (fd < 0 || !readReply(fd)) return;
      const auto deadline = Clock::now() + std::chrono::seconds(bench->seconds);
      while (Clock::now() < deadline) {
        const auto t0 = Clock::now();
        if (!sendText(fd, "NOOP\r\n") || !readReply(fd)) break;
        rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      sendText(fd, "QUIT\r\n");
      close(fd);
    });
    probe.join();
    stop = true;
    for (auto& t : storm) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(secs);
    state.counters["probe_p50_us"] = percentile(rtts, 0.5);
    state.counters["probe_p99_us"] = percentile(rtts, 0.99);
    state.counters["probe_max_us"] = percentile(rtts, 1.0);
    state.counters["probes"] = static_cast<double>(rtts.size());
    state.counters["storm_conn_per_s"] = static_cast<double>(conns) / secs;
  }
  stopProgram(proc);
}

void blackhole(benchmark::State& state, const std::string& program) {
  auto proc = startProgram(program);
  for (auto _ : state) {
    const uint64_t drops = queueDrops();
    bench->lab->SignalRedis(SIGSTOP);
    const int sessions = bench->blackholeSeconds * 10;
    std::vector<double> connectMs(static_cast<size_t>(sessions), -1);
    std::vector<std::thread> clients;
    const auto start = Clock::now();
    for (int i = 0; i < sessions; ++i) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * i));
      clients.emplace_back([&, i] {
        enterCustomer();
        const auto t0 = Clock::now();
        const int fd = connectMail(60);
        if (fd < 0) return;
        connectMs[static_cast<size_t>(i)] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        close(fd);
      });
    }
    for (auto& t : clients) t.join();
    bench->lab->SignalRedis(SIGCONT);
    std::vector<double> ok;
    for (double ms : connectMs)
      if (ms >= 0) ok.push_back(ms);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    state.counters["connect_p50_ms"] = percentile(ok, 0.5);
    state.counters["connect_p99_ms"] = percentile(ok, 0.99);
    state.counters["connect_max_ms"] = percentile(ok, 1.0);
    state.counters["failed_sessions"] = static_cast<double>(connectMs.size() - ok.size());
    state.counters["queue_drops"] = static_cast<double>(queueDrops() - drops);
  }
  stopProgram(proc);
}

void flood(benchmark::State& state, const std::string& program) {
  auto proc = startProgram(program);
  const std::string blocked = Lab::CustomerAddr(Family::V4);
  bench->lab->Redis({"SET", "postwick:ip:" + blocked + ":blocked", "true"});
  // SYNs sent by the customer host and SYNs that reached the mail server.
  auto counter = [](const std::string& ns, const std::string& chain) {
    auto r = bench->lab->RunIn(ns, {"iptables", "-L", chain, "-v", "-x", "-n"});
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);)
      if (line.find("pwflood") != std::string::npos) return std::stoull(line.substr(line.find_first_not_of(' ')));
    return 0ULL;
  };
  for (const auto& [ns, chain] : {std::pair{bench->lab->Customer(), "OUTPUT"}, std::pair{bench->lab->Mail(), "INPUT"}})
    bench->lab->MustRunIn(ns, {"iptables", "-I", chain, "-p", "tcp", "--dport", "25", "--syn", "-s", blocked, "-m",
                               "comment", "--comment", "pwflood"});
  for (auto _ : state) {
    const uint64_t sent0 = counter(bench->lab->Customer(), "OUTPUT");
    const uint64_t got0 = counter(bench->lab->Mail(), "INPUT");
    auto hping = bench->lab->SpawnIn(bench->lab->Customer(), {"timeout", "-s", "INT", std::to_string(bench->floodSeconds),
                                                              "hping3", "-S", "-p", "25", "--flood", "-q",
                                                              Lab::MailAddr(Family::V4)});
    std::vector<double> legit;
    int failed = 0;
    std::thread client([&] {
      enterCustomer();
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const auto deadline = Clock::now() + std::chrono::seconds(bench->floodSeconds - 2);
      while (Clock::now() < deadline) {
        const auto t0 = Clock::now();
        const int fd = connectMail(30, true);
        if (fd < 0) {
          ++failed;
        } else {
          legit.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    client.join();
    hping->Wait(std::chrono::seconds(bench->floodSeconds + 10));
    const uint64_t sent = counter(bench->lab->Customer(), "OUTPUT") - sent0;
    const uint64_t got = counter(bench->lab->Mail(), "INPUT") - got0;
    state.SetIterationTime(bench->floodSeconds);
    state.counters["flood_syns"] = static_cast<double>(sent);
    state.counters["reached_share"] = sent ? static_cast<double>(got) / static_cast<double>(sent) : 0;
    state.counters["legit_p50_ms"] = percentile(legit, 0.5);
    state.counters["legit_max_ms"] = percentile(legit, 1.0);
    state.counters["legit_failed"] = failed;
  }
  for (const auto& [ns, chain] : {std::pair{bench->lab->Customer(), "OUTPUT"}, std::pair{bench->lab->Mail(), "INPUT"}})
    bench->lab->RunIn(ns, {"iptables", "-D", chain, "-p", "tcp", "--dport", "25", "--syn", "-s", blocked, "-m",
                           "comment", "--comment", "pwflood"});
  bench->lab->Redis({"DEL", "postwick:ip:" + blocked + ":blocked"});
  stopProgram(proc);
}

void roundTrips(benchmark::State& state, const std::string& program) {
  auto proc = startProgram(program);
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
  std::vector<std::string> daemons{"postwick"};
  if (!b.baseline.empty()) daemons.push_back("baseline");
  std::vector<std::string> all{"minimal"};
  all.insert(all.end(), daemons.begin(), daemons.end());
  using Fn = void (*)(benchmark::State&, const std::string&);
  const std::vector<std::tuple<std::string, Fn, const std::vector<std::string>*>> kinds{
      {"sessions", sessions, &all},     {"round_trips", roundTrips, &all}, {"storm", storm, &all},
      {"blackhole", blackhole, &daemons}, {"flood", flood, &all},
  };
  for (int r = 1; r <= rounds; ++r) {
    for (const auto& [kind, fn, programs] : kinds) {
      if (("," + b.modes + ",").find("," + kind + ",") == std::string::npos) continue;
      for (const std::string& program : *programs) {
        benchmark::RegisterBenchmark((kind + "/" + program + "/round:" + std::to_string(r)).c_str(),
                                     [fn = fn, program](benchmark::State& s) { fn(s, program); })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  b.sink.reset();
  b.lab.reset();
  return 0;
}
