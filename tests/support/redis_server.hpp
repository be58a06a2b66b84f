#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace postwick::testing {

// A private redis-server on a free loopback port, without persistence.
// Each test binary starts its own; nothing is shared between binaries.
class RedisServer {
 public:
  RedisServer();
  ~RedisServer();

  // Starts (or restarts on the same port) and waits until it answers PING.
  void Start();
  void Stop();

  int Port() const { return port_; }
  // The running server's process ID (to stop and continue it); -1 when not running.
  pid_t Pid() const { return proc_ ? proc_->Pid() : -1; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Runs one command through redis-cli and returns its raw output (trimmed).
  std::string Cli(const std::vector<std::string>& args) const;
  void FlushAll() const { Cli({"FLUSHALL"}); }

 private:
  int port_;
  TempDir dir_;
  std::unique_ptr<Process> proc_;
};

// One server for the whole test binary, started on first use and stopped
// when the binary exits.
RedisServer& SharedRedisServer();

}  // namespace postwick::testing
