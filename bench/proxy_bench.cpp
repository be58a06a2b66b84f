// Proxy benchmark in a namespace lab (run as root, by hand):
//
//   build/bench/proxy_bench
//
// The node hands the customer's connections to port 25 to postwick (proxy
// mode) and those to port 587 to haproxy in TCP mode (transparent bind, the
// original destination as its server), both with TPROXY; the mail server
// runs a minimal SMTP sink on both ports. Rounds alternate between the two:
//
//   sessions  full SMTP sessions per second (connect, greeting, EHLO, MAIL,
//             RCPT, DATA with 100 lines, QUIT) from BENCH_CONCURRENCY
//             client threads for BENCH_SECONDS;
//   bulk      MB/s of one message of BENCH_BULK_MB megabytes of 80-byte lines.
//
// Each sessions phase also reports the CPU time it took per session: of the
// proxy under test, of Redis (for postwick) and of this process (clients and
// sinks), so that a rate can be read against the machine's CPU budget.
//
// Last, BENCH_IDLE idle sessions (greeting read, then silence) are held
// through each program and its resident memory is read from /proc.
// Settings: BENCH_ROUNDS (3), BENCH_SECONDS (5), BENCH_CONCURRENCY (16),
// BENCH_BULK_MB (50), BENCH_IDLE (5000), POSTWICK_BINARY.
//
// BASELINE_BINARY names a second postwick binary (an earlier build, say): it
// takes the connections to port 26 and is measured in the same rounds, so
// that two builds are compared under the same load on the machine.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.hpp"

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

// The mail server of the benchmark: answers each command at once (the
// replies to pipelined commands in one write) and throws message data away
// unread, so that it never limits the rates of the proxies in front of it and
// takes messages of any size. One thread per connection.
class FastSink {
 public:
  FastSink(const std::string& ns, int port) {
    std::thread([&] {
      enterNamespace(ns);
      listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }).join();
    const int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 4096) != 0)
      throw std::runtime_error("sink listen on port " + std::to_string(port));
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
          return;
        }
        std::thread(serve, fd).detach();
      }
    });
  }
  ~FastSink() {
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listenFd_);
  }

 private:
  static void serve(int fd) {
    constexpr size_t kSize = 256 * 1024;
    std::unique_ptr<char[]> buf(new char[kSize]);
    size_t have = 0;
    bool data = false, quit = false;
    std::string out = "220 sink.lab ESMTP ready\r\n";
    while (!quit && sendAll(fd, out)) {
      out.clear();
      ssize_t n = ::recv(fd, buf.get() + have, kSize - have, 0);
      if (n <= 0) break;
      have += static_cast<size_t>(n);
      size_t pos = 0;
      while (pos < have && !quit) {
        if (data) {
          // The message ends at a line of one dot; pos is at the LF before
          // the data's first line, or at bytes kept from the last read.
          const void* end = ::memmem(buf.get() + pos, have - pos, "\n.\r\n", 4);
          if (!end) {
            const size_t keep = std::min<size_t>(3, have - pos);
            std::memmove(buf.get(), buf.get() + have - keep, keep);
            pos = have = keep;
            break;
          }
          pos = static_cast<size_t>(static_cast<const char*>(end) - buf.get()) + 4;
          data = false;
          out += "250 queued\r\n";
          continue;
        }
        const void* lf = std::memchr(buf.get() + pos, '\n', have - pos);
        if (!lf) {
          if (pos == 0 && have == kSize) pos = have;  // an endless line: dropped
          break;
        }
        const size_t at = static_cast<size_t>(static_cast<const char*>(lf) - buf.get());
        std::string verb(buf.get() + pos, std::min<size_t>(4, at - pos));
        for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        pos = at + 1;
        if (verb == "EHLO" || verb == "HELO") {
          out += "250-sink.lab\r\n250 8BITMIME\r\n";
        } else if (verb == "DATA") {
          out += "354 end data with <CR><LF>.<CR><LF>\r\n";
          data = true;
          pos = at;
        } else if (verb == "QUIT") {
          out += "221 bye\r\n";
          quit = true;
        } else {
          out += "250 ok\r\n";
        }
      }
      if (!data || pos < have) {
        std::memmove(buf.get(), buf.get() + pos, have - pos);
        have -= pos;
      }
    }
    if (quit) sendAll(fd, out);
    ::close(fd);
  }

  int listenFd_ = -1;
  std::thread acceptor_;
};

struct Lab2 {
  std::unique_ptr<Lab> lab;
  std::unique_ptr<FastSink> sink25, sink26, sink587;
  std::unique_ptr<Process> postwick, baseline, haproxy;
};

