// Proxy benchmark in a namespace lab (run as root, by hand):
//
//   build/bench/proxy_bench
//
// The node hands the customer's connections to port 25 to postwick (proxy
// mode) and those to port 587 to haproxy in TCP mode (transparent bind, the
// original destination as its server), both with TPROXY; the mail server
// runs an SMTP sink on both ports. Rounds alternate between the two:
//
//   sessions  full SMTP sessions per second (connect, greeting, EHLO, MAIL,
//             RCPT, DATA with 100 lines, QUIT) from BENCH_CONCURRENCY
//             client threads for BENCH_SECONDS;
//   bulk      MB/s of one message of BENCH_BULK_MB megabytes of 80-byte lines.
//
// Last, BENCH_IDLE idle sessions (greeting read, then silence) are held
// through each program and its resident memory is read from /proc.
// Settings: BENCH_ROUNDS (3), BENCH_SECONDS (5), BENCH_CONCURRENCY (16),
// BENCH_BULK_MB (50), BENCH_IDLE (5000), POSTWICK_BINARY.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.hpp"
#include "support/smtp_sink.hpp"

namespace {

using postwick::testing::Lab;
using postwick::testing::Process;
using Clock = std::chrono::steady_clock;

int envInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : def;
}

void enterNamespace(const std::string& ns) {
  int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("enter " + ns);
  ::close(fd);
}

