#include "firewall/manager.hpp"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "firewall/queued_set_manager.hpp"
#include "support/fake_nft.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace postwick::firewall {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Each test runs the manager over a fake `nft` first on PATH.
class ManagerTest : public ::testing::Test {
 protected:
  testing::FakeNft nft_;
};

struct ArgCase {
  bool add;
  const char* set;
  const char* element;
  std::vector<std::string> want;
};

TEST_F(ManagerTest, RunsNftWithFiveArgumentsAndLogsNothingOnSuccess) {
  const std::vector<ArgCase> cases = {
      {true, "blocked_customers", "192.0.2.7", {"add", "element", "inet postwick", "blocked_customers", "{ 192.0.2.7 }"}},
      {true, "blocked_customers_v6", "2001:db8::1",
       {"add", "element", "inet postwick", "blocked_customers_v6", "{ 2001:db8::1 }"}},
      {false, "global_allow", "10.0.0.0/8", {"delete", "element", "inet postwick", "global_allow", "{ 10.0.0.0/8 }"}},
      {false, "killswitch_ports", "25", {"delete", "element", "inet postwick", "killswitch_ports", "{ 25 }"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element);
    nft_.Clear();
    testing::LogCapture log;
    auto m = NewManager("inet postwick", log.Log("nftables"));
    if (c.add)
      m->AddToSet(c.set, c.element);
    else
      m->RemoveFromSet(c.set, c.element);

    auto got = nft_.Runs();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].args, c.want);
    EXPECT_EQ(got[0].stdinTarget, "/dev/null\n");
    EXPECT_TRUE(log.Lines<json>().empty());
  }
}

TEST_F(ManagerTest, FailureLogsOneWarnLineWithBareElementAndCombinedOutput) {
  nft_.FailRuns();
  struct Case {
    bool add;
    const char* message;
  };
  for (const Case c : {Case{true, "nft add element failed"}, Case{false, "nft delete element failed"}}) {
    SCOPED_TRACE(c.message);
    testing::LogCapture log;
    auto m = NewManager("ip filter", log.Log("nftables"));
    if (c.add)
      m->AddToSet("ratelimited_customers_v6", "2001:db8::1");
    else
      m->RemoveFromSet("ratelimited_customers_v6", "2001:db8::1");

    auto recs = log.Lines<json>();
    ASSERT_EQ(recs.size(), 1u);
    const json& r = recs[0];
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"level", "component", "error", "set", "element", "output", "time",
                                              "message"}));
    EXPECT_EQ(r["level"], "warn");
    EXPECT_EQ(r["component"], "nftables");
    EXPECT_EQ(r["message"], c.message);
    EXPECT_EQ(r["error"], "exit status 1");
    EXPECT_EQ(r["set"], "ratelimited_customers_v6");
    EXPECT_EQ(r["element"], "2001:db8::1");
    EXPECT_EQ(r["output"], "out one\nError: Could not process rule: No such file or directory\nout two\n");
  }
  auto got = nft_.Runs();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].args[2], "ip filter");
}

TEST_F(ManagerTest, ProgramThatCannotStartIsLoggedWithEmptyOutput) {
  struct Case {
    const char* name;
    bool present;  // an nft file exists in the only PATH directory, without execute permission
    const char* error;
  };
  for (const Case c : {Case{"missing", false, "start nft: No such file or directory"},
                       Case{"not executable", true, "start nft: Permission denied"}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir empty;
    if (c.present) empty.Write("nft", "#!/bin/sh\nexit 0\n", false);
    nft_.SetPath(empty.Path().string());
    testing::LogCapture log;
    auto m = NewManager("inet postwick", log.Log("nftables"));
    EXPECT_FALSE(m->AddToSet("blocked_customers", "192.0.2.7"));
    EXPECT_FALSE(m->RemoveFromSet("blocked_customers", "192.0.2.7")) << "a delete that never ran did not happen";
    auto recs = log.Lines<json>();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0]["message"], "nft add element failed");
    EXPECT_EQ(recs[0]["error"], c.error);
    EXPECT_EQ(recs[0]["element"], "192.0.2.7");
    EXPECT_EQ(recs[0]["output"], "");
  }
}