// Reads the programs' output pipes while the rounds run: a program whose
// pipe fills up blocks in its next write of a log line.
class Drain {
 public:
  explicit Drain(std::vector<Process*> procs)
      : thread_([this, procs = std::move(procs)] {
          while (!stop_.load()) {
            for (Process* p : procs) {
              (void)p->Stdout();
              (void)p->Stderr();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }) {}
  ~Drain() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// CPU seconds a process has used, from /proc.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold spaces.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i)
    if (i == 14 || i == 15) ticks += std::atof(f.c_str());  // utime, stime
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds Redis has used, from its own account.
double redisCPUSeconds(const Lab2& l) {
  std::istringstream info(l.lab->Redis({"INFO", "cpu"}));
  double total = 0;
  for (std::string line; std::getline(info, line);)
    if (line.rfind("used_cpu_sys:", 0) == 0 || line.rfind("used_cpu_user:", 0) == 0)
      total += std::atof(line.c_str() + line.find(':') + 1);
  return total;
}

double selfCPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU milliseconds per session of one sessions phase.
struct SessionCPU {
  double proxy = 0, redis = 0, clients = 0;
};

double sessionsPerSecond(const Lab2& l, int port, int seconds, int concurrency, pid_t proxy, SessionCPU& cpu) {
  const double proxy0 = cpuSeconds(proxy), redis0 = redisCPUSeconds(l), self0 = selfCPUSeconds();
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
  const double n = static_cast<double>(std::max<long>(done.load(), 1));
  cpu.proxy = (cpuSeconds(proxy) - proxy0) * 1000 / n;
  cpu.redis = (redisCPUSeconds(l) - redis0) * 1000 / n;
  cpu.clients = (selfCPUSeconds() - self0) * 1000 / n;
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
  const char* base = std::getenv("BASELINE_BINARY");
  const std::string baselineBin = base && *base ? base : "";

  // Clients, the sinks and both proxies hold many descriptors.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  Lab2 l;
  l.lab = std::make_unique<Lab>(postwick::testing::LabOptions{.prefix = "pwpxb", .tproxyPort = 2525});
  l.lab->MustRunIn(l.lab->Node(), {"iptables", "-t", "mangle", "-A", "PREROUTING", "-p", "tcp", "--dport", "587",
                                   "-j", "TPROXY", "--on-port", "2526", "--tproxy-mark", "1/1"});
  // Ten thousands of sessions a round leave their ports in TIME_WAIT on the
  // customer host: give it more of them.
  l.lab->MustRunIn(l.lab->Customer(), {"sysctl", "-qw", "net.ipv4.ip_local_port_range=10000 65000"});
  l.lab->StartRedis();
  l.lab->Redis({"SET", "postwick:ip:10.231.1.2", "bench"});
  l.lab->Redis({"HSET", "postwick:customer:bench:config", "limit", "1000000000", "ip_limit", "1000000000",
                "daily_limit", "1000000000", "ip_conn_limit", "1000000000", "conn_limit", "1000000000",
                "ip_rcpt_limit", "1000000000", "rcpt_limit", "1000000000"});
  l.sink25 = std::make_unique<FastSink>(l.lab->Mail(), 25);
  l.sink587 = std::make_unique<FastSink>(l.lab->Mail(), 587);

  auto daemonConfig = [](int listen, int api) {
    return "mode: proxy\n"
           "listen: \":" + std::to_string(listen) + "\"\n"
           "api_listen: \"127.0.0.1:" + std::to_string(api) + "\"\n"
           "log_level: warn\n"
           "max_connections: 20000\n"
           "redis:\n  addr: \"127.0.0.1:6379\"\n";
  };
  l.postwick = l.lab->StartDaemon(postwickBin, daemonConfig(2525, 9090));
  if (!baselineBin.empty()) {
    l.lab->MustRunIn(l.lab->Node(), {"iptables", "-t", "mangle", "-A", "PREROUTING", "-p", "tcp", "--dport", "26",
                                     "-j", "TPROXY", "--on-port", "2527", "--tproxy-mark", "1/1"});
    l.sink26 = std::make_unique<FastSink>(l.lab->Mail(), 26);
    l.baseline = l.lab->StartDaemon(baselineBin, daemonConfig(2527, 9091));
  }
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

  std::vector<Process*> programs{l.postwick.get(), l.haproxy.get()};
  if (l.baseline) programs.push_back(l.baseline.get());
  auto drain = std::make_unique<Drain>(programs);

  const bool withBase = l.baseline != nullptr;
  std::vector<double> pwS, haS, blS, pwB, haB, blB;
  std::vector<double> pwCPU, pwRedisCPU, haCPU, pwClientCPU, haClientCPU;
  for (int r = 1; r <= rounds; ++r) {
    SessionCPU pwC, blC, haC;
    pwS.push_back(sessionsPerSecond(l, 25, seconds, concurrency, l.postwick->Pid(), pwC));
    if (withBase) blS.push_back(sessionsPerSecond(l, 26, seconds, concurrency, l.baseline->Pid(), blC));
    haS.push_back(sessionsPerSecond(l, 587, seconds, concurrency, l.haproxy->Pid(), haC));
    pwCPU.push_back(pwC.proxy);
    pwRedisCPU.push_back(pwC.redis);
    pwClientCPU.push_back(pwC.clients);
    haCPU.push_back(haC.proxy);
    haClientCPU.push_back(haC.clients);
    pwB.push_back(bulkMBps(l, 25, bulk));
    if (withBase) blB.push_back(bulkMBps(l, 26, bulk));
    haB.push_back(bulkMBps(l, 587, bulk));
    std::printf("round %d: sessions/s postwick %.0f haproxy %.0f (%.2fx) | bulk MB/s postwick %.1f haproxy %.1f (%.2fx)\n",
                r, pwS.back(), haS.back(), pwS.back() / haS.back(), pwB.back(), haB.back(), pwB.back() / haB.back());
    std::printf("         CPU ms/session: postwick %.3f + redis %.3f, clients and sinks %.3f | haproxy %.3f, "
                "clients and sinks %.3f\n",
                pwC.proxy, pwC.redis, pwC.clients, haC.proxy, haC.clients);
    if (withBase)
      std::printf("         baseline: sessions/s %.0f (%.2fx haproxy) | bulk MB/s %.1f (%.2fx haproxy) | "
                  "CPU ms/session %.3f + redis %.3f\n",
                  blS.back(), blS.back() / haS.back(), blB.back(), blB.back() / haB.back(), blC.proxy, blC.redis);
    std::fflush(stdout);
  }
  if (rounds > 0) {
    std::printf("median:  sessions/s postwick %.0f haproxy %.0f (%.2fx) | bulk MB/s postwick %.1f haproxy %.1f (%.2fx)\n",
                median(pwS), median(haS), median(pwS) / median(haS), median(pwB), median(haB),
                median(pwB) / median(haB));
    std::printf("         CPU ms/session: postwick %.3f + redis %.3f, clients and sinks %.3f | haproxy %.3f, "
                "clients and sinks %.3f\n",
                median(pwCPU), median(pwRedisCPU), median(pwClientCPU), median(haCPU), median(haClientCPU));
    if (withBase)
      std::printf("         baseline: sessions/s %.0f (%.2fx) | bulk MB/s %.1f (%.2fx)\n", median(blS),
                  median(blS) / median(haS), median(blB), median(blB) / median(haB));
  }
  std::fflush(stdout);

  const long before = rssKB(l.postwick->Pid());
  const long pwRSS = idleRSS(l, 25, idle, l.postwick->Pid());
  const long haRSS = idleRSS(l, 587, idle, l.haproxy->Pid());
  std::printf("idle:    %d sessions: postwick RSS %.1f MB (%.1f MB before) haproxy RSS %.1f MB\n", idle,
              pwRSS / 1024.0, before / 1024.0, haRSS / 1024.0);
  if (withBase) {
    const long blRSS = idleRSS(l, 26, idle, l.baseline->Pid());
    std::printf("         baseline RSS %.1f MB\n", blRSS / 1024.0);
  }
  drain.reset();
  // What the daemons logged (warn and above) during the runs, in short.
  for (auto [name, proc] : {std::pair<const char*, Process*>{"postwick", l.postwick.get()},
                             std::pair<const char*, Process*>{"baseline", l.baseline.get()}}) {
    if (!proc) continue;
    const std::string out = proc->Stdout() + proc->Stderr();
    const auto lines = std::count(out.begin(), out.end(), '\n');
    std::printf("log:     %s wrote %ld lines%s%s", name, static_cast<long>(lines), lines ? ", first: " : "\n",
                lines ? out.substr(0, out.find('\n') + 1).c_str() : "");
  }
  std::fflush(stdout);

  l.postwick->Signal(SIGTERM);
  l.postwick->Wait(std::chrono::seconds(10));
  if (l.baseline) {
    l.baseline->Signal(SIGTERM);
    l.baseline->Wait(std::chrono::seconds(10));
  }
  l.haproxy->Signal(SIGTERM);
  l.haproxy->Wait(std::chrono::seconds(10));
  return 0;
}
