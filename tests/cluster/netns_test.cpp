// The blocked-address and kill-switch/allowlist syncs against real nftables
// sets, in a network namespace of the test's own.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cluster/blocksync.hpp"
#include "cluster/globalsync.hpp"
#include "cluster_fixture.hpp"
#include "support/process.hpp"

namespace postwick::clustertest {
namespace {

// Prefix of every namespace made here; cleanLeftovers deletes only names that start with it and a
// dash.
constexpr const char* kPrefix = "pwcluster";

// A network namespace named pwcluster-<pid>-<n>, deleted on destruction.
// Namespaces left by test processes that no longer run are deleted first.
class Netns {
 public:
  // Stale namespaces are removed first, then one is named after this process id and a per-process
  // counter, so instances in one process or in parallel processes get distinct names. A failed add
  // is recorded rather than thrown, so the fixture can report the ip output through Error().
  Netns() {
    cleanLeftovers();
    // Static and atomic, so it is shared by every instance in the process and yields a new number
    // each time.
    static std::atomic<int> counter{0};
    name_ = std::string(kPrefix) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    auto r = testing::Run({"ip", "netns", "add", name_});
    made_ = r.status == 0;
    if (!made_) error_ = r.output;
  }
  // Only a namespace this instance created is deleted.
  ~Netns() {
    if (made_) testing::Run({"ip", "netns", "delete", name_});
  }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  bool Made() const { return made_; }
  const std::string& Error() const { return error_; }
  const std::string& Name() const { return name_; }
  // ip netns names each namespace by a file in this directory; NamespacedSetManager opens this
  // path for setns.
  std::string Path() const { return "/var/run/netns/" + name_; }

  // Runs the command inside the namespace by prefixing ip netns exec NAME; argv is taken by value
  // so it can be edited.
  testing::RunResult Exec(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
    return testing::Run(argv);
  }

 private:
  // Deletes pwcluster-PID-N namespaces whose PID is not a live process. If the directory is
  // missing, ec is set and the loop simply does not run, instead of throwing.
  static void cleanLeftovers() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/var/run/netns", ec)) {
      std::string n = e.path().filename().string();
      std::string head = std::string(kPrefix) + "-";
      if (!n.starts_with(head)) continue;
      std::string rest = n.substr(head.size());
      // atoi reads the pid up to the next dash; text that is not a number gives 0, and such a name
      // is deleted as stale.
      pid_t pid = static_cast<pid_t>(std::atoi(rest.substr(0, rest.find('-')).c_str()));
      // Signal 0 only probes. Success, or EPERM for a process this user may not signal, means the
      // owner still runs and its namespace is kept.
      if (pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM)) continue;
      testing::Run({"ip", "netns", "delete", n});
    }
  }

  std::string name_;
  bool made_ = false;
  std::string error_;
};

// Runs each set change of the real manager on a thread that has entered the
// namespace, so the nft it starts works on that namespace's ruleset while the
// store connections stay in the test's own namespace.
class NamespacedSetManager final : public firewall::SetManager {
 public:
  // Keeps a reference to the wrapped manager, which must outlive this object.
  NamespacedSetManager(std::string nsPath, firewall::SetManager& inner) : nsPath_(std::move(nsPath)), inner_(inner) {}

  Status AddToSet(std::string_view set, std::string_view element) override {
    return inside([&] { return inner_.AddToSet(set, element); });
  }
  Status RemoveFromSet(std::string_view set, std::string_view element) override {
    return inside([&] { return inner_.RemoveFromSet(set, element); });
  }

 private:
  // setns moves only the calling thread into the namespace, so fn runs on a new thread that enters
  // it and is then joined. The test's own threads stay in their namespace. If open or setns fails,
  // fn is not run, the result stays the Fail status, and the test is marked failed after the join.
  Status inside(const std::function<Status()>& fn) {
    Status result = Fail("namespace not entered");
    std::string err;
    std::thread t([&] {
      int fd = ::open(nsPath_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        err = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return;
      }
      ::close(fd);
      result = fn();
    });
    t.join();
    if (!err.empty()) ADD_FAILURE() << "enter namespace: " << err;
    return result;
  }

  std::string nsPath_;
  firewall::SetManager& inner_;
};

