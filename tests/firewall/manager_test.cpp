/*
 * Tests the firewall manager that changes nftables set elements by running nft. The FakeNft
 * fixture puts a shell script named nft first on PATH; each run records its arguments, its stdin
 * target and its signal state, and fails on demand when a "fail" file exists. LogPipe collects the
 * manager's JSON log records so the tests can check that nothing is logged on success and that
 * each failure gives one warn record. The RealNft tests run the real nft inside a network
 * namespace created for the test, and the manager's calls happen in a forked child that has
 * entered that namespace.
 */
#include "firewall/manager.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace postwick::firewall {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Collects what a Logger writes, through a pipe.
class LogPipe {
 public:
  // O_CLOEXEC keeps both pipe ends out of the nft processes the manager starts.
  LogPipe() { EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0); }
  ~LogPipe() {
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  // Logs at Debug level into the pipe's writing end.
  Logger Root() const { return Logger(fds_[1], LogLevel::Debug); }
  Logger Component() const { return Root().With("component", "nftables"); }

  // Closes the writing end and returns the records written.
  std::vector<json> Lines() {
    // Closing the writing end first lets read reach end of file; setting it to -1 stops the
    // destructor from closing it a second time.
    close(fds_[1]);
    fds_[1] = -1;
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    std::vector<json> out;
    std::istringstream in(all);
    // Each line holds one JSON record.
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Puts a fake `nft` first on PATH. Each run records its arguments (one per
// line), what its standard input is and its signal state under runs/<pid>.*;
// with the file "fail" present it writes to both outputs and exits 1, its
// error line being the file's text or, for an empty file, nft's message for
// a missing element.
class FakeNft : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("PATH");
    // Saved so TearDown can put PATH back after the test.
    oldPath_ = old ? old : "";
    fs::create_directories(dir_.Path() / "bin");
    fs::create_directories(dir_.Path() / "runs");
    std::string d = dir_.Path().string();
    // Each run writes under runs/ named by the shell's own pid, so concurrent runs do not
    // overwrite each other's records.
    dir_.Write("bin/nft",
               "#!/bin/sh\n"
               "rec='" + d + "/runs/'$$\n"
               // First and with builtins only: dash clears its signal mask
               // once it has waited for a child of its own.
               "while IFS= read -r l; do case \"$l\" in Sig[BI]*) printf '%s\\n' \"$l\";; esac; done"
               " < /proc/$$/status > \"$rec.signals\"\n"
               "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$rec.args\"\n"
               "readlink /proc/self/fd/0 > \"$rec.stdin\"\n"
               "if [ -f '" + d + "/fail' ]; then\n"
               "  printf 'out one\\n'\n"
               "  if [ -s '" + d + "/fail' ]; then cat '" + d + "/fail' >&2\n"
               "  else printf 'Error: Could not process rule: No such file or directory\\n' >&2; fi\n"
               "  printf 'out two\\n'\n"
               "  exit 1\n"
               "fi\n",
               true);
    setPath((dir_.Path() / "bin").string() + ":" + oldPath_);
  }
  void TearDown() override { setenv("PATH", oldPath_.c_str(), 1); }

  void setPath(const std::string& p) { setenv("PATH", p.c_str(), 1); }
  // An empty message makes the script print its default missing-element error.
  void failRuns(const std::string& message = "") { dir_.Write("fail", message); }
  void succeedRuns() { fs::remove(dir_.Path() / "fail"); }

  struct Run {
    std::vector<std::string> args;
    std::string stdinTarget;
    std::string signals;
  };
  std::vector<Run> runs() const {
    std::vector<Run> out;
    // Each .args file marks one run, and its .stdin and .signals siblings are read with it;
    // directory order is arbitrary, so tests compare counts, sets or runs with identical
    // arguments.
    for (const auto& e : fs::directory_iterator(dir_.Path() / "runs")) {
      if (e.path().extension() != ".args") continue;
      fs::path base = e.path();
      base.replace_extension();
      out.push_back({lines(slurp(e.path())), slurp(base.string() + ".stdin"), slurp(base.string() + ".signals")});
    }
    return out;
  }

  testing::TempDir dir_;
  std::string oldPath_;
};

struct ArgCase {
  bool add;
  const char* set;
  const char* element;
  std::vector<std::string> want;
};

TEST_F(FakeNft, RunsNftWithFiveArgumentsAndLogsNothingOnSuccess) {
  const std::vector<ArgCase> cases = {
      {true, "blocked_customers", "192.0.2.7", {"add", "element", "inet postwick", "blocked_customers", "{ 192.0.2.7 }"}},
      {true, "blocked_customers_v6", "2001:db8::1",
       {"add", "element", "inet postwick", "blocked_customers_v6", "{ 2001:db8::1 }"}},
      {false, "global_allow", "10.0.0.0/8", {"delete", "element", "inet postwick", "global_allow", "{ 10.0.0.0/8 }"}},
      {false, "killswitch_ports", "25", {"delete", "element", "inet postwick", "killswitch_ports", "{ 25 }"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element);
    // The runs directory is emptied for each case, so each case expects exactly one run.
    fs::remove_all(dir_.Path() / "runs");
    fs::create_directories(dir_.Path() / "runs");
    LogPipe log;
    auto m = NewManager("inet postwick", log.Component());
    if (c.add)
      m->AddToSet(c.set, c.element);
    else
      m->RemoveFromSet(c.set, c.element);

    auto got = runs();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].args, c.want);
    // The child's standard input is /dev/null.
    EXPECT_EQ(got[0].stdinTarget, "/dev/null\n");
    EXPECT_TRUE(log.Lines().empty());
  }
}

