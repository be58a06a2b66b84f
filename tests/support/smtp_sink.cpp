/*
 * Runs a small SMTP server for tests. Start binds a listening socket, optionally inside a named
 * network namespace, and an acceptor thread hands each connection to its own detached thread
 * running serve. serve speaks enough SMTP to receive messages and passes each accepted one to
 * completed, which stores it. The open sockets, counters and messages are shared between threads
 * under mu_, and cv_ signals both new messages and finished connections. Stop shuts down open
 * sockets, wakes the acceptor through an eventfd, joins it and waits until serving_ is zero.
 */
#include "support/smtp_sink.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace postwick::testing {

namespace {

// A line longer than kMaxLine ends the session. A body over kMaxMessage is still read to its end,
// then refused with 552.
constexpr size_t kMaxLine = 64 * 1024;
constexpr size_t kMaxMessage = 16 * 1024 * 1024;

std::string errnoText(const std::string& op) { return op + ": " + std::strerror(errno); }

std::string peerText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, buf, sizeof buf);
    return buf;
  }
  const auto& a6 = reinterpret_cast<const sockaddr_in6&>(ss);
  if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) {
    inet_ntop(AF_INET, &a6.sin6_addr.s6_addr[12], buf, sizeof buf);
    return buf;
  }
  inet_ntop(AF_INET6, &a6.sin6_addr, buf, sizeof buf);
  return buf;
}

// Creates the listening socket; in the named namespace when one is given.
// setns changes only the calling thread, so a short-lived thread does it and
// the socket keeps that namespace for life.
int listenSocket(const SmtpSink::Options& opts, std::string& err) {
  auto make = [&]() -> int {
    if (!opts.netns.empty()) {
      std::string path = "/run/netns/" + opts.netns;
      int nsFd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (nsFd < 0) {
        err = errnoText("open " + path);
        return -1;
      }
      int rc = setns(nsFd, CLONE_NEWNET);
      close(nsFd);
      if (rc != 0) {
        err = errnoText("setns " + opts.netns);
        return -1;
      }
    }
    sockaddr_storage ss{};
    socklen_t len = 0;
    in6_addr a6{};
    in_addr a4{};
    // The host must be a literal address, and IPv6 is tried first; with IPV6_V6ONLY cleared below,
    // "::" accepts IPv4 connections too.
    if (inet_pton(AF_INET6, opts.host.c_str(), &a6) == 1) {
      auto& s6 = reinterpret_cast<sockaddr_in6&>(ss);
      s6.sin6_family = AF_INET6;
      s6.sin6_addr = a6;
      s6.sin6_port = htons(static_cast<uint16_t>(opts.port));
      len = sizeof s6;
    } else if (inet_pton(AF_INET, opts.host.c_str(), &a4) == 1) {
      auto& s4 = reinterpret_cast<sockaddr_in&>(ss);
      s4.sin_family = AF_INET;
      s4.sin_addr = a4;
      s4.sin_port = htons(static_cast<uint16_t>(opts.port));
      len = sizeof s4;
    } else {
      err = "not an IP address: " + opts.host;
      return -1;
    }
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      err = errnoText("socket");
      return -1;
    }
    int one = 1, zero = 0;
    // SO_REUSEADDR lets a new sink bind a port whose earlier connections are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ss.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 1024) != 0) {
      err = errnoText("listen on " + opts.host + " port " + std::to_string(opts.port));
      close(fd);
      return -1;
    }
    return fd;
  };
  if (opts.netns.empty()) return make();
  int fd = -1;
  // The thread is joined before fd is read, so the captured reference is still valid when make
  // writes it.
  std::thread([&] { fd = make(); }).join();
  return fd;
}

// Reads CRLF (or bare LF) terminated lines from a socket.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line without its terminator; nullopt at end of stream, on error
  // or when a line grows beyond kMaxLine.
  std::optional<std::string> Next() {
    // scanned_ records how far buf_ was already searched for '\n', so after each recv only the new
    // bytes are scanned.
    for (;;) {
      auto nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      scanned_ = buf_.size();
      if (buf_.size() > kMaxLine) return std::nullopt;
      char chunk[4096];
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Exactly n bytes as they came (a BDAT chunk), handed to sink in pieces;
  // false at end of stream or on error.
  template <class Sink>
  bool Bytes(uint64_t n, Sink&& sink) {
    // Bytes buffered after the command line are used first. sink may get an empty piece when
    // nothing is buffered.
    for (;;) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(n, buf_.size()));
      sink(std::string_view(buf_).substr(0, take));
      buf_.erase(0, take);
      scanned_ = 0;
      n -= take;
      if (n == 0) return true;
      char chunk[4096];
      ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(got));
    }
  }

 private:
  int fd_;
  std::string buf_;
  size_t scanned_ = 0;
};