class NetnsSyncTest : public ClusterTest {
 protected:
  // Checks that nft works inside the namespace before any test runs. A kernel without nf_tables
  // skips the test; any other error fails it.
  void SetUp() override {
    ClusterTest::SetUp();
    // The real nft, not the recording one.
    ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    ASSERT_TRUE(ns_.Made()) << ns_.Error();
    auto r = ns_.Exec({"nft", "list", "tables"});
    // Only the nf_tables-missing message is a skip; any other non-zero status fails at the next
    // assertion.
    if (r.status != 0 && r.output.find("Operation not supported") != std::string::npos)
      GTEST_SKIP() << "kernel lacks nf_tables: " << r.output;
    ASSERT_EQ(r.status, 0) << r.output;
  }

  // The operator's table with the five sets the syncers write.
  void CreateTable() {
    std::string rules = dir_.Write("rules.nft",
                                   "table inet postwick {\n"
                                   "  set blocked_customers { type ipv4_addr; }\n"
                                   "  set blocked_customers_v6 { type ipv6_addr; }\n"
                                   "  set killswitch { type inet_service; }\n"
                                   "  set global_allow { type ipv4_addr; flags interval; }\n"
                                   "  set global_allow_v6 { type ipv6_addr; flags interval; }\n"
                                   "}\n");
    auto r = ns_.Exec({"nft", "-f", rules});
    ASSERT_EQ(r.status, 0) << r.output;
  }

  // The set's elements as nft lists them: addresses and ports as text,
  // networks as address/length.
  std::vector<std::string> Elements(const std::string& set) const {
    // With -j, nft prints JSON, and the set's elements are the elem array of the object that has a
    // set key.
    auto r = ns_.Exec({"nft", "-j", "list", "set", "inet", "postwick", set});
    EXPECT_EQ(r.status, 0) << r.output;
    std::vector<std::string> out;
    if (r.status != 0) return out;
    auto doc = nlohmann::json::parse(r.output);
    for (const auto& item : doc["nftables"]) {
      if (!item.contains("set")) continue;
      for (const auto& e : item["set"].value("elem", nlohmann::json::array())) {
        // Addresses arrive as strings, ports as numbers and prefixes as objects with addr and len;
        // any other shape is kept as its JSON text.
        if (e.is_string())
          out.push_back(e.get<std::string>());
        else if (e.is_number())
          out.push_back(std::to_string(e.get<int>()));
        else if (e.contains("prefix"))
          out.push_back(e["prefix"]["addr"].get<std::string>() + "/" + std::to_string(e["prefix"]["len"].get<int>()));
        else
          out.push_back(e.dump());
      }
    }
    // Sorted, so comparisons do not depend on nft's listing order.
    return Sorted(out);
  }

  testing::TempDir dir_;
  Netns ns_;
};

// Both syncers share one namespaced manager and write to real sets.
TEST_F(NetnsSyncTest, SetsFollowTheStore) {
  CreateTable();
  NamespacedSetManager nft(ns_.Path(), *nft_);
  auto blocks = cluster::NewBlockSyncer(*client_, nft, {.Log = logs_.Log("blocksync")});
  auto global = cluster::NewGlobalSyncer(*client_, nft, {.Log = logs_.Log("globalsync")});

  Cli({"SADD", "postwick:blocked_ips", "192.0.2.7", "::ffff:192.0.2.8", "2001:db8::1", "192.0.2.0/24"});
  Cli({"SADD", "postwick:allowlist", "10.1.2.3/8", "192.0.2.9", "2001:db8::/32", "mail.example.com"});
  Cli({"SET", "postwick:global:disabled", "true"});
  blocks->SyncOnce();
  global->SyncOnce();

  EXPECT_EQ(Elements("blocked_customers"), Sorted({"192.0.2.7", "192.0.2.8"}));
  EXPECT_EQ(Elements("blocked_customers_v6"), (std::vector<std::string>{"2001:db8::1"}));
  EXPECT_EQ(Elements("killswitch"), (std::vector<std::string>{"25"}));
  EXPECT_EQ(Elements("global_allow"), Sorted({"10.0.0.0/8", "192.0.2.9"}));
  EXPECT_EQ(Elements("global_allow_v6"), (std::vector<std::string>{"2001:db8::/32"}));
  EXPECT_TRUE(logs_.With("nft add element failed").empty());

  // Removing entries and clearing the flag must delete exactly those elements and port 25, leaving
  // the rest.
  Cli({"SREM", "postwick:blocked_ips", "192.0.2.7", "2001:db8::1"});
  Cli({"SREM", "postwick:allowlist", "10.1.2.3/8"});
  Cli({"SET", "postwick:global:disabled", "false"});
  blocks->SyncOnce();
  global->SyncOnce();

  EXPECT_EQ(Elements("blocked_customers"), (std::vector<std::string>{"192.0.2.8"}));
  EXPECT_TRUE(Elements("blocked_customers_v6").empty());
  EXPECT_TRUE(Elements("killswitch").empty());
  EXPECT_EQ(Elements("global_allow"), (std::vector<std::string>{"192.0.2.9"}));
  EXPECT_EQ(Elements("global_allow_v6"), (std::vector<std::string>{"2001:db8::/32"}));
  EXPECT_TRUE(logs_.With("nft delete element failed").empty());
}