// A change holds when nft succeeded, or for a delete when nft found nothing
// to delete; every failed run is still logged.
TEST_F(ManagerTest, ResultSaysWhetherTheChangeHolds) {
  const struct {
    const char* name;
    bool add;
    std::optional<std::string> failure;  // nft's error line; none: nft succeeds
    bool holds;
  } cases[] = {
      {"add", true, std::nullopt, true},
      {"delete", false, std::nullopt, true},
      {"add refused", true, "Error: Could not process rule: No such file or directory\n", false},
      {"delete of what is not there", false, "Error: Could not process rule: No such file or directory\n", true},
      {"delete from a missing table", false, "Error: No such file or directory\n", true},
      {"delete refused otherwise", false, "Error: Could not process rule: Device or resource busy\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.failure)
      nft_.FailRuns(*c.failure);
    else
      nft_.SucceedRuns();
    testing::LogCapture log;
    auto m = NewManager("inet postwick", log.Log("nftables"));
    Status st = c.add ? m->AddToSet("killswitch", "25") : m->RemoveFromSet("killswitch", "25");
    EXPECT_EQ(st.has_value(), c.holds);
    if (!st) {
      EXPECT_EQ(st.error().Message(), "exit status 1");
    }
    EXPECT_EQ(log.Lines<json>().size(), c.failure ? 1u : 0u);
  }
  EXPECT_FALSE(NewManager("inet postwick", Logger())->RemoveFromSet("killswitch", "25 }; flush ruleset"))
      << "an element that is refused unrun did not happen";
}

TEST_F(ManagerTest, ChildStartsWithoutTheCallersBlockedOrIgnoredSignals) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ign {}, oldAct{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ign, &oldAct);

  testing::LogCapture log;
  NewManager("inet postwick", log.Log("nftables"))->AddToSet("blocked_customers", "192.0.2.7");

  sigaction(SIGUSR2, &oldAct, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  auto got = nft_.Runs();
  ASSERT_EQ(got.size(), 1u);
  auto mask = [&](const char* name) {
    auto at = got[0].signals.find(name);
    EXPECT_NE(at, std::string::npos) << got[0].signals;
    return std::stoull(got[0].signals.substr(at + std::strlen(name)), nullptr, 16);
  };
  EXPECT_EQ(mask("SigBlk:"), 0u);
  // glibc's spawn leaves its two internal real-time signals (32, 33) ignored in
  // the child; every standard signal must be back at its default.
  EXPECT_EQ(mask("SigIgn:") & 0x7fffffffULL, 0u);
  EXPECT_TRUE(log.Lines<json>().empty());
}

TEST_F(ManagerTest, ElementThatCouldRewriteTheCommandIsRefused) {
  const std::vector<std::string> bad = {
      "",
      "192.0.2.7 }; flush ruleset; add element inet postwick blocked_customers { 192.0.2.8",
      "192.0.2.7;",
      "192.0.2.7 192.0.2.8",
      "192.0.2.7\n",
      "$addr",
      "@other_set",
      "{ 192.0.2.7 }",
  };
  for (const auto& element : bad) {
    SCOPED_TRACE(::testing::PrintToString(element));
    testing::LogCapture log;
    NewManager("inet postwick", log.Log("nftables"))->RemoveFromSet("blocked_customers", element);
    auto recs = log.Lines<json>();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["message"], "nft delete element failed");
    EXPECT_EQ(recs[0]["element"], element);
    EXPECT_EQ(recs[0]["output"], "");
  }
  EXPECT_TRUE(nft_.Runs().empty());
}

TEST_F(ManagerTest, ConcurrentCallsEachRunTheirOwnCommand) {
  testing::LogCapture log;
  auto m = NewManager("inet postwick", log.Log("nftables"));
  std::vector<std::jthread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) m->AddToSet("blocked_customers", "10.0." + std::to_string(t) + "." + std::to_string(i));
    });
  threads.clear();

  std::set<std::string> elements;
  for (const auto& r : nft_.Runs()) {
    ASSERT_EQ(r.args.size(), 5u);
    elements.insert(r.args[4]);
  }
  EXPECT_EQ(elements.size(), 24u);
  EXPECT_TRUE(elements.contains("{ 10.0.5.3 }"));
  EXPECT_TRUE(log.Lines<json>().empty());
}

// ---- the real nft, inside a network namespace of the test's own -------------