int dial(const char* ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads up to the last line of one reply; its code, or 0 when the connection failed.
int reply(int fd, std::string& buf) {
  for (;;) {
    size_t start = 0;
    for (size_t lf; (lf = buf.find('\n', start)) != std::string::npos; start = lf + 1) {
      if (lf - start >= 4 && buf[start + 3] == ' ') {
        int code = std::atoi(buf.substr(start, 3).c_str());
        buf.erase(0, lf + 1);
        return code;
      }
    }
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return 0;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

std::string body(size_t lines) {
  std::string line(78, 'x');
  line += "\r\n";
  std::string out;
  out.reserve(lines * line.size());
  for (size_t i = 0; i < lines; ++i) out += line;
  return out;
}

// One full session; false when any step failed.
bool session(const char* ip, int port, const std::string& data) {
  int fd = dial(ip, port);
  if (fd < 0) return false;
  std::string buf;
  bool ok = reply(fd, buf) == 220 && sendAll(fd, "EHLO bench.lab\r\n") && reply(fd, buf) == 250 &&
            sendAll(fd, "MAIL FROM:<bench@customer.lab>\r\n") && reply(fd, buf) == 250 &&
            sendAll(fd, "RCPT TO:<rcpt@mail.lab>\r\n") && reply(fd, buf) == 250 && sendAll(fd, "DATA\r\n") &&
            reply(fd, buf) == 354 && sendAll(fd, data + ".\r\n") && reply(fd, buf) == 250 &&
            sendAll(fd, "QUIT\r\n") && reply(fd, buf) == 221;
  ::close(fd);
  return ok;
}

struct Lab2 {
  std::unique_ptr<Lab> lab;
  std::unique_ptr<postwick::testing::SmtpSink> sink25, sink587;
  std::unique_ptr<Process> postwick, haproxy;
};

double sessionsPerSecond(const Lab2& l, int port, int seconds, int concurrency) {
  const std::string data = body(100);
  std::atomic<long> done{0}, failed{0};
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < concurrency; ++i) {
    threads.emplace_back([&] {
      enterNamespace(l.lab->Customer());
      while (Clock::now() < until) {
        if (session("10.231.2.2", port, data))
          ++done;
        else
          ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failed) std::fprintf(stderr, "  (%ld failed sessions on port %d)\n", failed.load(), port);
  return static_cast<double>(done) / seconds;
}

double bulkMBps(const Lab2& l, int port, int megabytes) {
  const std::string chunk = body(1000);  // 80 000 bytes
  const size_t chunks = static_cast<size_t>(megabytes) * 1000000 / chunk.size();
  double mbps = 0;
  std::thread([&] {
    enterNamespace(l.lab->Customer());
    int fd = dial("10.231.2.2", port);
    std::string buf;
    if (fd < 0 || reply(fd, buf) != 220) return;
    sendAll(fd, "EHLO bench.lab\r\nMAIL FROM:<bulk@customer.lab>\r\nRCPT TO:<rcpt@mail.lab>\r\nDATA\r\n");
    for (int i = 0; i < 4; ++i) reply(fd, buf);
    auto start = Clock::now();
    for (size_t i = 0; i < chunks; ++i) sendAll(fd, chunk);
    sendAll(fd, ".\r\n");
    reply(fd, buf);  // the sink answers once it has read the whole message
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    mbps = static_cast<double>(chunks * chunk.size()) / 1e6 / secs;
    sendAll(fd, "QUIT\r\n");
    reply(fd, buf);
    ::close(fd);
  }).join();
  return mbps;
}

long rssKB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Holds n idle sessions through port and returns the program's RSS in kB.
long idleRSS(const Lab2& l, int port, int n, pid_t pid) {
  std::vector<int> fds;
  std::thread([&] {
    enterNamespace(l.lab->Customer());
    for (int i = 0; i < n; ++i) {
      int fd = dial("10.231.2.2", port);
      if (fd < 0) break;
      fds.push_back(fd);
    }
    for (int fd : fds) {
      std::string buf;
      reply(fd, buf);
    }
  }).join();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long rss = rssKB(pid);
  std::fprintf(stderr, "  %zu idle sessions held on port %d\n", fds.size(), port);
  for (int fd : fds) ::close(fd);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return rss;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const int rounds = envInt("BENCH_ROUNDS", 3);
  const int seconds = envInt("BENCH_SECONDS", 5);
  const int concurrency = envInt("BENCH_CONCURRENCY", 16);
  const int bulk = envInt("BENCH_BULK_MB", 50);
  const int idle = envInt("BENCH_IDLE", 5000);
  const char* bin = std::getenv("POSTWICK_BINARY");
  const std::string postwickBin = bin && *bin ? bin : POSTWICK_BINARY;

  // Clients, the sinks and both proxies hold many descriptors.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  Lab2 l;
  l.lab = std::make_unique<Lab>(postwick::testing::LabOptions{.prefix = "pwpxb", .tproxyPort = 2525});
  l.lab->MustRunIn(l.lab->Node(), {"iptables", "-t", "mangle", "-A", "PREROUTING", "-p", "tcp", "--dport", "587",
                                   "-j", "TPROXY", "--on-port", "2526", "--tproxy-mark", "1/1"});
  l.lab->StartRedis();
  l.lab->Redis({"SET", "postwick:ip:10.231.1.2", "bench"});
  l.lab->Redis({"HSET", "postwick:customer:bench:config", "limit", "1000000000", "ip_limit", "1000000000",
                "daily_limit", "1000000000", "ip_conn_limit", "1000000000", "conn_limit", "1000000000",
                "ip_rcpt_limit", "1000000000", "rcpt_limit", "1000000000"});
  l.sink25 = postwick::testing::SmtpSink::Listen("0.0.0.0", 25, l.lab->Mail());
  l.sink587 = postwick::testing::SmtpSink::Listen("0.0.0.0", 587, l.lab->Mail());

  l.postwick = l.lab->StartDaemon(postwickBin, "mode: proxy\n"
                                               "listen: \":2525\"\n"
                                               "api_listen: \"127.0.0.1:9090\"\n"
                                               "log_level: warn\n"
                                               "max_connections: 20000\n"
                                               "redis:\n  addr: \"127.0.0.1:6379\"\n");
  const std::string haCfg = l.lab->Dir().Write("haproxy.cfg",
                                               "global\n  maxconn 8000\n"
                                               "defaults\n  mode tcp\n  maxconn 8000\n  timeout connect 30s\n"
                                               "  timeout client 300s\n  timeout server 300s\n"
                                               "frontend smtp\n  bind :2526 transparent\n  default_backend orig\n"
                                               "backend orig\n  server orig 0.0.0.0:0\n");
  l.haproxy = l.lab->SpawnIn(l.lab->Node(), {"haproxy", "-db", "-f", haCfg});
  std::this_thread::sleep_for(std::chrono::seconds(2));
  if (l.haproxy->Wait(std::chrono::milliseconds(10))) {
    std::fprintf(stderr, "haproxy ended: %s\n", l.haproxy->Stderr().c_str());
    return 1;
  }

  std::vector<double> pwS, haS, pwB, haB;
  for (int r = 1; r <= rounds; ++r) {
    pwS.push_back(sessionsPerSecond(l, 25, seconds, concurrency));
    haS.push_back(sessionsPerSecond(l, 587, seconds, concurrency));
    pwB.push_back(bulkMBps(l, 25, bulk));
    haB.push_back(bulkMBps(l, 587, bulk));
    std::printf("round %d: sessions/s postwick %.0f haproxy %.0f | bulk MB/s postwick %.1f haproxy %.1f\n", r,
                pwS.back(), haS.back(), pwB.back(), haB.back());
    std::fflush(stdout);
  }
  if (rounds > 0)
    std::printf("median:  sessions/s postwick %.0f haproxy %.0f (%.2fx) | bulk MB/s postwick %.1f haproxy %.1f (%.2fx)\n",
              median(pwS), median(haS), median(pwS) / median(haS), median(pwB), median(haB),
              median(pwB) / median(haB));
  std::fflush(stdout);

  const long base = rssKB(l.postwick->Pid());
  const long pwRSS = idleRSS(l, 25, idle, l.postwick->Pid());
  const long haRSS = idleRSS(l, 587, idle, l.haproxy->Pid());
  std::printf("idle:    %d sessions: postwick RSS %.1f MB (%.1f MB before) haproxy RSS %.1f MB\n", idle,
              pwRSS / 1024.0, base / 1024.0, haRSS / 1024.0);

  l.postwick->Signal(SIGTERM);
  l.postwick->Wait(std::chrono::seconds(10));
  l.haproxy->Signal(SIGTERM);
  l.haproxy->Wait(std::chrono::seconds(10));
  return 0;
}