TEST_F(FakeNft, FailureLogsOneWarnLineWithBareElementAndCombinedOutput) {
  failRuns();
  struct Case {
    bool add;
    const char* message;
  };
  for (const Case c : {Case{true, "nft add element failed"}, Case{false, "nft delete element failed"}}) {
    SCOPED_TRACE(c.message);
    LogPipe log;
    auto m = NewManager("ip filter", log.Component());
    if (c.add)
      m->AddToSet("ratelimited_customers_v6", "2001:db8::1");
    else
      m->RemoveFromSet("ratelimited_customers_v6", "2001:db8::1");

    auto recs = log.Lines();
    ASSERT_EQ(recs.size(), 1u);
    const json& r = recs[0];
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    // ordered_json keeps keys in the order written, so the exact field order is checked.
    EXPECT_EQ(keys, (std::vector<std::string>{"level", "component", "error", "set", "element", "output", "time",
                                              "message"}));
    EXPECT_EQ(r["level"], "warn");
    EXPECT_EQ(r["component"], "nftables");
    EXPECT_EQ(r["message"], c.message);
    EXPECT_EQ(r["error"], "exit status 1");
    EXPECT_EQ(r["set"], "ratelimited_customers_v6");
    EXPECT_EQ(r["element"], "2001:db8::1");
    // Standard output and standard error end up in one text, in the order the script wrote them.
    EXPECT_EQ(r["output"], "out one\nError: Could not process rule: No such file or directory\nout two\n");
  }
  auto got = runs();
  ASSERT_EQ(got.size(), 2u);
  // The table given to NewManager is passed as the third argument unchanged.
  EXPECT_EQ(got[0].args[2], "ip filter");
}

TEST_F(FakeNft, ProgramThatCannotStartIsLoggedWithEmptyOutput) {
  struct Case {
    const char* name;
    bool present;  // an nft file exists in the only PATH directory, without execute permission
    const char* error;
  };
  for (const Case c : {Case{"missing", false, "start nft: No such file or directory"},
                       Case{"not executable", true, "start nft: Permission denied"}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir empty;
    // The final false leaves the file without execute permission.
    if (c.present) empty.Write("nft", "#!/bin/sh\nexit 0\n", false);
    setPath(empty.Path().string());
    LogPipe log;
    auto m = NewManager("inet postwick", log.Component());
    EXPECT_FALSE(m->AddToSet("blocked_customers", "192.0.2.7"));
    EXPECT_FALSE(m->RemoveFromSet("blocked_customers", "192.0.2.7")) << "a delete that never ran did not happen";
    auto recs = log.Lines();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0]["message"], "nft add element failed");
    // The error text is "start nft: " followed by the system's message for the failure.
    EXPECT_EQ(recs[0]["error"], c.error);
    EXPECT_EQ(recs[0]["element"], "192.0.2.7");
    EXPECT_EQ(recs[0]["output"], "");
  }
}

