// postwick: polices the outbound SMTP traffic of a hosting node.
//
// The entry builds every component in a fixed order, starts the background
// tasks under one stop source, runs the data path of the configured mode,
// waits for SIGINT or SIGTERM and stops.

#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <string>

#include "common/log.hpp"
#include "common/signals.hpp"
#include "common/version.hpp"
#include "config/config.hpp"

namespace postwick {
namespace {

constexpr const char* kDefaultConfigPath = "/etc/postwick/config.yaml";

void usage(FILE* out, const char* prog) {
  std::fprintf(out,
               "Usage of %s:\n"
               "  -config string\n"
               "    \tpath to config file (default \"%s\")\n",
               prog, kDefaultConfigPath);
}

// Parses the command line into the config path. Returns an exit status
// when the process must end now (2 on a bad option, 0 after help).
std::optional<int> parseFlags(int argc, char** argv, std::string& configPath) {
  static const option longOpts[] = {
      {"config", required_argument, nullptr, 'c'},
      {"help", no_argument, nullptr, 'h'},
      {"h", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 1;
  for (;;) {
    int c = getopt_long_only(argc, argv, "+", longOpts, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'c':
        configPath = optarg;
        break;
      case 'h':
        usage(stderr, argv[0]);
        return 0;
      default:
        usage(stderr, argv[0]);
        return 2;
    }
  }
  return std::nullopt;
}

bool isMode(std::string_view configured, std::string_view want) {
  if (configured.size() != want.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    char c = configured[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

[[noreturn]] void die(const Logger& log, std::string_view message, LogFields fields) {
  log.Fatal(message, fields);
  std::_Exit(1);
}

int run(int argc, char** argv) {
  // Before any thread exists, so every thread inherits the blocked mask.
  StopSignals signals;

  std::string configPath = kDefaultConfigPath;
  if (auto status = parseFlags(argc, argv, configPath)) return *status;

  auto loaded = config::Load(configPath);
  if (!loaded) {
    Logger errLog(STDERR_FILENO, LogLevel::Debug);
    die(errLog, "failed to load config", {Err(loaded.error())});
  }
  const config::Config& cfg = *loaded;

  Logger log(STDOUT_FILENO, ParseLogLevel(cfg.LogLevel).value_or(LogLevel::Info));
  log.Info("postwick starting", {{"version", Version},
                                 {"build_time", BuildTime},
                                 {"mode", cfg.Mode},
                                 {"api_listen", cfg.APIListen}});

  std::stop_source root;

  signals.Arm();
  const bool filterMode = isMode(cfg.Mode, "filter");
  if (filterMode) {
    die(log, "failed to start nfqueue filter",
        {Err("nfqueue filter is not available"), {"queue", cfg.NFQueueNum}});
  } else {
    die(log, "failed to create transparent listener",
        {Err("transparent proxy mode is not available in this build"), {"addr", cfg.Listen}});
  }

  int sig = signals.Wait();
  log.Info("shutdown signal received", {{"signal", SignalName(sig)}});
  root.request_stop();

  log.Info("postwick stopped");
  root.request_stop();
  return 0;
}

}  // namespace
}  // namespace postwick

int main(int argc, char** argv) { return postwick::run(argc, argv); }