// The operator's table appears only after the daemon started: nothing counts
// as applied while it is missing, and the next passes fill every set.
TEST_F(NetnsSyncTest, TableCreatedAfterStartIsFilledByTheNextPasses) {
  constexpr const char* kOnLine =
      "globalsync: SMTP kill switch ON — nftables now dropping all non-allow-listed outbound port 25";
  constexpr const char* kOnFailLine = "globalsync: could not turn SMTP kill switch ON — retrying at the next sync";
  NamespacedSetManager nft(ns_.Path(), *nft_);
  // A 100 ms interval lets Run make many passes while the test waits.
  auto blocks = cluster::NewBlockSyncer(*client_, nft, {.Interval = 100ms, .Log = logs_.Log("blocksync")});
  auto global = cluster::NewGlobalSyncer(*client_, nft, {.Interval = 100ms, .Log = logs_.Log("globalsync")});
  Cli({"SADD", "postwick:blocked_ips", "192.0.2.7", "2001:db8::1"});
  Cli({"SADD", "postwick:allowlist", "10.0.0.0/8", "2001:db8::/32"});
  Cli({"SET", "postwick:global:disabled", "true"});

  // jthread passes its stop token to Run; assigning {} later requests stop and joins.
  std::jthread blockTask([&](std::stop_token st) { blocks->Run(st); });
  std::jthread globalTask([&](std::stop_token st) { global->Run(st); });
  // Two failed passes of each syncer: the elements were tried and refused.
  ASSERT_TRUE(Eventually([&] {
    return logs_.With(kOnFailLine).size() >= 2 && logs_.With("nft add element failed").size() >= 10;
  }));
  EXPECT_TRUE(logs_.With(kOnLine).empty()) << "the kill switch is not reported on while the set is missing";

  // The table appears while both Run loops go on. The next passes must fill every set, which shows
  // that refused adds were never recorded as applied.
  CreateTable();
  EXPECT_TRUE(Eventually([&] {
    return Elements("blocked_customers") == std::vector<std::string>{"192.0.2.7"} &&
           Elements("blocked_customers_v6") == std::vector<std::string>{"2001:db8::1"} &&
           Elements("killswitch") == std::vector<std::string>{"25"} &&
           Elements("global_allow") == std::vector<std::string>{"10.0.0.0/8"} &&
           Elements("global_allow_v6") == std::vector<std::string>{"2001:db8::/32"};
  }));
  // Both tasks are stopped and joined before the logs are counted, so no later pass adds lines.
  blockTask = {};
  globalTask = {};
  // One ON line across all passes: only the pass whose add succeeded logs it.
  EXPECT_EQ(logs_.With(kOnLine).size(), 1u);

  // Deleting from a set that lost its element (or its table) leaves the set
  // as wanted: the kill switch goes off once and is not tried for ever.
  ASSERT_EQ(ns_.Exec({"nft", "flush", "set", "inet", "postwick", "killswitch"}).status, 0);
  Cli({"SET", "postwick:global:disabled", "false"});
  // Two passes but a single failed delete: after the first pass the second has nothing left to do.
  global->SyncOnce();
  global->SyncOnce();
  EXPECT_EQ(logs_.With("globalsync: SMTP kill switch OFF — port 25 returned to rate-limit inspection").size(), 1u);
  EXPECT_EQ(logs_.With("nft delete element failed").size(), 1u);
}

}  // namespace
}  // namespace postwick::clustertest