class NetNS {
 public:
  NetNS() {
    std::random_device rd;
    name_ = "pwfw-" + std::to_string(getpid()) + "-" + std::to_string(rd() % 1000000);
    auto r = testing::Run({"ip", "netns", "add", name_});
    ok_ = r.status == 0;
    error_ = r.output;
  }
  ~NetNS() {
    if (ok_) testing::Run({"ip", "netns", "del", name_});
  }
  NetNS(const NetNS&) = delete;
  NetNS& operator=(const NetNS&) = delete;

  bool Ok() const { return ok_; }
  const std::string& Error() const { return error_; }
  const std::string& Name() const { return name_; }

  testing::RunResult Exec(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
    return testing::Run(argv);
  }

  // Runs fn in a forked child that has entered the namespace; returns what
  // the child logged through the manager's logger, or an error text.
  // fn answers whether what it did went as expected; the child exits 0 if so.
  std::vector<json> InChild(const std::function<bool(const Logger&)>& fn) const {
    testing::LogCapture log;
    Logger logger = log.Log("nftables");
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(3);
      _exit(fn(logger) ? 0 : 4);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child status " << st;
    return log.Lines<json>();
  }

 private:
  std::string name_;
  bool ok_ = false;
  std::string error_;
};

// A run that does not finish is killed at the time-out, with whatever it
// started, and fails like any other run.
TEST_F(ManagerTest, HungRunIsKilledAtItsTimeOut) {
  nft_.HangRuns();
  testing::LogCapture log;
  Manager m("inet postwick", log.Log("nftables"), std::chrono::milliseconds(300));
  auto st = m.AddToSet("ratelimited_customers", "192.0.2.7");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::Timeout));
  auto recs = log.Lines<json>();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["level"], "warn");
  EXPECT_EQ(recs[0]["message"], "nft add element failed");
  EXPECT_EQ(recs[0]["error"], "timed out after 300 ms, killed");
  EXPECT_EQ(recs[0]["element"], "192.0.2.7");
  EXPECT_EQ(nft_.Runs().size(), 1u);
}

// Additions through the queue return before nft has run; the worker applies
// them in order and a hung run holds only the worker, until its time-out.
TEST_F(ManagerTest, QueuedAdditionReturnsBeforeTheRunEnds) {
  nft_.HangRuns();
  testing::LogCapture log;
  Manager target("inet postwick", log.Log("nftables"), std::chrono::seconds(2));
  QueuedSetManager q(target, log.Log("nftables"));
  EXPECT_TRUE(q.AddToSet("ratelimited_customers", "192.0.2.7"));
  EXPECT_TRUE(log.Text().empty()) << "the hung run is not over yet";
  ASSERT_TRUE(nft_.AwaitHangingRun());
  nft_.HangRuns(false);
  EXPECT_TRUE(q.AddToSet("ratelimited_customers_v6", "2001:db8::1"));
  q.Flush();

  auto recs = log.Lines<json>();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["error"], "timed out after 2000 ms, killed");
  EXPECT_EQ(recs[0]["element"], "192.0.2.7");
  std::set<std::string> elements;
  for (const auto& r : nft_.Runs()) elements.insert(r.args.at(4));
  EXPECT_EQ(elements, (std::set<std::string>{"{ 192.0.2.7 }", "{ 2001:db8::1 }"}));
  EXPECT_EQ(q.Dropped(), 0u);
}

TEST_F(ManagerTest, FullQueueDropsTheAdditionWithACountedWarning) {
  nft_.HangRuns();
  testing::LogCapture log;
  Manager target("inet postwick", log.Log("nftables"), std::chrono::milliseconds(300));
  std::atomic<int> observed{0};
  QueuedSetManager q(target, log.Log("nftables"), 1);
  q.SetDropObserver([&] { ++observed; });
  const std::vector<std::string> elements{"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"};
  int refused = 0;
  for (const auto& e : elements) refused += q.AddToSet("ratelimited_customers", e) ? 0 : 1;
  q.Flush();

  // One addition is running or queued, one more queued; the others are dropped.
  EXPECT_GE(refused, 2);
  EXPECT_EQ(q.Dropped(), static_cast<uint64_t>(refused));
  EXPECT_EQ(observed.load(), refused);
  EXPECT_EQ(nft_.Runs().size(), elements.size() - static_cast<size_t>(refused));
  int warned = 0;
  for (const auto& r : log.Lines<json>()) {
    if (r["message"] != "nft queue full \xE2\x80\x94 dropping set addition") continue;
    ++warned;
    EXPECT_EQ(r["level"], "warn");
    EXPECT_EQ(r["set"], "ratelimited_customers");
  }
  EXPECT_EQ(warned, 1) << "one line per 10 s";
}

