// postwickctl: the operators' command over the shared store.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "ctl/ctl.hpp"

int main(int argc, char** argv) {
  // SIGINT and SIGTERM are taken by a thread of their own and turned into a
  // stop request, which ends a follow or a pending question cleanly.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::stop_source stop;
  std::thread watcher([&] {
    int sig = 0;
    sigwait(&set, &sig);
    stop.request_stop();
  });

  std::vector<std::string> args(argv + 1, argv + argc);
  int code = postwick::ctl::Run(args, {.out = std::cout,
                                       .err = std::cerr,
                                       .interactive = isatty(STDIN_FILENO) == 1,
                                       .stop = stop.get_token()});
  std::cout.flush();
  if (!stop.stop_requested()) pthread_kill(watcher.native_handle(), SIGTERM);
  watcher.join();
  return code;
}