// A change holds when nft succeeded, or for a delete when nft found nothing
// to delete; every failed run is still logged.
TEST_F(FakeNft, ResultSaysWhetherTheChangeHolds) {
  // A delete holds when nft reports No such file or directory, whether the element or the whole
  // table is missing; any other error, or a refused add, does not.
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
      failRuns(*c.failure);
    else
      succeedRuns();
    LogPipe log;
    auto m = NewManager("inet postwick", log.Component());
    Status st = c.add ? m->AddToSet("killswitch", "25") : m->RemoveFromSet("killswitch", "25");
    EXPECT_EQ(st.has_value(), c.holds);
    if (!st) {
      EXPECT_EQ(st.error().Message(), "exit status 1");
    }
    // Each failed run is logged, including a delete that holds.
    EXPECT_EQ(log.Lines().size(), c.failure ? 1u : 0u);
  }
  // An element containing braces and a semicolon is refused before nft runs, so the call reports
  // failure.
  EXPECT_FALSE(NewManager("inet postwick", Logger())->RemoveFromSet("killswitch", "25 }; flush ruleset"))
      << "an element that is refused unrun did not happen";
}

TEST_F(FakeNft, ChildStartsWithoutTheCallersBlockedOrIgnoredSignals) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  // SIGINT and SIGTERM are blocked and SIGUSR2 ignored in the caller, then restored once the call
  // returns.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ign {}, oldAct{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ign, &oldAct);

  LogPipe log;
  NewManager("inet postwick", log.Component())->AddToSet("blocked_customers", "192.0.2.7");

  sigaction(SIGUSR2, &oldAct, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  auto got = runs();
  ASSERT_EQ(got.size(), 1u);
  auto mask = [&](const char* name) {
    auto at = got[0].signals.find(name);
    EXPECT_NE(at, std::string::npos) << got[0].signals;
    // The mask is hexadecimal text after the field name, and stoull skips the whitespace in
    // between.
    return std::stoull(got[0].signals.substr(at + std::strlen(name)), nullptr, 16);
  };
  EXPECT_EQ(mask("SigBlk:"), 0u);
  // glibc's spawn leaves its two internal real-time signals (32, 33) ignored in
  // the child; every standard signal must be back at its default.
  EXPECT_EQ(mask("SigIgn:") & 0x7fffffffULL, 0u);
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(FakeNft, ElementThatCouldRewriteTheCommandIsRefused) {
  // Spaces, semicolons, a newline, '$', '@' and braces could all change the nft command; each is
  // refused without running nft, logged with empty output.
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
    LogPipe log;
    NewManager("inet postwick", log.Component())->RemoveFromSet("blocked_customers", element);
    auto recs = log.Lines();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["message"], "nft delete element failed");
    EXPECT_EQ(recs[0]["element"], element);
    EXPECT_EQ(recs[0]["output"], "");
  }
  EXPECT_TRUE(runs().empty());
}

TEST_F(FakeNft, ConcurrentCallsEachRunTheirOwnCommand) {
  LogPipe log;
  auto m = NewManager("inet postwick", log.Component());
  std::vector<std::jthread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      // 6 threads × 4 addresses give 24 distinct elements, each in a run of its own.
      for (int i = 0; i < 4; ++i) m->AddToSet("blocked_customers", "10.0." + std::to_string(t) + "." + std::to_string(i));
    });
  threads.clear();

  std::set<std::string> elements;
  for (const auto& r : runs()) {
    ASSERT_EQ(r.args.size(), 5u);
    elements.insert(r.args[4]);
  }
  EXPECT_EQ(elements.size(), 24u);
  EXPECT_TRUE(elements.contains("{ 10.0.5.3 }"));
  EXPECT_TRUE(log.Lines().empty());
}

