// CheckWindowLimit through the pooled client, side by side with a raw EVALSHA
// of the same script on a bare hiredis context, against a local redis-server
// that the benchmark starts itself.
#include <hiredis/hiredis.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "store/client.hpp"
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

}  // namespace

BENCHMARK_MAIN();
