#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace postwick {

// Turns SIGINT and SIGTERM into a queue of capacity one.
//
// Construct it first thing in main, before any other thread exists: it blocks
// both signals for the whole process and watches them on a thread of its own.
// Until Arm() is called a signal ends the process the default way; after it,
// the first signal is queued for Wait() and later ones are dropped, so a second
// signal during the stop sequence cannot cut it short.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  void Arm();
  // Blocks until the first signal after Arm(); returns its number.
  int Wait();

 private:
  void watch(std::stop_token st);

  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  std::optional<int> got_;
  std::jthread thread_;
};

// Ignores SIGPIPE for the whole process, so that a write to a socket or pipe
// whose peer has gone fails with EPIPE (and is logged by whoever wrote)
// instead of ending the daemon without a word. Programs the daemon starts get
// the default disposition back from their spawn attributes.
void IgnoreBrokenPipes();

// "terminated" for SIGTERM, "interrupt" for SIGINT.
const char* SignalName(int sig);

}  // namespace postwick
