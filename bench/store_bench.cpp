// CheckWindowLimit through the pooled client, side by side with a raw EVALSHA
// of the same script on a bare hiredis context, against a local redis-server
// that the benchmark starts itself.
#include <hiredis/hiredis.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "config/config.hpp"
#include "firewall/set_manager.hpp"
#include "policy/engine.hpp"
#include "store/client.hpp"
#include "support/process.hpp"
#include "support/redis_server.hpp"

namespace {

using postwick::store::Client;

postwick::testing::RedisServer& server() {
  static postwick::testing::RedisServer s;
  static const bool started = (s.Start(), true);
  (void)started;
  return s;
}

std::string windowScript() {
  std::ifstream in(std::string(POSTWICK_SOURCE_DIR) + "/src/store/scripts/window_limit.lua");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

constexpr int64_t kWindowSecs = 1;  // keeps the set small: members older than a second are trimmed
constexpr int64_t kLimit = int64_t{1} << 60;

void BM_CheckWindowLimit(benchmark::State& state) {
  auto c = Client::NewClient(server().Addr(), "", 0, 1, postwick::Logger());
  if (!c) {
    state.SkipWithError(c.error().Message().c_str());
    return;
  }
  std::string key = postwick::store::IPConnWindowKey("192.0.2.1");
  int64_t n = 0;
  for (auto _ : state) {
    auto r = (*c)->CheckWindowLimit(key, kWindowSecs, kLimit, "bench-session", std::to_string(++n));
    if (!r || !r->Allowed) {
      state.SkipWithError("window check failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawEvalSha(benchmark::State& state) {
  std::unique_ptr<redisContext, decltype(&redisFree)> ctx(redisConnect("127.0.0.1", server().Port()), &redisFree);
  if (!ctx || ctx->err) {
    state.SkipWithError("connect failed");
    return;
  }
  std::string text = windowScript();
  auto* loaded = static_cast<redisReply*>(redisCommand(ctx.get(), "SCRIPT LOAD %b", text.data(), text.size()));
  if (!loaded || loaded->type != REDIS_REPLY_STRING) {
    state.SkipWithError("SCRIPT LOAD failed");
    return;
  }
  std::string sha(loaded->str, loaded->len);
  freeReplyObject(loaded);

  std::string key = postwick::store::IPConnWindowKey("192.0.2.2");
  std::string window = std::to_string(kWindowSecs), limit = std::to_string(kLimit);
  int64_t n = 0;
  for (auto _ : state) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    std::string now = postwick::store::FormatFloat(static_cast<double>(ns / 1'000'000'000) +
                                                   static_cast<double>(ns % 1'000'000'000) / 1e9);
    std::string member = "bench-session:" + std::to_string(++n);
    const char* argv[] = {"EVALSHA", sha.c_str(), "1", key.c_str(), window.c_str(), limit.c_str(), now.c_str(),
                          member.c_str()};
    size_t lens[] = {7, sha.size(), 1, key.size(), window.size(), limit.size(), now.size(), member.size()};
    auto* r = static_cast<redisReply*>(redisCommandArgv(ctx.get(), 8, argv, lens));
    bool ok = r && r->type == REDIS_REPLY_ARRAY && r->elements == 2 && r->element[0]->integer == 1;
    if (r) freeReplyObject(r);
    if (!ok) {
      state.SkipWithError("EVALSHA failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_CheckWindowLimit)->UseRealTime();
BENCHMARK(BM_RawEvalSha)->UseRealTime();

// Resolve of a mapped customer with a stored configuration and reputation
// on, directly (arg 0) and through a forwarder that delays each direction by
// 1 ms (arg 1), as a store across a network would. BM_ResolveOneReadEach
// issues the same reads one round trip each, as Resolve used to;
// BM_Resolve is the engine's own, with the independent reads pipelined.
// Time per item / 2 ms approximates the round trips through the forwarder.

class NoSets final : public postwick::firewall::SetManager {
 public:
  postwick::Status AddToSet(std::string_view, std::string_view) override { return {}; }
  postwick::Status RemoveFromSet(std::string_view, std::string_view) override { return {}; }
};

// The forwarder in front of the bench's server, started on first use: the
// program named by DELAY_PROXY, run as DELAY_PROXY LISTEN TARGET DELAY_MS.
// Empty when DELAY_PROXY is not set.
std::string delayedAddr() {
  static const std::string addr = [] {
    const char* prog = std::getenv("DELAY_PROXY");
    if (!prog || !*prog) return std::string();
    const int port = postwick::testing::FreePort();
    static postwick::testing::Process proxy(
        {prog, "127.0.0.1:" + std::to_string(port), server().Addr(), "1"});
    return "127.0.0.1:" + std::to_string(port);
  }();
  return addr;
}

std::unique_ptr<Client> resolveClient(benchmark::State& state) {
  std::string addr = state.range(0) == 0 ? server().Addr() : delayedAddr();
  if (addr.empty()) {
    state.SkipWithError("set DELAY_PROXY to run through a delaying forwarder");
    return nullptr;
  }
  server().Cli({"SET", postwick::store::IPKey("192.0.2.9"), "c1"});
  server().Cli({"HSET", postwick::store::CustomerConfigKey("c1"), "blocked", "false", "limit", "10"});
  for (int i = 0; i < 200; ++i) {  // the forwarder may still be starting
    if (auto c = Client::NewClient(addr, "", 0, 1, postwick::Logger())) return std::move(*c);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  state.SkipWithError("no store");
  return nullptr;
}

void BM_ResolveOneReadEach(benchmark::State& state) {
  auto c = resolveClient(state);
  if (!c) return;
  const std::string ip = "192.0.2.9";
  for (auto _ : state) {
    auto id = c->LookupIP(ip);
    auto blocked = c->IsIPBlocked(ip);
    auto cfg = c->GetCustomerConfig(*id);
    auto s1 = c->GetReputationScore(postwick::store::IPRepKey(ip));
    auto s2 = c->GetReputationScore(postwick::store::CustomerRepKey(*id));
    if (!id || !blocked || !cfg || !s1 || !s2) {
      state.SkipWithError("read failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Resolve(benchmark::State& state) {
  auto c = resolveClient(state);
  if (!c) return;
  NoSets sets;
  postwick::config::Config cfg;
  cfg.ReputationEnabled = true;
  postwick::policy::Engine engine(*c, sets, cfg, postwick::Logger());
  for (auto _ : state) {
    auto r = engine.Resolve("192.0.2.9");
    if (!r || r->Decision != postwick::policy::Decision::Allow) {
      state.SkipWithError("resolve failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ResolveOneReadEach)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_Resolve)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
