/*
 * Checks the Run loop of each of the four background tasks: the first pass happens without waiting
 * an interval, and a stop request ends the wait early. Each task runs alone on a jthread with a
 * one-hour interval. Its first-pass effect is polled, then it is stopped and joined.
 */
#include "cluster/blocksync.hpp"
#include "cluster/globalstate.hpp"
#include "cluster/globalsync.hpp"
#include "cluster/nodestate.hpp"
#include "cluster_fixture.hpp"

namespace postwick::clustertest {
namespace {

class RunTest : public ClusterTest {};

// Every task makes its first pass at once and ends as soon as its token is
// cancelled, although its next pass is an hour away: a wait that ignored the
// token would hang the join below.
TEST_F(RunTest, FirstPassAtOnceAndStopEndsTheWait) {
  constexpr auto kHour = std::chrono::hours(1);
  Cli({"SADD", "postwick:blocked_ips", "192.0.2.7"});
  Cli({"SET", "postwick:global:disabled", "true"});

  auto blocks = cluster::NewBlockSyncer(*client_, *nft_, {.Interval = kHour, .Log = logs_.Log("blocksync")});
  auto state = cluster::NewGlobalStateCache(*client_, {.Interval = kHour, .Log = logs_.Log("globalstate")});
  auto global = cluster::NewGlobalSyncer(*client_, *nft_, {.Interval = kHour, .Log = logs_.Log("globalsync")});
  auto node = cluster::NewProvider(*client_, {.NodeID = "node-run",
                                              .Mode = "proxy",
                                              .Version = "v",
                                              .Interval = kHour,
                                              .StartedAt = std::chrono::system_clock::now(),
                                              .Log = logs_.Log("nodestate")});

  // firstPassDone is each task's own sign of a finished pass: a recorded nft add, the cached
  // disabled flag, or a heartbeat key.
  struct Task {
    std::string name;
    std::function<void(std::stop_token)> run;
    std::function<bool()> firstPassDone;
  };
  const std::vector<Task> tasks = {
      {"blocksync", [&](std::stop_token st) { blocks->Run(st); },
       [&] { return fakeNft_.Calls() == std::vector<std::string>{"add blocked_customers 192.0.2.7"}; }},
      {"globalstate", [&](std::stop_token st) { state->Run(st); }, [&] { return state->Disabled(); }},
      {"globalsync", [&](std::stop_token st) { global->Run(st); },
       [&] { return fakeNft_.Calls() == std::vector<std::string>{"add killswitch 25"}; }},
      {"nodestate", [&](std::stop_token st) { node->Run(st); },
       [&] { return Cli({"EXISTS", "postwick:node:node-run"}) == "1"; }},
  };
  for (const auto& t : tasks) {
    SCOPED_TRACE(t.name);
    // Recorded calls are cleared per task, since blocksync and globalsync both check the exact
    // call list.
    fakeNft_.Clear();
    std::jthread th(t.run);
    EXPECT_TRUE(Eventually(t.firstPassDone));
    // The join returns only if Run notices the stop during its hour-long wait.
    th.request_stop();
    th.join();
  }
}

}  // namespace
}  // namespace postwick::clustertest
