/*
 * Builds a lab of three network namespaces (customer, node and mail) and drives commands, a
 * redis-server and the daemon inside node. Customer and mail each reach node over a veth pair, and
 * node forwards between them. Port-25 traffic at node goes either to a local TPROXY listener or to
 * an NFQUEUE queue, and node also loads an nft table. Namespace names carry a prefix, the owning
 * process id and a counter, so namespaces left by test processes that have died can be found and
 * removed. The constructor cleans up, then builds, and tears down what it made if a step throws;
 * the destructor stops redis and removes the namespaces in reverse order.
 */
#include "support/netns.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace postwick::testing {

namespace {

// Gives each Lab in one process its own names.
std::atomic<int> labCounter{0};

// Loaded into node by build; the ratelimited sets time out entries after one hour by default, and
// the global_allow sets hold intervals.
constexpr const char* kFirewallTable = R"(table inet postwick {
  set blocked_customers { type ipv4_addr; }
  set blocked_customers_v6 { type ipv6_addr; }
  set ratelimited_customers { type ipv4_addr; flags timeout; timeout 1h; }
  set ratelimited_customers_v6 { type ipv6_addr; flags timeout; timeout 1h; }
  set killswitch { type inet_service; }
  set global_allow { type ipv4_addr; flags interval; }
  set global_allow_v6 { type ipv6_addr; flags interval; }
}
)";

// Used only for error messages; arguments are not quoted.
std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

std::vector<std::string> inNamespace(const std::string& ns, std::vector<std::string> argv) {
  std::vector<std::string> full{"ip", "netns", "exec", ns};
  full.insert(full.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
  return full;
}

// Keeps the first word of each line, because `ip netns list` can print more after the name.
std::vector<std::string> listNamespaces() {
  RunResult r = Run({"ip", "netns", "list"}, std::chrono::seconds(10));
  std::vector<std::string> names;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    auto sp = line.find(' ');
    names.push_back(line.substr(0, sp));
  }
  return names;
}

// Ends every process in the namespace and deletes it.
void removeNamespace(const std::string& ns) {
  // Every process reported in the namespace is killed, except pid 1 and this process, before the
  // namespace is deleted; failures of these commands are ignored.
  RunResult pids = Run({"ip", "netns", "pids", ns}, std::chrono::seconds(10));
  std::istringstream in(pids.output);
  pid_t pid;
  while (in >> pid) {
    if (pid > 1 && pid != getpid()) kill(pid, SIGKILL);
  }
  Run({"ip", "netns", "del", ns}, std::chrono::seconds(10));
}

}  // namespace

std::string FamilyName(Family f) { return f == Family::V4 ? "v4" : "v6"; }

// These are the addresses that build assigns to customer and mail.
std::string Lab::CustomerAddr(Family f) { return f == Family::V4 ? "10.231.1.2" : "fd00:231:1::2"; }
std::string Lab::MailAddr(Family f) { return f == Family::V4 ? "10.231.2.2" : "fd00:231:2::2"; }
// IPv6 literals need brackets in a URL: "fd00:231:1::2" becomes "[fd00:231:1::2]".
std::string Lab::URLHost(const std::string& addr) {
  return addr.find(':') == std::string::npos ? addr : "[" + addr + "]";
}

void Lab::CleanLeftovers(const std::string& prefix) {
  const std::string head = prefix + "-";
  for (const auto& ns : listNamespaces()) {
    // Names look like prefix-pid-counter-suffix; for "p-4321-0-c", stol reads "4321-0-c" up to the
    // first '-' and yields 4321.
    if (ns.rfind(head, 0) != 0) continue;
    pid_t owner = 0;
    try {
      owner = static_cast<pid_t>(std::stol(ns.substr(head.size())));
    } catch (const std::exception&) {
      continue;
    }
    if (owner <= 0 || owner == getpid()) continue;
    // Success or any error other than ESRCH (such as EPERM) means the process exists, so only
    // namespaces of vanished owners are removed.
    if (kill(owner, 0) == 0 || errno != ESRCH) continue;  // its owner still runs
    removeNamespace(ns);
  }
}