bool sendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE, and the loop
    // continues after partial sends.
    ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The path of "MAIL FROM:<path> params" or "RCPT TO:<path>", without brackets;
// nullopt when the command is malformed.
std::optional<std::string> pathArg(const std::string& line, size_t prefixLen) {
  // With prefixLen 10, "MAIL FROM:<a@b> SIZE=10" gives "a@b"; without brackets the path runs to
  // the first space. "<>" gives an empty path, which MAIL accepts and RCPT refuses.
  std::string rest = line.substr(prefixLen);
  size_t i = rest.find_first_not_of(' ');
  if (i == std::string::npos) return std::nullopt;
  rest.erase(0, i);
  if (rest.front() == '<') {
    auto close = rest.find('>');
    if (close == std::string::npos) return std::nullopt;
    return rest.substr(1, close - 1);
  }
  return rest.substr(0, rest.find(' '));
}

}  // namespace

std::unique_ptr<SmtpSink> SmtpSink::Start(Options opts) {
  // The sink is heap-allocated, so the raw pointer given to the acceptor stays valid when the
  // unique_ptr is moved.
  std::unique_ptr<SmtpSink> sink(new SmtpSink(std::move(opts)));
  std::string err;
  sink->listenFd_ = listenSocket(sink->opts_, err);
  if (sink->listenFd_ < 0) throw std::runtime_error("smtp sink: " + err);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(sink->listenFd_, reinterpret_cast<sockaddr*>(&ss), &len);
  // The port is read back, so a requested port 0 reports the one the kernel chose.
  sink->port_ = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                              : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
  sink->wakeFd_ = eventfd(0, EFD_CLOEXEC);
  if (sink->wakeFd_ < 0) throw std::runtime_error("smtp sink: " + errnoText("eventfd"));
  sink->acceptor_ = std::thread([s = sink.get()] { s->acceptLoop(); });
  return sink;
}

std::unique_ptr<SmtpSink> SmtpSink::Listen(std::string host, int port, std::string netns) {
  Options opts;
  opts.host = std::move(host);
  opts.port = port;
  opts.netns = std::move(netns);
  return Start(std::move(opts));
}

SmtpSink::~SmtpSink() {
  Stop();
  if (listenFd_ >= 0) close(listenFd_);
  if (wakeFd_ >= 0) close(wakeFd_);
}

// Only the first call does the work. Shutting the sockets down makes each serve thread's recv
// return, and the eventfd write wakes the acceptor's poll.
void SmtpSink::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
  }
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return serving_ == 0; });
}

// A connection is added to open_ and counted before its thread starts, so Stop's shutdown and wait
// include it. A connection accepted while stopping is closed unused.
void SmtpSink::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    if (stopping_) {
      close(fd);
      return;
    }
    open_.insert(fd);
    ++serving_;
    ++connections_;
    std::thread([this, fd, peer = peerText(ss)] { serve(fd, peer); }).detach();
  }
}

// The callback runs on the connection's thread outside mu_, before the message is stored.
void SmtpSink::completed(const SmtpMessage& msg) {
  if (opts_.onMessage) opts_.onMessage(msg);
  {
    std::lock_guard lock(mu_);
    messages_.push_back(msg);
  }
  cv_.notify_all();
}

