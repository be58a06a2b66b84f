// The daemon's own process behaviour: command line, configuration failures,
// exit statuses and streams.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace postwick
