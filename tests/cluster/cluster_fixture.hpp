#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "firewall/manager.hpp"
#include "store/client.hpp"
#include "support/clock.hpp"
#include "support/eventually.hpp"
#include "support/fake_nft.hpp"
#include "support/log_capture.hpp"
#include "support/redis_server.hpp"
#include "support/tempdir.hpp"

namespace postwick::clustertest {

using namespace std::chrono_literals;

using testing::Eventually;
using testing::FakeNft;
using testing::LogCapture;
using testing::T0;

// The two ways a set change fails: nft runs and refuses, or it cannot be
// started at all.
struct NftFault {
  const char* name;
  void (FakeNft::*set)(bool) const;
};
inline constexpr NftFault kNftFaults[] = {{"nft refuses", &FakeNft::SetFailing}, {"nft missing", &FakeNft::SetMissing}};

inline std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// One redis-server for the whole binary; each test starts from an empty store
// with a fresh client, the real set manager over a fake nft, and a captured log.
class ClusterTest : public ::testing::Test {
 protected:
  static testing::RedisServer& Server() { return testing::SharedRedisServer(); }

  void SetUp() override {
    Server().Start();  // a fresh, empty server also after a test that stopped it
    auto c = store::Client::NewClient(Server().Addr(), "", 0, 2, Logger());
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    client_ = std::move(*c);
    nft_ = std::make_unique<firewall::Manager>("inet postwick", logs_.Log("nftables"));
  }

  std::string Cli(const std::vector<std::string>& args) const { return Server().Cli(args); }

  LogCapture logs_;
  FakeNft fakeNft_;
  std::unique_ptr<store::Client> client_;
  std::unique_ptr<firewall::Manager> nft_;
};

}  // namespace postwick::clustertest