Lab::Lab(LabOptions opts) : opts_(std::move(opts)) {
  CleanLeftovers(opts_.prefix);
  const std::string base =
      opts_.prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(labCounter.fetch_add(1));
  customer_ = base + "-c";
  node_ = base + "-n";
  mail_ = base + "-m";
  // If build throws partway, made_ lists exactly the namespaces created so far, and destroy
  // removes only those.
  try {
    build();
  } catch (...) {
    destroy();
    throw;
  }
}

Lab::~Lab() { destroy(); }

void Lab::must(const std::vector<std::string>& argv) const {
  RunResult r = Run(argv, std::chrono::seconds(30));
  if (r.status != 0) throw std::runtime_error("lab: " + joined(argv) + ": " + r.output);
}

void Lab::build() {
  for (const auto& ns : {customer_, node_, mail_}) {
    must({"ip", "netns", "add", ns});
    // Recorded right after creation, so a failure in a later step still cleans this namespace up.
    made_.push_back(ns);
    // No duplicate address detection: addresses are usable at once.
    must(inNamespace(ns, {"sysctl", "-q", "-w", "net.ipv6.conf.all.accept_dad=0",
                          "net.ipv6.conf.default.accept_dad=0", "net.ipv6.conf.all.accept_ra=0",
                          "net.ipv6.conf.default.accept_ra=0"}));
    must({"ip", "-n", ns, "link", "set", "lo", "up"});
  }
  // Customer's eth0 is paired with node's vc, and mail's eth0 with node's vm.
  must({"ip", "-n", customer_, "link", "add", "eth0", "type", "veth", "peer", "name", "vc", "netns", node_});
  must({"ip", "-n", mail_, "link", "add", "eth0", "type", "veth", "peer", "name", "vm", "netns", node_});

  struct Addr {
    const std::string& ns;
    const char* dev;
    const char* v4;
    const char* v6;
  };
  // Node takes .1 (::1) on both subnets and the ends take .2 (::2), matching the default routes
  // below.
  const Addr addrs[] = {
      {customer_, "eth0", "10.231.1.2/24", "fd00:231:1::2/64"},
      {node_, "vc", "10.231.1.1/24", "fd00:231:1::1/64"},
      {node_, "vm", "10.231.2.1/24", "fd00:231:2::1/64"},
      {mail_, "eth0", "10.231.2.2/24", "fd00:231:2::2/64"},
  };
  for (const auto& a : addrs) {
    must({"ip", "-n", a.ns, "addr", "add", a.v4, "dev", a.dev});
    must({"ip", "-n", a.ns, "-6", "addr", "add", a.v6, "dev", a.dev, "nodad"});
    must({"ip", "-n", a.ns, "link", "set", a.dev, "up"});
  }
  must({"ip", "-n", customer_, "route", "add", "default", "via", "10.231.1.1"});
  must({"ip", "-n", customer_, "-6", "route", "add", "default", "via", "fd00:231:1::1"});
  must({"ip", "-n", mail_, "route", "add", "default", "via", "10.231.2.1"});
  must({"ip", "-n", mail_, "-6", "route", "add", "default", "via", "fd00:231:2::1"});

  // Without forwarding, node would not pass packets between customer and mail.
  must(inNamespace(node_, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1"}));
  if (opts_.tproxyPort > 0) {
    // Connections to port 25 are taken by the local transparent listener;
    // the mark routes their packets to the node itself.
    for (const char* tool : {"iptables", "ip6tables"})
      must(inNamespace(node_, {tool, "-t", "mangle", "-A", "PREROUTING", "-p", "tcp", "--dport", "25", "-j", "TPROXY",
                               "--on-port", std::to_string(opts_.tproxyPort), "--tproxy-mark", "1/1"}));
    // Packets marked 1 use table 100, whose local route over all addresses delivers them to node
    // itself, where the TPROXY listener accepts them.
    must({"ip", "-n", node_, "rule", "add", "fwmark", "1", "lookup", "100"});
    must({"ip", "-n", node_, "route", "add", "local", "0.0.0.0/0", "dev", "lo", "table", "100"});
    must({"ip", "-n", node_, "-6", "rule", "add", "fwmark", "1", "lookup", "100"});
    must({"ip", "-n", node_, "-6", "route", "add", "local", "::/0", "dev", "lo", "table", "100"});
  } else {
    // Both directions: the client's packets to port 25 and the server's replies.
    for (const char* tool : {"iptables", "ip6tables"}) {
      for (const char* port : {"--dport", "--sport"}) {
        // With --queue-bypass, packets pass when no program is bound to the queue instead of being
        // dropped.
        std::vector<std::string> rule{tool,      "-A",          "FORWARD", "-p", "tcp", port, "25", "-j",
                                      "NFQUEUE", "--queue-num", std::to_string(opts_.queueNum)};
        if (opts_.queueBypass) rule.push_back("--queue-bypass");
        must(inNamespace(node_, rule));
      }
    }
  }
  // Runs last, once links and rules exist; the table file is written into the lab's directory and
  // passed by path.
  must(inNamespace(node_, {"nft", "-f", dir_.Write("postwick.nft", kFirewallTable)}));
}

// Redis runs inside node, so it is stopped before the namespaces go.
void Lab::destroy() {
  StopRedis();
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) removeNamespace(*it);
  made_.clear();
}

RunResult Lab::RunIn(const std::string& ns, std::vector<std::string> argv,
                     std::chrono::milliseconds timeout) const {
  return Run(inNamespace(ns, std::move(argv)), timeout);
}

// A failure is recorded with EXPECT rather than thrown, so the test goes on and the output is
// still returned.
std::string Lab::MustRunIn(const std::string& ns, std::vector<std::string> argv) const {
  std::string cmd = joined(argv);
  RunResult r = RunIn(ns, std::move(argv));
  EXPECT_EQ(r.status, 0) << "in " << ns << ": " << cmd << "\n" << r.output;
  return r.output;
}

std::unique_ptr<Process> Lab::SpawnIn(const std::string& ns, std::vector<std::string> argv,
                                      std::map<std::string, std::string> env) const {
  // "ip netns exec" replaces itself with the program, so the Process is the program.
  return std::make_unique<Process>(inNamespace(ns, std::move(argv)), std::move(env));
}

// Polls up to 200 times: a PING, then a 25 ms wait for the process to exit, which ends the loop
// early with an error that carries its output.
void Lab::StartRedis() {
  StopRedis();
  redis_ = SpawnIn(node_, {"redis-server", "--port", "6379", "--bind", "127.0.0.1", "--save", "", "--appendonly",
                           "no", "--dir", dir_.Path().string(), "--daemonize", "no", "--loglevel", "warning"});
  for (int i = 0; i < 200; ++i) {
    if (Redis({"PING"}) == "PONG") return;
    if (redis_->Wait(std::chrono::milliseconds(25))) break;
  }
  std::string out = redis_->Stdout() + redis_->Stderr();
  redis_.reset();
  throw std::runtime_error("lab: redis-server did not start in " + node_ + ": " + out);
}

void Lab::SignalRedis(int sig) {
  if (redis_) redis_->Signal(sig);
}

// Kills outright and waits up to 5 s for the process to be reaped.
void Lab::StopRedis() {
  if (!redis_) return;
  redis_->Signal(SIGKILL);
  redis_->Wait(std::chrono::seconds(5));
  redis_.reset();
}

// Trailing newlines and carriage returns are trimmed, so a reply compares directly with "PONG";
// the exit status is not checked.
std::string Lab::Redis(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"redis-cli", "-h", "127.0.0.1", "-p", "6379"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out = RunIn(node_, argv, std::chrono::seconds(10)).output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::unique_ptr<Process> Lab::StartDaemon(const std::string& binary, const std::string& configYaml,
                                          std::map<std::string, std::string> env) {
  // Shared by every Lab in the process, so each config file name is unique.
  static std::atomic<int> n{0};
  std::string path = dir_.Write("postwick-" + std::to_string(n.fetch_add(1)) + ".yaml", configYaml);
  return SpawnIn(node_, {binary, "-config", path}, std::move(env));
}

}  // namespace postwick::testing
