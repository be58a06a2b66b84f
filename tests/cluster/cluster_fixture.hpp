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
#include "support/log_capture.hpp"
#include "support/redis_server.hpp"
#include "support/tempdir.hpp"

namespace postwick::clustertest {

using namespace std::chrono_literals;

using testing::LogCapture;

// An `nft` first on PATH that appends its arguments, one per line, to a file
// and ends each call with "--"; it fails while the file "fail" exists, and
// cannot be found at all while SetMissing(true) holds.
class FakeNft {
 public:
  FakeNft() {
    calls_ = dir_.Write("calls", "");
    failFlag_ = (dir_.Path() / "fail").string();
    dir_.Write("bin/nft",
               "#!/bin/sh\n"
               "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + calls_ + "'; done\n"
               "echo -- >> '" + calls_ + "'\n"
               "if [ -e '" + failFlag_ + "' ]; then echo 'Error: refused' >&2; exit 1; fi\n",
               true);
    const char* old = std::getenv("PATH");
    oldPath_ = old ? old : "";
    path_ = (dir_.Path() / "bin").string() + ":" + oldPath_;
    ::setenv("PATH", path_.c_str(), 1);
  }
  ~FakeNft() { ::setenv("PATH", oldPath_.c_str(), 1); }
  FakeNft(const FakeNft&) = delete;
  FakeNft& operator=(const FakeNft&) = delete;

  // Every call since the last Clear as "add|delete <set> <element>", sorted:
  // passes walk unordered store replies, so only the multiset is stable.
  // A call that does not have the five-argument shape is kept verbatim.
  std::vector<std::string> Calls() const {
    std::ifstream in(calls_);
    std::vector<std::string> out;
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) {
      if (line != "--") {
        args.push_back(line);
        continue;
      }
      bool shaped = args.size() == 5 && args[1] == "element" && args[2] == "inet postwick" &&
                    args[4].starts_with("{ ") && args[4].ends_with(" }");
      if (shaped) {
        out.push_back(args[0] + " " + args[3] + " " + args[4].substr(2, args[4].size() - 4));
      } else {
        std::string raw = "unexpected:";
        for (auto& a : args) raw += " [" + a + "]";
        out.push_back(raw);
      }
      args.clear();
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  void Clear() const { std::ofstream(calls_, std::ios::trunc); }
  void SetFailing(bool fail) const {
    if (fail)
      std::ofstream(failFlag_) << "";
    else
      std::remove(failFlag_.c_str());
  }
  // A search path of one empty directory: no nft anywhere.
  void SetMissing(bool missing) const {
    std::string empty = (dir_.Path() / "empty").string();
    std::filesystem::create_directories(empty);
    ::setenv("PATH", missing ? empty.c_str() : path_.c_str(), 1);
  }

 private:
  testing::TempDir dir_;
  std::string calls_;
  std::string failFlag_;
  std::string oldPath_;
  std::string path_;
};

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

// Polls cond until it holds; fails the test after a generous limit. For
// waiting on a background thread's first pass, never for measuring speed.
inline bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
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
