// postwick: polices the outbound SMTP traffic of a hosting node.
//
// The entry builds every component in a fixed order, starts the background
// tasks under one stop source, runs the data path of the configured mode,
// waits for SIGINT or SIGTERM and stops.

#include <fmt/format.h>
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <string>

#include <chrono>
#include <memory>
#include <thread>

#include "api/metrics.hpp"
#include "cluster/blocksync.hpp"
#include "cluster/globalstate.hpp"
#include "cluster/globalsync.hpp"
#include "cluster/nodestate.hpp"
#include "api/server.hpp"
#include "common/log.hpp"
#include "common/signals.hpp"
#include "common/version.hpp"
#include "config/config.hpp"
#include "filter/filter.hpp"
#include "firewall/manager.hpp"
#include "firewall/queued_set_manager.hpp"
#include "policy/engine.hpp"
#include "proxy/proxy.hpp"
#include "store/client.hpp"
#include "store/pool.hpp"
#include "store/writer.hpp"

namespace postwick {
namespace {

// Carries the store client's breaker changes and dropped writes into the metric set.
class StoreMetrics final : public store::AvailabilityObserver, public store::DropObserver {
 public:
  explicit StoreMetrics(api::Metrics& m) : m_(m) {}
  void StoreAvailable(bool available) override { m_.SetStoreAvailable(available); }
  void WriteDropped() override { m_.StoreWritesDropped.WithLabelValues().Increment(); }

