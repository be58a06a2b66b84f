/*
 * Manages one redis-server child on a port chosen at construction, with saving and the append-only
 * file off and a private temporary working directory. Start kills any earlier instance, then polls
 * with redis-cli PING until the server answers.
 */
#include "support/redis_server.hpp"

#include <signal.h>

#include <stdexcept>
#include <thread>

namespace postwick::testing {

RedisServer::RedisServer() : port_(FreePort()) {}

RedisServer::~RedisServer() { Stop(); }

void RedisServer::Start() {
  Stop();
  proc_ = std::make_unique<Process>(std::vector<std::string>{
      "redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "",
      "--appendonly", "no", "--dir", dir_.Path().string(), "--daemonize", "no", "--loglevel", "warning"});
  // 200 tries with 25 ms pauses give the server at least five seconds to come up.
  for (int i = 0; i < 200; ++i) {
    RunResult r = Run({"redis-cli", "-p", std::to_string(port_), "PING"}, std::chrono::seconds(2));
    if (r.output.find("PONG") != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  throw std::runtime_error("redis-server did not start on port " + std::to_string(port_));
}

void RedisServer::Stop() {
  if (!proc_) return;
  // SIGKILL is enough because nothing is persisted.
  proc_->Signal(SIGKILL);
  proc_->Wait(std::chrono::seconds(5));
  proc_.reset();
}

std::string RedisServer::Cli(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"redis-cli", "-p", std::to_string(port_)};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = Run(argv, std::chrono::seconds(10));
  std::string out = r.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

RedisServer& SharedRedisServer() {
  static RedisServer server;
  // The comma expression runs Start once, on the first call, under the thread-safe initialisation
  // of function-local statics. If Start throws, the next call tries again.
  static const bool started = (server.Start(), true);
  (void)started;
  return server;
}

}  // namespace postwick::testing
