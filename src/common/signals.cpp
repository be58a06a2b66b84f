/*
 * Blocks SIGINT and SIGTERM for the process and collects them on a dedicated thread with
 * sigtimedwait. The wait times out every 200 ms so the thread can notice a stop request. Before
 * Arm, a received signal is raised again with its default action. After Arm, the first signal is
 * stored and wakes Wait.
 */
#include "common/signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>

namespace postwick {

namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

StopSignals::StopSignals() {
  sigset_t set = stopSet();
  // Threads created later inherit this mask, which is why the object must exist before any other
  // thread.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::jthread([this](std::stop_token st) { watch(st); });
}

StopSignals::~StopSignals() {
  thread_.request_stop();
  thread_.join();
}

void StopSignals::watch(std::stop_token st) {
  sigset_t set = stopSet();
  const timespec tick{0, 200 * 1000 * 1000};
  while (!st.stop_requested()) {
    int sig = sigtimedwait(&set, nullptr, &tick);
    if (sig < 0) continue;  // EAGAIN on the tick, EINTR
    std::unique_lock lock(mu_);
    if (!armed_) {
      // Not yet armed: the signal ends the process as it would by default.
      lock.unlock();
      // Restoring the default action and unblocking just this signal makes raise deliver it with
      // its normal effect.
      signal(sig, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      raise(sig);
      continue;
    }
    if (!got_) {
      got_ = sig;
      cv_.notify_all();
    }
  }
}

void StopSignals::Arm() {
  std::lock_guard lock(mu_);
  armed_ = true;
}

int StopSignals::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return got_.has_value(); });
  return *got_;
}

void IgnoreBrokenPipes() {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGPIPE, &ign, nullptr);
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    default: return "signal";
  }
}

}  // namespace postwick