 private:
  api::Metrics& m_;
};

constexpr const char* kDefaultConfigPath = "/etc/postwick/config.yaml";

void usage(FILE* out, const char* prog) {
  std::fprintf(out,
               "Usage of %s:\n"
               "  -config string\n"
               "    \tpath to config file (default \"%s\")\n",
               prog, kDefaultConfigPath);
}

// The option name of a command-line element: "-conf=x" and "--conf" give "conf".
std::string_view optionName(std::string_view arg) {
  arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
  return arg.substr(0, arg.find('='));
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
    // Without short options and without permutation each option is one
    // element (two with a separate argument), starting at optind.
    const int at = optind;
    int c = getopt_long_only(argc, argv, "+", longOpts, nullptr);
    if (c == -1) break;
    // getopt accepts any unambiguous prefix ("-c", "-conf="); only the
    // names themselves are options here.
    if (c != '?' && c != ':' && at < argc) {
      std::string_view name = optionName(argv[at]);
      if (name != "config" && name != "help" && name != "h") {
        std::fprintf(stderr, "flag provided but not defined: -%.*s\n", static_cast<int>(name.size()), name.data());
        usage(stderr, argv[0]);
        return 2;
      }
    }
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

[[noreturn]] void die(const Logger& log, std::string_view message, LogFields fields) {
  log.Fatal(message, fields);
  std::_Exit(1);
}

// Opens the transparent listener and starts the accept loop; sessions run
// their store calls on as many workers as the store pool has connections.
std::unique_ptr<proxy::Proxy> startProxy(const config::Config& cfg, policy::Engine& engine, api::Metrics& metrics,
                                         const Logger& log) {
  const int64_t storeConns = cfg.Redis.PoolSize > 0 ? cfg.Redis.PoolSize
                                                    : 10 * static_cast<int64_t>(std::thread::hardware_concurrency());
  proxy::Options opts{
      .MaxConnections = cfg.MaxConnections,
      .SupportEmail = cfg.SupportEmail,
      .IdleTimeout = std::chrono::seconds(cfg.IdleTimeoutSecs),
      .Workers = static_cast<size_t>(std::max<int64_t>(1, storeConns)),
      .WorkQueue = static_cast<size_t>(cfg.MaxConnections),
      .Inspection = cfg.Inspection,
      .StartTLS = cfg.StartTLS,
  };
  auto prx = proxy::Proxy::New(cfg.Listen, engine, metrics, log, std::move(opts));
  if (!prx) die(log, "failed to create transparent listener", {Err(prx.error()), {"addr", cfg.Listen}});
  log.Info("SMTP proxy listening (legacy proxy mode)", {{"addr", cfg.Listen}});
  (*prx)->Start();
  return std::move(*prx);
}

int run(int argc, char** argv) {
  IgnoreBrokenPipes();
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

  Logger log(STDOUT_FILENO, cfg.LogLevel, LogOptions{.FoldRepeats = true});
  log.Info("postwick starting", {{"version", Version},
                                 {"build_time", BuildTime},
                                 {"mode", cfg.Mode},
                                 {"api_listen", cfg.APIListen}});

  // Statistics and events no decision reads go through the background writer.
  auto client = store::Client::NewClient(cfg.Redis.Addr, cfg.Redis.Password, cfg.Redis.DB, cfg.Redis.PoolSize,
                                         log.With("component", "redis"), {.BackgroundWrites = true});
  if (!client) die(log, "failed to connect to redis", {Err(client.error())});
  store::Client& rc = **client;

  auto nft = firewall::NewManager(cfg.NFTables.Table, log.With("component", "nftables"));
  // The engine's rate-limited set additions run on a worker of their own,
  // so a slow or hung nft never holds a verdict.
  firewall::QueuedSetManager nftQueue(*nft, log.With("component", "nftables"));

  auto engine = policy::NewEngine(rc, nftQueue, cfg, log.With("component", "policy"));

  auto metrics = api::NewMetrics();
  StoreMetrics storeMetrics(*metrics);
  rc.SetObservers(&storeMetrics, &storeMetrics);
  nftQueue.SetDropObserver([&metrics] { metrics->NftAdditionsDropped.WithLabelValues().Increment(); });

  auto server = api::NewServer(cfg.APIListen, [&rc] { return rc.Ping(); }, metrics.get(),
                               log.With("component", "api"));
  // Runs for the life of the process; a failure other than the shutdown ends it.
  std::thread([&server, log] {
    auto served = server->ListenAndServe();
    if (!served && !api::IsServerClosed(served.error())) die(log, "API server failed", {Err(served.error())});
  }).detach();

  std::stop_source root;
  std::vector<std::jthread> tasks;
  auto start = [&](auto& component) {
    tasks.emplace_back([&component, token = root.get_token()](std::stop_token) { component->Run(token); });
  };
  using namespace std::chrono_literals;

  auto blocked = cluster::NewBlockSyncer(rc, *nft,
                                         {.V4Set = cfg.NFTables.BlockedSet,
                                          .V6Set = cfg.NFTables.BlockedSetV6,
                                          .Interval = 30s,
                                          .Log = log.With("component", "blocksync")});
  start(blocked);

  std::shared_ptr<cluster::GlobalStateCache> global =
      cluster::NewGlobalStateCache(rc, {.Interval = 5s, .Log = log.With("component", "globalstate")});
  start(global);
  engine->SetGlobalState(global);

  auto globalSync = cluster::NewGlobalSyncer(rc, *nft,
                                             {.KillSet = cfg.NFTables.KillSwitchSet,
                                              .KillPort = cfg.NFTables.KillSwitchPort,
                                              .V4Set = cfg.NFTables.GlobalAllowSet,
                                              .V6Set = cfg.NFTables.GlobalAllowSetV6,
                                              .Interval = 30s,
                                              .Log = log.With("component", "globalsync")});
  start(globalSync);

  const auto startedAt = std::chrono::system_clock::now();
  std::shared_ptr<cluster::Provider> node =
      cluster::NewProvider(rc, {.NodeID = cfg.NodeID,
                                .Mode = cfg.Mode,
                                .Version = Version,
                                .Base = config::BaseDefaults(cfg),
                                .StaticInfo = cluster::StaticInfo(cfg),
                                .Interval = std::chrono::seconds(cfg.HeartbeatSecs),
                                .StartedAt = startedAt,
                                .Log = log.With("component", "nodestate")});
  start(node);
  engine->SetDefaultsSource(node);

  signals.Arm();
  std::unique_ptr<filter::Filter> flt;
  std::unique_ptr<proxy::Proxy> prx;
  if (cfg.RunMode == config::Mode::Filter) {
    flt = filter::NewFilter(*engine, *metrics, rc, cfg, log.With("component", "filter"));
    Status started = cfg.NFQueueNum < 0 || cfg.NFQueueNum > 65535
                         ? Fail(fmt::format("nfqueue open: queue number {} is outside 0-65535", cfg.NFQueueNum))
                         : flt->Start(root.get_token(), static_cast<uint16_t>(cfg.NFQueueNum));
    if (!started) die(log, "failed to start nfqueue filter", {Err(started.error()), {"queue", cfg.NFQueueNum}});
    log.Info("nfqueue filter running — forwarding SMTP packets", {{"queue", cfg.NFQueueNum}});

    int sig = signals.Wait();
    log.Info("shutdown signal received", {{"signal", SignalName(sig)}});
    root.request_stop();
    log.Info("filter stats at shutdown", {{"packets", flt->Packets.load()},
                                          {"accepted", flt->Accepted.load()},
                                          {"dropped", flt->Dropped.load()},
                                          {"mail_from", flt->MailFrom.load()}});
  } else {
    prx = startProxy(cfg, *engine, *metrics, log);
    int sig = signals.Wait();
    log.Info("shutdown signal received", {{"signal", SignalName(sig)}});
    root.request_stop();
    prx->Close();
  }

  server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  // The last line: whatever the still-running tasks, the filter's stop or the
  // store's close would log from here on is dropped.
  log.Last(LogLevel::Info, "postwick stopped");
  if (flt) flt->Stop();
  if (prx) prx->Close();
  root.request_stop();
  rc.Flush();
  (void)rc.Close();
  // Background tasks are not waited for; they end with the process.
  std::_Exit(0);
}

}  // namespace
}  // namespace postwick

int main(int argc, char** argv) { return postwick::run(argc, argv); }
