#include "firewall/manager.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

extern char** environ;

namespace postwick::firewall {

namespace {

// Output of a program run to its end: its failure (nullopt for exit status 0)
// and what it wrote to standard output and error, interleaved as written.
struct RunOutput {
  std::optional<Error> failure;
  std::string output;
};

// Owns the spawn attribute objects for one run.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

Error exitError(int status) {
  if (WIFEXITED(status)) return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) return Error("killed by signal " + std::to_string(WTERMSIG(status)));
  return Error("ended with wait status " + std::to_string(status));
}

// Runs file (looked up on PATH) with args (args[0] is the program name) and
// the process's environment; standard input is /dev/null, standard output and
// error share one pipe. The daemon blocks SIGINT/SIGTERM in every thread and
// may ignore others: the child starts with an empty mask and every signal at
// its default disposition. No shell is involved.
RunOutput runCombined(const char* file, char* const* args) {
  RunOutput out;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    out.failure = Error::FromErrno("start nft: pipe", errno);
    return out;
  }
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);

  SpawnSetup sp;
  posix_spawn_file_actions_addopen(&sp.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&sp.actions, writeEnd.Get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&sp.actions, writeEnd.Get(), STDERR_FILENO);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&sp.attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&sp.attr, &all);
  posix_spawnattr_setflags(&sp.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, file, &sp.actions, &sp.attr, args, environ);
  writeEnd.Close();
  if (rc != 0) {
    out.failure = Error::FromErrno("start nft", rc);
    return out;
  }

  char buf[4096];
  for (;;) {
    ssize_t n = ::read(readEnd.Get(), buf, sizeof buf);
    if (n > 0) {
      out.output.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // end of output, or a read error: either way wait for the child
  }
  readEnd.Close();

  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0) {
    out.failure = Error::FromErrno("wait nft", errno);
  } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    out.failure = exitError(status);
  }
  return out;
}

}  // namespace

bool ValidElement(std::string_view element) {
  if (element.empty()) return false;
  for (char c : element) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
              c == ':' || c == '/' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Manager::Manager(std::string table, Logger log) : table_(std::move(table)), log_(std::move(log)) {}

std::unique_ptr<Manager> NewManager(std::string table, Logger logger) {
  return std::make_unique<Manager>(std::move(table), std::move(logger));
}

Status Manager::AddToSet(std::string_view set, std::string_view element) {
  return change("add", "nft add element failed", set, element, false);
}

Status Manager::RemoveFromSet(std::string_view set, std::string_view element) {
  return change("delete", "nft delete element failed", set, element, true);
}

Status Manager::change(const char* verb, std::string_view failMessage, std::string_view set,
                       std::string_view element, bool absentIsDone) const {
  // nft joins its arguments with spaces and parses them as one command line,
  // so an element carrying braces, semicolons or spaces could end the set
  // expression and append commands of its own. Only single value tokens pass.
  if (!ValidElement(element)) {
    Error invalid("invalid element: not a single address, network or port");
    log_.Warn(failMessage, {Err(invalid), {"set", set}, {"element", element}, {"output", ""}});
    return Fail(std::move(invalid));
  }

  std::string verbArg(verb);
  std::string elementArg = "element";
  std::string tableArg = table_;
  std::string setArg(set);
  std::string value = "{ ";
  value += element;
  value += " }";
  std::string program = "nft";
  char* args[] = {program.data(), verbArg.data(), elementArg.data(), tableArg.data(), setArg.data(),
                  value.data(),   nullptr};

  RunOutput res = runCombined("nft", args);
  if (!res.failure) return {};
  log_.Warn(failMessage, {Err(*res.failure), {"set", set}, {"element", element}, {"output", res.output}});
  // nft reports a missing element, set or table with ENOENT's text (the
  // program itself missing is a start failure with no output).
  if (absentIsDone && res.output.find("No such file or directory") != std::string::npos) return {};
  return Fail(std::move(*res.failure));
}

}  // namespace postwick::firewall
