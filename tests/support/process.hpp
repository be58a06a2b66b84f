#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace postwick::testing {

// A child process with its standard output and error captured. Used to run
// the real daemon and real tools in tests.
class Process {
 public:
  // argv[0] is looked up on PATH. env entries are added to (or replace) the
  // test's environment; an empty value unsets the variable.
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig);

  // Waits until the captured standard output contains text; false on time-out
  // or when the process ended first.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);

  // Waits for the process to end; nullopt on time-out (the process is left running).
  struct Exit {
    int status = -1;    // exit status when it exited
    int signal = 0;     // the signal that ended it, 0 when it exited
  };
  std::optional<Exit> Wait(std::chrono::milliseconds timeout);

  // What was captured so far.
  std::string Stdout();
  std::string Stderr();

 private:
  void pump(int timeoutMs);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<Exit> exit_;
};

// Runs a command to its end (at most timeout) and returns its exit status
// with the combined output.
struct RunResult {
  int status = -1;
  std::string output;
};
RunResult Run(std::vector<std::string> argv, std::chrono::milliseconds timeout = std::chrono::seconds(30));
// Shell-free convenience for test set-up steps: fails the test on a non-zero status.
std::string MustRun(std::vector<std::string> argv);

}  // namespace postwick::testing
