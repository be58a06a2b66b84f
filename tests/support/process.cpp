/*
 * Runs child programs with posix_spawnp and captures their standard output and error through two
 * pipes that the parent reads only when pump is called. Every reader (WaitForOutput, Wait, Stdout,
 * Stderr) pumps first, so output collects in out_ and err_ only while the caller waits or asks for
 * it. A child that fills a pipe blocks until one of them runs. Wait and WaitForOutput reap the
 * child with non-blocking waitpid and record the result in exit_; after that, Signal and the
 * destructor leave the pid alone. Run and MustRun wrap one Process for commands that run to
 * completion.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace postwick::testing {

namespace {

// Builds the child's environment from the test's own. An entry in extra replaces the inherited
// value, an empty value drops the variable, and entries without '=' are skipped; the std::map
// yields the result sorted by name.
std::vector<std::string> buildEnv(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) {
    if (v.empty())
      env.erase(k);
    else
      env[k] = v;
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the pipe descriptors out of the child except for the dup2 copies on
  // descriptors 1 and 2.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  // Standard input is /dev/null, so a child that reads input sees end of file at once.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // The child starts with no blocked signals and with SIGINT, SIGTERM and SIGPIPE at their default
  // action, whatever the test runner set, so Signal(SIGTERM) ends it.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGINT);
  sigaddset(&def, SIGTERM);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  auto envStrings = buildEnv(env);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int rc = posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent's write ends are closed so the read ends report hang-up once the child closes its
  // copies.
  close(outPipe[1]);
  close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error(std::string("spawn ") + argv[0] + ": " + std::strerror(rc));
  }
}

// A child that was never reaped is killed and reaped, so no process or zombie outlives the object.
Process::~Process() {
  if (pid_ > 0 && !exit_) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

void Process::Signal(int sig) {
  if (pid_ > 0 && !exit_) kill(pid_, sig);
}

// Reads at most one 8192-byte block from each ready pipe per call, waiting up to timeoutMs;
// callers loop to collect more. A read of 0 at end of file appends nothing.
void Process::pump(int timeoutMs) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  int n = poll(fds, 2, timeoutMs);
  if (n <= 0) return;
  char buf[8192];
  for (int i = 0; i < 2; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
    ssize_t r = read(fds[i].fd, buf, sizeof buf);
    if (r > 0) (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(r));
  }
}

// Checks the output before and after each 50 ms pump. Once the child has ended, two immediate
// pumps collect what is still in the pipes before the last check.
bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (out_.find(text) != std::string::npos) return true;
    pump(50);
    if (out_.find(text) != std::string::npos) return true;
    if (!exit_) {
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        exit_ = Exit{WIFEXITED(st) ? WEXITSTATUS(st) : -1, WIFSIGNALED(st) ? WTERMSIG(st) : 0};
        pump(0);
        pump(0);
        return out_.find(text) != std::string::npos;
      }
    } else {
      return false;
    }
  }
  return false;
}

// Polls waitpid and pumps the pipes between polls, so a child writing a lot does not block on a
// full pipe. After the exit, the drain loop stops at the first round that adds nothing, after at
// most 50 rounds.
std::optional<Process::Exit> Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exit_) {
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exit_ = Exit{WIFEXITED(st) ? WEXITSTATUS(st) : -1, WIFSIGNALED(st) ? WTERMSIG(st) : 0};
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    pump(20);
  }
  // Drain what is left in the pipes.
  for (int i = 0; i < 50; ++i) {
    size_t before = out_.size() + err_.size();
    pump(10);
    if (out_.size() + err_.size() == before) break;
  }
  return exit_;
}

std::string Process::Stdout() {
  pump(0);
  return out_;
}

std::string Process::Stderr() {
  pump(0);
  return err_;
}

// On time-out the status is -1 and the destructor of p kills the command. The output is stdout
// followed by stderr, not interleaved.
RunResult Run(std::vector<std::string> argv, std::chrono::milliseconds timeout) {
  Process p(std::move(argv));
  auto exit = p.Wait(timeout);
  RunResult r;
  r.status = exit ? exit->status : -1;
  r.output = p.Stdout() + p.Stderr();
  return r;
}

std::string MustRun(std::vector<std::string> argv) {
  // The command text is built before argv is moved into Run; EXPECT_EQ records the failure and the
  // test goes on.
  std::string cmd;
  for (const auto& a : argv) cmd += a + " ";
  RunResult r = Run(std::move(argv));
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.output;
  return r.output;
}

}  // namespace postwick::testing
