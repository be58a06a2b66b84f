#pragma once

#include <string>
#include <vector>

#include "support/tempdir.hpp"

namespace postwick::testing {

// An `nft` put first on PATH for the life of the object (PATH is restored
// afterwards). Each run records, under its process id, its arguments, what
// its standard input is and its signal state, and succeeds silently. While
// failing it writes "out one", the failure text (nft's message for a
// missing element when empty) on standard error and "out two", and exits 1.
class FakeNft {
 public:
  FakeNft();
  ~FakeNft();
  FakeNft(const FakeNft&) = delete;
  FakeNft& operator=(const FakeNft&) = delete;

  struct Run {
    std::vector<std::string> args;
    std::string stdinTarget;  // where fd 0 pointed
    std::string signals;      // the SigBlk/SigIgn lines of /proc/self/status
  };
  // Every run since the last Clear, in no particular order.
  std::vector<Run> Runs() const;
  // Every run since the last Clear as "add|delete <set> <element>", sorted;
  // a run without the five-argument shape of a set change is kept verbatim.
  std::vector<std::string> Calls() const;
  // Forgets the runs so far.
  void Clear() const;

  // Every later run fails with message (see above), until SucceedRuns.
  void FailRuns(const std::string& message = "") const;
  void SucceedRuns() const;
  // FailRuns with a refusal that names no missing element, or SucceedRuns.
  void SetFailing(bool fail) const;
  // PATH is one empty directory (no nft anywhere), or back to the fake first.
  void SetMissing(bool missing) const;
  // PATH is exactly path, until SetMissing or the end of the object.
  void SetPath(const std::string& path) const;
  // Every later run hangs (a sleep it starts holds its output open too)
  // until it is killed; false lets later runs end again.
  void HangRuns(bool hang = true) const;
  // Waits up to 10 s until some run has reached its hang.
  bool AwaitHangingRun() const;

 private:
  TempDir dir_;
  std::string oldPath_;
  std::string path_;
};

}  // namespace postwick::testing
