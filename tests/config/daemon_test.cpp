// The daemon's own process behaviour: command line, configuration failures,
// exit statuses and streams.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace postwick {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::TempDir;

TEST(Daemon, MissingConfigIsOneFatalLineOnStderr) {
  Process p({POSTWICK_BINARY, "-config", "/nonexistent"});
  auto exit = p.Wait(10s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 1);
  EXPECT_EQ(p.Stdout(), "");
  std::string err = p.Stderr();
  ASSERT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  auto j = nlohmann::json::parse(err);
  EXPECT_EQ(j["level"], "fatal");
  EXPECT_TRUE(j["error"].get<std::string>().starts_with("read config /nonexistent")) << err;
  EXPECT_TRUE(j.contains("time"));
  EXPECT_EQ(j["message"], "failed to load config");
  // Member order: level, error, time, message.
  EXPECT_LT(err.find("\"level\""), err.find("\"error\""));
  EXPECT_LT(err.find("\"error\""), err.find("\"time\""));
  EXPECT_LT(err.find("\"time\""), err.find("\"message\""));
}

TEST(Daemon, InvalidConfigReportsTheValidationMessage) {
  TempDir dir;
  std::string path = dir.Write("c.yaml", "mode: bogus\n");
  for (std::vector<std::string> args : {std::vector<std::string>{"--config=" + path},
                                        std::vector<std::string>{"--config", path},
                                        std::vector<std::string>{"-config=" + path}}) {
    args.insert(args.begin(), POSTWICK_BINARY);
    Process p(args);
    auto exit = p.Wait(10s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, 1);
    auto j = nlohmann::json::parse(p.Stderr());
    EXPECT_EQ(j["error"], "mode must be 'filter' or 'proxy', got \"bogus\"");
  }
}

TEST(Daemon, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* stderrHas;
  } cases[] = {
      {{"-bogus"}, 2, "Usage"},
      {{"-config"}, 2, "Usage"},
      {{"-help"}, 0, "path to config file"},
      {{"--help"}, 0, "path to config file"},
      {{"-h"}, 0, "path to config file"},
      // Only the whole name is an option, not a prefix of it.
      {{"-c", "/nonexistent/a"}, 2, "not defined: -c\n"},
      {{"-conf=/nonexistent/a"}, 2, "not defined: -conf\n"},
      {{"--confi", "/nonexistent/a"}, 2, "not defined: -confi\n"},
      {{"-he"}, 2, "Usage"},
      {{"-config", "/"}, 1, "read config /: Is a directory"},
      // Parsing stops at the first non-option: the later -config is ignored.
      {{"-config", "/nonexistent/a", "extra", "-config", "/etc/hostname"}, 1, "read config /nonexistent/a"},
  };
  for (auto& c : cases) {
    std::vector<std::string> argv{POSTWICK_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process p(argv);
    auto exit = p.Wait(10s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, c.status) << c.args[0];
    EXPECT_NE(p.Stderr().find(c.stderrHas), std::string::npos) << p.Stderr();
  }
}

// A loopback TCP port that takes connections into its backlog and never
// answers: a store that hangs.
class SilentPort {
 public:
  SilentPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "silent listener";
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() { close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A peer that goes away mid-write must end in a failed write, not in the
// daemon's death by signal: SIGPIPE is ignored from the start.
TEST(Daemon, IgnoresSIGPIPE) {
  SilentPort store;
  TempDir dir;
  std::string path = dir.Write("c.yaml", "redis:\n  addr: \"127.0.0.1:" + std::to_string(store.Port()) + "\"\n");
  Process p({POSTWICK_BINARY, "-config", path});
  // Started and now waiting for the store's answer.
  ASSERT_TRUE(p.WaitForOutput("postwick starting", 10s)) << p.Stdout() << p.Stderr();
  std::ifstream status("/proc/" + std::to_string(p.Pid()) + "/status");
  std::string line;
  uint64_t ignored = 0;
  bool found = false;
  while (std::getline(status, line))
    if (line.starts_with("SigIgn:")) {
      ignored = std::stoull(line.substr(7), nullptr, 16);
      found = true;
    }
  ASSERT_TRUE(found);
  EXPECT_NE(ignored & (uint64_t(1) << (SIGPIPE - 1)), 0u) << std::hex << ignored;
}

}  // namespace
}  // namespace postwick
