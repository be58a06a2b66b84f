#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace postwick::testing {

enum class Family { V4, V6 };

// "v4" or "v6", for test names.
std::string FamilyName(Family f);
inline void PrintTo(Family f, std::ostream* os) { *os << FamilyName(f); }

struct LabOptions {
  // Namespace names start with this prefix, then the process ID and a counter,
  // so labs of parallel test processes never meet.
  std::string prefix = "pwlab";
  int queueNum = 0;
  // Adds --queue-bypass to the NFQUEUE rules: packets pass while no program
  // listens on the queue. Off by default, so a test sees that the daemon
  // answers every packet.
  bool queueBypass = false;
  // When set, the node redirects forwarded TCP to port 25 (IPv4 and IPv6) to
  // this local port with TPROXY, for a daemon in proxy mode, instead of
  // queueing the packets.
  int tproxyPort = 0;
};

// Three network namespaces wired as a hosting node between a customer's
// machine and a mail server:
//
//   customer eth0 --- vc  node  vm --- eth0 mail
//   10.231.1.2/24     .1        .1     10.231.2.2/24
//   fd00:231:1::2/64  ::1       ::1    fd00:231:2::2/64
//
// The node forwards between the two links; its FORWARD chain (IPv4 and IPv6)
// sends TCP to and from port 25 into the netfilter queue (or, with tproxyPort, its
// mangle PREROUTING chain hands connections to port 25 to a local listener), and it holds the nftables
// table "inet postwick" with the sets the daemon writes. Everything lives in
// the namespaces, so deleting them removes it all; the destructor does that
// and the constructor first removes labs left behind by dead processes.
// Not for sharing across threads.
class Lab {
 public:
  // Builds the lab; throws std::runtime_error (after removing what was made)
  // when a step fails.
  explicit Lab(LabOptions opts = {});
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // Removes namespaces named prefix-<pid>-... whose process no longer runs,
  // ending whatever still runs inside them.
  static void CleanLeftovers(const std::string& prefix);

  const std::string& Customer() const { return customer_; }
  const std::string& Node() const { return node_; }
  const std::string& Mail() const { return mail_; }

  static std::string CustomerAddr(Family f);
  static std::string MailAddr(Family f);
  // The address in URL host form: IPv6 in square brackets.
  static std::string URLHost(const std::string& addr);

  // Runs a command inside a namespace to its end.
  RunResult RunIn(const std::string& ns, std::vector<std::string> argv,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Like RunIn, and fails the current test on a non-zero status.
  std::string MustRunIn(const std::string& ns, std::vector<std::string> argv) const;
  // Starts a long-running program inside a namespace.
  std::unique_ptr<Process> SpawnIn(const std::string& ns, std::vector<std::string> argv,
                                   std::map<std::string, std::string> env = {}) const;

  // A private redis-server on 127.0.0.1:6379 inside the node, no persistence.
  void StartRedis();
  void StopRedis();
  bool RedisRunning() const { return redis_ != nullptr; }
  // Sends sig to the lab's redis-server (SIGSTOP and SIGCONT hang and resume it).
  void SignalRedis(int sig);
  static constexpr const char* kRedisAddr = "127.0.0.1:6379";
  // One command through redis-cli in the node; the raw reply, trimmed.
  std::string Redis(const std::vector<std::string>& args) const;

  // Writes the configuration file and starts the daemon binary in the node
  // with "-config <file>".
  std::unique_ptr<Process> StartDaemon(const std::string& binary, const std::string& configYaml,
                                       std::map<std::string, std::string> env = {});

  const TempDir& Dir() const { return dir_; }

 private:
  void build();
  void destroy();
  void must(const std::vector<std::string>& argv) const;

  LabOptions opts_;
  std::string customer_, node_, mail_;
  std::vector<std::string> made_;
  TempDir dir_;
  std::unique_ptr<Process> redis_;
};

}  // namespace postwick::testing