// ---- the real nft, inside a network namespace of the test's own -------------

class NetNS {
 public:
  NetNS() {
    std::random_device rd;
    // The pid and a random suffix keep namespace names apart between test processes.
    name_ = "pwfw-" + std::to_string(getpid()) + "-" + std::to_string(rd() % 1000000);
    auto r = testing::Run({"ip", "netns", "add", name_});
    ok_ = r.status == 0;
    error_ = r.output;
  }
  ~NetNS() {
    // A namespace that was never created is not deleted.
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
    LogPipe log;
    Logger logger = log.Component();
    // Only the forked child enters the namespace, so the test process stays in its own.
    pid_t pid = fork();
    if (pid == 0) {
      // ip netns add creates /run/netns/<name>; exit code 3 means entering failed and 4 means fn
      // returned false.
      int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(3);
      _exit(fn(logger) ? 0 : 4);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child status " << st;
    // The child's copy of the writing end closes when it exits, so Lines can read to the end.
    return log.Lines();
  }

 private:
  std::string name_;
  bool ok_ = false;
  std::string error_;
};

TEST(RealNft, AddsAndDeletesElementsOfASetInANetworkNamespace) {
  NetNS ns;
  ASSERT_TRUE(ns.Ok()) << "ip netns add: " << ns.Error();

  auto table = ns.Exec({"nft", "add", "table", "inet", "postwick"});
  // The test is skipped when the kernel lacks nftables rather than failing.
  if (table.status != 0 && (table.output.find("not supported") != std::string::npos ||
                            table.output.find("Protocol not supported") != std::string::npos))
    GTEST_SKIP() << "the kernel lacks nftables: " << table.output;
  ASSERT_EQ(table.status, 0) << table.output;
  ASSERT_EQ(ns.Exec({"nft", "add", "set", "inet", "postwick", "blocked_customers", "{ type ipv4_addr; }"}).status, 0);
  ASSERT_EQ(ns.Exec({"nft", "add", "set", "inet", "postwick", "blocked_customers_v6", "{ type ipv6_addr; }"}).status,
            0);

  auto logged = ns.InChild([](const Logger& log) {
    auto m = NewManager("inet postwick", log);
    // && stops at the first change that does not hold, and the child then exits 4.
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
    // The child succeeds when the add fails.
    return !NewManager("inet postwick", log)->AddToSet("no_such_set", "192.0.2.9");
  });
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["message"], "nft add element failed");
  EXPECT_EQ(logged[0]["error"], "exit status 1");
  EXPECT_EQ(logged[0]["element"], "192.0.2.9");
  // nft's own error output names the missing set.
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
    // The delete holds with no table at all, yet the failed run is still logged.
    return bool(NewManager("inet postwick", log)->RemoveFromSet("blocked_customers", "192.0.2.7"));
  });
  EXPECT_EQ(logged.size(), 1u) << "no table";

  ASSERT_EQ(ns.Exec({"nft", "add", "table", "inet", "postwick"}).status, 0);
  ASSERT_EQ(ns.Exec({"nft", "add", "set", "inet", "postwick", "blocked_customers", "{ type ipv4_addr; }"}).status, 0);
  logged = ns.InChild([](const Logger& log) {
    auto m = NewManager("inet postwick", log);
    return m->RemoveFromSet("no_such_set", "192.0.2.7") && m->RemoveFromSet("blocked_customers", "192.0.2.7");
  });
  // Both deletes hold, but each nft failure gives one record.
  EXPECT_EQ(logged.size(), 2u) << "no set, then no element";
  for (const auto& l : logged) EXPECT_EQ(l["message"], "nft delete element failed");
}

}  // namespace
}  // namespace postwick::firewall
