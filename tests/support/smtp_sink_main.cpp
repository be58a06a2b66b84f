// smtp_sink: accepts every SMTP message and prints one JSON line per message
// on standard output: {"peer":...,"helo":...,"from":...,"rcpts":[...],"bytes":N,"subject":...}.
// Stops on SIGINT or SIGTERM.
//
//   smtp_sink [-listen HOST:PORT]     (default [::]:25, IPv4 and IPv6)

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "support/smtp_sink.hpp"

namespace {

// Splits at the last colon so IPv6 addresses keep their inner colons: "[::1]:2525" gives host
// "::1" and port 2525, and ":25" gives "::" and 25. Only ports 1 to 65535 pass.
bool splitListen(const std::string& text, std::string& host, int& port) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "::";
  try {
    port = std::stoi(text.substr(colon + 1));
  } catch (const std::exception&) {
    return false;
  }
  return port > 0 && port < 65536;
}

// Walks the header lines split at CRLF until the first empty line. It returns the text after the
// first line that starts with "subject:" in any case, with leading spaces removed, or "" when no
// such line exists.
std::string subjectOf(const std::string& data) {
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find("\r\n", pos);
    if (end == std::string::npos) end = data.size();
    if (end == pos) break;  // end of the header
    std::string line = data.substr(pos, end - pos);
    if (line.size() > 8 && strncasecmp(line.c_str(), "subject:", 8) == 0) {
      size_t v = line.find_first_not_of(' ', 8);
      return v == std::string::npos ? "" : line.substr(v);
    }
    pos = end + 2;
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "[::]:25";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "-listen" || a == "--listen") && i + 1 < argc) {
      listen = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [-listen HOST:PORT]\n", argv[0]);
      return 2;
    }
  }
  postwick::testing::SmtpSink::Options opts;
  if (!splitListen(listen, opts.host, opts.port)) {
    std::fprintf(stderr, "smtp_sink: bad listen address %s\n", listen.c_str());
    return 2;
  }

  // The signals are blocked before Start creates the sink's threads, which inherit this mask, so
  // SIGINT and SIGTERM stay pending for sigwait below instead of ending the process.
  sigset_t stopSet;
  sigemptyset(&stopSet);
  sigaddset(&stopSet, SIGINT);
  sigaddset(&stopSet, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSet, nullptr);

  // onMessage runs on each connection's serving thread, so output lines are serialized under this
  // lock.
  std::mutex outMu;
  opts.onMessage = [&](const postwick::testing::SmtpMessage& m) {
    nlohmann::json line = {{"peer", m.peer},   {"helo", m.helo},         {"from", m.from},
                           {"rcpts", m.rcpts}, {"bytes", m.data.size()}, {"subject", subjectOf(m.data)}};
    std::lock_guard lock(outMu);
    // The replace handler substitutes invalid UTF-8 from the client instead of letting dump throw.
    std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
  };

  std::unique_ptr<postwick::testing::SmtpSink> sink;
  try {
    sink = postwick::testing::SmtpSink::Start(opts);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "smtp_sink: listening on %s\n", listen.c_str());

  int sig = 0;
  // The main thread sleeps here until a stop signal arrives; Stop then cuts connections and waits
  // for the sink's threads.
  sigwait(&stopSet, &sig);
  sink->Stop();
  return 0;
}
