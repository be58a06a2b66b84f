#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "store/client.hpp"
#include "support/clock.hpp"
#include "support/log_capture.hpp"
#include "support/redis_server.hpp"
#include "support/tempdir.hpp"

namespace postwick::store::testutil {

using namespace std::chrono;
using namespace std::chrono_literals;

// Log lines written by a client, kept in a file.
using testing::LogCapture;
using testing::ManualClock;
using testing::T0;

// One redis-server for the whole binary; every test starts from an empty store
// with a fresh client on a manual clock.
class StoreTest : public ::testing::Test {
 protected:
  static testing::RedisServer& Server() { return testing::SharedRedisServer(); }

  void SetUp() override {
    Server().FlushAll();
    client_ = MakeClient();
  }

  std::unique_ptr<Client> MakeClient(ClientOptions opts = {}) {
    opts.Clock = clock_.Fn();
    auto c = Client::NewClient(Server().Addr(), "", 0, 4, logs_.Log("redis"), std::move(opts));
    if (!c) ADD_FAILURE() << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  std::string Cli(const std::vector<std::string>& args) { return Server().Cli(args); }

  // The key's expiry was just set to want seconds (Redis counts down in real time).
  ::testing::AssertionResult TTLNear(const std::string& key, int want) {
    std::string got = Cli({"TTL", key});
    int ttl = std::atoi(got.c_str());
    if (ttl <= want && ttl > want - 5) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "TTL of " << key << " is " << got << ", want " << want;
  }

  ManualClock clock_{T0()};
  LogCapture logs_;
  std::unique_ptr<Client> client_;
};

}  // namespace postwick::store::testutil