TEST(RealNft, AddsAndDeletesElementsOfASetInANetworkNamespace) {
  NetNS ns;
  ASSERT_TRUE(ns.Ok()) << "ip netns add: " << ns.Error();

  auto table = ns.Exec({"nft", "add", "table", "inet", "postwick"});
  if (table.status != 0 && (table.output.find("not supported") != std::string::npos ||
                            table.output.find("Protocol not supported") != std::string::npos))
    GTEST_SKIP() << "the kernel lacks nftables: " << table.output;
  ASSERT_EQ(table.status, 0) << table.output;
  ASSERT_EQ(ns.Exec({"nft", "add", "set", "inet", "postwick", "blocked_customers", "{ type ipv4_addr; }"}).status, 0);
  ASSERT_EQ(ns.Exec({"nft", "add", "set", "inet", "postwick", "blocked_customers_v6", "{ type ipv6_addr; }"}).status,
            0);

  auto logged = ns.InChild([](const Logger& log) {
    auto m = NewManager("inet postwick", log);
    return m->AddToSet("blocked_customers", "192.0.2.7") && m->AddToSet("blocked_customers", "192.0.2.8") &&
           m->AddToSet("blocked_customers_v6", "2001:db8::1") && m->RemoveFromSet("blocked_customers", "192.0.2.8");
  });
  EXPECT_TRUE(logged.empty()) << logged.size() << " records, first: " << (logged.empty() ? "" : logged[0].dump());

  auto v4 = ns.Exec({"nft", "list", "set", "inet", "postwick", "blocked_customers"});
  ASSERT_EQ(v4.status, 0) << v4.output;
  EXPECT_NE(v4.output.find("elements = { 192.0.2.7 }"), std::string::npos) << v4.output;
  auto v6 = ns.Exec({"nft", "list", "set", "inet", "postwick", "blocked_customers_v6"});
  EXPECT_NE(v6.output.find("elements = { 2001:db8::1 }"), std::string::npos) << v6.output;

  // A set that does not exist: nft's own message ends up in the warn line.
  logged = ns.InChild([](const Logger& log) {
    return !NewManager("inet postwick", log)->AddToSet("no_such_set", "192.0.2.9");
  });
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["message"], "nft add element failed");
  EXPECT_EQ(logged[0]["error"], "exit status 1");
  EXPECT_EQ(logged[0]["element"], "192.0.2.9");
  EXPECT_NE(logged[0]["output"].get<std::string>().find("no_such_set"), std::string::npos) << logged[0].dump();
}

// nft's own messages for a delete with nothing to delete: the element, the
// set or the whole table missing. Each leaves the set without the element.
TEST(RealNft, DeleteOfWhatIsNotThereHolds) {
  NetNS ns;
  ASSERT_TRUE(ns.Ok()) << "ip netns add: " << ns.Error();
  auto probe = ns.Exec({"nft", "list", "tables"});
  if (probe.status != 0 && probe.output.find("not supported") != std::string::npos)
    GTEST_SKIP() << "the kernel lacks nftables: " << probe.output;

  auto logged = ns.InChild([](const Logger& log) {
    return bool(NewManager("inet postwick", log)->RemoveFromSet("blocked_customers", "192.0.2.7"));
  });
  EXPECT_EQ(logged.size(), 1u) << "no table";

  ASSERT_EQ(ns.Exec({"nft", "add", "table", "inet", "postwick"}).status, 0);
  ASSERT_EQ(ns.Exec({"nft", "add", "set", "inet", "postwick", "blocked_customers", "{ type ipv4_addr; }"}).status, 0);
  logged = ns.InChild([](const Logger& log) {
    auto m = NewManager("inet postwick", log);
    return m->RemoveFromSet("no_such_set", "192.0.2.7") && m->RemoveFromSet("blocked_customers", "192.0.2.7");
  });
  EXPECT_EQ(logged.size(), 2u) << "no set, then no element";
  for (const auto& l : logged) EXPECT_EQ(l["message"], "nft delete element failed");
}

}  // namespace
}  // namespace postwick::firewall
