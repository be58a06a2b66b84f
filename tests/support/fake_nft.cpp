/*
 * Puts a fake `nft` shell script first on PATH and reads back what each of its runs recorded. The
 * constructor writes the script into a temporary directory and prepends that directory's `bin` to
 * PATH. Each run writes files named by its process id under `runs/`. Its arguments are written
 * last, through a rename to `.args`, so Runs and Calls only see runs whose records are complete.
 * The files `fail` and `hang` in the same directory steer every later run: the Fail, Succeed and
 * Hang methods create or remove them, and the script tests for them each time it starts.
 */
#include "support/fake_nft.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <chrono>

namespace postwick::testing {

namespace fs = std::filesystem;

namespace {

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Splits on newlines and drops them, so "a\nb\n" gives {"a", "b"} with no empty last element.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace

FakeNft::FakeNft() {
  const char* old = std::getenv("PATH");
  // An unset PATH is kept as empty, so the destructor leaves PATH set to an empty string rather
  // than unset.
  oldPath_ = old ? old : "";
  fs::create_directories(dir_.Path() / "bin");
  fs::create_directories(dir_.Path() / "runs");
  const std::string d = dir_.Path().string();
  dir_.Write("bin/nft",
             "#!/bin/sh\n"
             "rec='" + d + "/runs/'$$\n"
             // First and with builtins only: dash clears its signal mask
             // once it has waited for a child of its own.
             "while IFS= read -r l; do case \"$l\" in Sig[BI]*) printf '%s\\n' \"$l\";; esac; done"
             " < /proc/$$/status > \"$rec.signals\"\n"
             "readlink /proc/self/fd/0 > \"$rec.stdin\"\n"
             // The arguments last: a run counts once they are all there.
             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$rec.tmp\"\n"
             "mv \"$rec.tmp\" \"$rec.args\"\n"
             "if [ -f '" + d + "/hang' ]; then : > \"$rec.hanging\"; sleep 1000; fi\n"
             "if [ -f '" + d + "/fail' ]; then\n"
             "  printf 'out one\\n'\n"
             "  if [ -s '" + d + "/fail' ]; then cat '" + d + "/fail' >&2\n"
             "  else printf 'Error: Could not process rule: No such file or directory\\n' >&2; fi\n"
             "  printf 'out two\\n'\n"
             "  exit 1\n"
             "fi\n",
             true);
  // Kept so that SetMissing(false) can put the fake back first on PATH.
  path_ = (dir_.Path() / "bin").string() + ":" + oldPath_;
  ::setenv("PATH", path_.c_str(), 1);
}

FakeNft::~FakeNft() { ::setenv("PATH", oldPath_.c_str(), 1); }

std::vector<FakeNft::Run> FakeNft::Runs() const {
  std::vector<Run> out;
  // Only `.args` files count, because the script renames them into place after `.stdin` and
  // `.signals` are written; a run still starting is skipped.
  for (const auto& e : fs::directory_iterator(dir_.Path() / "runs")) {
    if (e.path().extension() != ".args") continue;
    fs::path base = e.path();
    base.replace_extension();
    out.push_back({lines(slurp(e.path())), slurp(base.string() + ".stdin"), slurp(base.string() + ".signals")});
  }
  return out;
}

std::vector<std::string> FakeNft::Calls() const {
  std::vector<std::string> out;
  for (const Run& r : Runs()) {
    const auto& a = r.args;
    // For example {"add", "element", "inet postwick", "killswitch", "{ 25 }"} becomes "add
    // killswitch 25"; the substr strips the leading "{ " and the trailing " }".
    const bool shaped = a.size() == 5 && a[1] == "element" && a[2] == "inet postwick" && a[4].starts_with("{ ") &&
                        a[4].ends_with(" }");
    if (shaped) {
      out.push_back(a[0] + " " + a[3] + " " + a[4].substr(2, a[4].size() - 4));
    } else {
      std::string raw = "unexpected:";
      for (const auto& s : a) raw += " [" + s + "]";
      out.push_back(raw);
    }
  }
  // Directory order is unspecified, so sorting lets tests compare against a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

void FakeNft::Clear() const {
  fs::remove_all(dir_.Path() / "runs");
  fs::create_directories(dir_.Path() / "runs");
}

// A non-empty message replaces nft's missing-element text, because the script checks the file with
// `-s`.
void FakeNft::FailRuns(const std::string& message) const { dir_.Write("fail", message); }

void FakeNft::SucceedRuns() const { fs::remove(dir_.Path() / "fail"); }

// The refusal text is non-empty, so runs do not fall back to the missing-element message.
void FakeNft::SetFailing(bool fail) const {
  if (fail)
    FailRuns("Error: refused\n");
  else
    SucceedRuns();
}

// The directory holds nothing, so no program at all is found through PATH while it is set.
void FakeNft::SetMissing(bool missing) const {
  const std::string empty = (dir_.Path() / "empty").string();
  fs::create_directories(empty);
  ::setenv("PATH", missing ? empty.c_str() : path_.c_str(), 1);
}

void FakeNft::SetPath(const std::string& path) const { ::setenv("PATH", path.c_str(), 1); }

void FakeNft::HangRuns(bool hang) const {
  if (hang) {
    dir_.Write("hang", "");
  } else {
    fs::remove(dir_.Path() / "hang");
  }
}

// 2000 polls of 5 ms make the 10 s limit; the script creates the `.hanging` file just before its
// sleep.
bool FakeNft::AwaitHangingRun() const {
  for (int i = 0; i < 2000; ++i) {
    for (const auto& e : fs::directory_iterator(dir_.Path() / "runs"))
      if (e.path().extension() == ".hanging") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace postwick::testing