void SmtpSink::serve(int fd, std::string peer) {
  LineReader in(fd);
  SmtpMessage msg;
  msg.peer = peer;
  bool inMail = false;
  // reset keeps msg.helo, so each message carries the connection's latest greeting.
  auto reset = [&] {
    msg.from.clear();
    msg.rcpts.clear();
    msg.data.clear();
    inMail = false;
  };

  if (sendAll(fd, "220 sink.lab ESMTP ready\r\n")) {
    while (auto line = in.Next()) {
      // MAIL and RCPT are matched by prefix below, because in their colon form the first word
      // contains the colon.
      const std::string cmd = upper(line->substr(0, line->find(' ')));
      std::string reply;
      if (cmd == "EHLO" || cmd == "HELO") {
        // "EHLO client.example" gives "client.example", and a bare "HELO" gives "".
        msg.helo = line->size() > 5 ? line->substr(5) : "";
        reset();
        if (cmd == "EHLO") {
          reply = "250";
          // With extensions {"8BITMIME", "CHUNKING"} the lines are 250-sink.lab, 250-8BITMIME and
          // 250 CHUNKING: only the last line has a space after the code.
          reply += opts_.extensions.empty() ? " " : "-";
          reply += "sink.lab\r\n";
          for (std::size_t i = 0; i < opts_.extensions.size(); ++i)
            reply += (i + 1 == opts_.extensions.size() ? "250 " : "250-") + opts_.extensions[i] + "\r\n";
        } else {
          reply = "250 sink.lab\r\n";
        }
      } else if (upper(line->substr(0, 10)) == "MAIL FROM:") {
        auto path = pathArg(*line, 10);
        if (!path) {
          reply = "501 syntax: MAIL FROM:<address>\r\n";
        } else if (inMail) {
          reply = "503 sender already given\r\n";
        } else {
          reset();
          msg.from = *path;
          inMail = true;
          reply = "250 sender ok\r\n";
        }
      } else if (upper(line->substr(0, 8)) == "RCPT TO:") {
        auto path = pathArg(*line, 8);
        if (!inMail) {
          reply = "503 need MAIL first\r\n";
        } else if (!path || path->empty()) {
          reply = "501 syntax: RCPT TO:<address>\r\n";
        } else if (!opts_.refusePrefix.empty() && path->rfind(opts_.refusePrefix, 0) == 0) {
          reply = "550 5.1.1 no such user\r\n";
        } else {
          msg.rcpts.push_back(*path);
          reply = "250 recipient ok\r\n";
        }
      } else if (cmd == "DATA") {
        // Recipients are added only after MAIL, so this check also covers a missing MAIL.
        if (msg.rcpts.empty()) {
          reply = "503 need RCPT first\r\n";
        } else {
          if (!sendAll(fd, "354 end data with <CR><LF>.<CR><LF>\r\n")) break;
          bool ended = false, tooBig = false;
          while (auto dl = in.Next()) {
            if (*dl == ".") {
              ended = true;
              break;
            }
            // Dot-unstuffing turns "..x" into ".x". Each stored line ends in CRLF, whatever
            // terminator the client sent.
            if (!dl->empty() && dl->front() == '.') dl->erase(0, 1);
            // Once the body is too big, the remaining lines are read and dropped up to the final
            // dot, so the session stays in step.
            if (msg.data.size() + dl->size() + 2 > kMaxMessage) tooBig = true;
            if (!tooBig) msg.data += *dl + "\r\n";
          }
          // A connection that ends in the middle of DATA closes the session without storing the
          // message.
          if (!ended) break;
          if (tooBig) {
            reply = "552 message too large\r\n";
          } else {
            completed(msg);
            reply = "250 queued\r\n";
          }
          reset();
        }
      } else if (cmd == "BDAT") {
        // BDAT size [LAST]: the chunk is read whatever the answer, as the
        // client sends it without waiting.
        uint64_t size = 0;
        // For "BDAT 1000 LAST", rest is "1000 LAST", size is 1000 and tail is " LAST". A bare
        // "BDAT 1000" leaves tail empty, which marks a middle chunk.
        std::string_view rest = std::string_view(*line).substr(std::min<size_t>(line->size(), 5));
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), size);
        const std::string tail = upper(std::string(end, rest.data() + rest.size()));
        if (ec != std::errc() || (tail != "" && tail != " LAST")) {
          reply = "501 syntax: BDAT size [LAST]\r\n";
        } else {
          bool tooBig = false;
          if (!in.Bytes(size, [&](std::string_view piece) {
                tooBig = tooBig || msg.data.size() + piece.size() > kMaxMessage;
                if (!tooBig) msg.data.append(piece);
              }))
            break;
          // The chunk is always read before this check, so a refused chunk does not leave its
          // bytes to be parsed as commands.
          if (msg.rcpts.empty()) {
            reply = "503 need RCPT first\r\n";
            msg.data.clear();
          } else if (tooBig) {
            reply = "552 message too large\r\n";
            reset();
          } else if (tail.empty()) {
            reply = "250 " + std::to_string(size) + " octets received\r\n";
          } else {
            completed(msg);
            reply = "250 queued\r\n";
            reset();
          }
        }
      } else if (cmd == "RSET") {
        reset();
        reply = "250 reset\r\n";
      } else if (cmd == "NOOP") {
        reply = "250 ok\r\n";
      } else if (cmd == "QUIT") {
        sendAll(fd, "221 bye\r\n");
        break;
      } else {
        reply = "500 command not recognised\r\n";
      }
      if (!sendAll(fd, reply)) break;
    }
  }

  // The descriptor leaves open_ under mu_ before it is closed, so Stop never shuts down a closed
  // descriptor number. notify_all lets Stop see serving_ fall.
  std::lock_guard lock(mu_);
  open_.erase(fd);
  close(fd);
  --serving_;
  cv_.notify_all();
}

std::vector<SmtpMessage> SmtpSink::Messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

size_t SmtpSink::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

// True once at least n messages are stored; each notify_all in completed wakes the wait to check
// again.
bool SmtpSink::WaitForMessages(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return messages_.size() >= n; });
}

}  // namespace postwick::testing
