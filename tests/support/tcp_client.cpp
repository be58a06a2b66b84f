/*
 * Wraps one nonblocking TCP socket that Connect opens, possibly inside a named network namespace,
 * and then hands to the object. All reading goes through fill, which appends received bytes to
 * buf_ and sets eof_ once the peer closes or a hard error occurs. ReadLine takes lines out of
 * buf_, ReadReply collects SMTP continuation lines through ReadLine, and ReadToEnd drains the
 * socket until close. Each read computes a single deadline up front, so the timeout covers the
 * whole call rather than each recv. Send polls for writability against its own fixed ten-second
 * deadline.
 */
#include "support/tcp_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace postwick::testing {
namespace {

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Clamps the remaining time at zero so an expired deadline becomes an immediate check; returns
// poll's result: above 0 when ready, 0 on time-out, below 0 on error.
int pollFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() < 0) left = std::chrono::milliseconds(0);
  pollfd p{fd, events, 0};
  int r = ::poll(&p, 1, static_cast<int>(left.count()));
  return r;
}

}  // namespace

std::unique_ptr<TcpClient> TcpClient::Connect(const std::string& netns, const std::string& host, int port,
                                              std::chrono::milliseconds timeout) {
  int fd = -1;
  std::string err;
  // setns changes only the calling thread; the socket keeps its namespace for life.
  std::thread([&] {
    if (!netns.empty()) {
      int nsFd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
      if (nsFd < 0 || ::setns(nsFd, CLONE_NEWNET) != 0) {
        err = errnoText("enter namespace " + netns);
        if (nsFd >= 0) ::close(nsFd);
        return;
      }
      ::close(nsFd);
    }
    sockaddr_storage ss{};
    socklen_t len = 0;
    // s6 and s4 alias the same storage; host is tried as IPv6 first, then IPv4, and len is set to
    // the size of whichever struct was filled.
    auto& s6 = reinterpret_cast<sockaddr_in6&>(ss);
    auto& s4 = reinterpret_cast<sockaddr_in&>(ss);
    if (inet_pton(AF_INET6, host.c_str(), &s6.sin6_addr) == 1) {
      s6.sin6_family = AF_INET6;
      s6.sin6_port = htons(static_cast<uint16_t>(port));
      len = sizeof s6;
    } else if (inet_pton(AF_INET, host.c_str(), &s4.sin_addr) == 1) {
      s4.sin_family = AF_INET;
      s4.sin_port = htons(static_cast<uint16_t>(port));
      len = sizeof s4;
    } else {
      err = "not an IP address: " + host;
      return;
    }
    fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      err = errnoText("socket");
      return;
    }
    // A nonblocking connect normally reports EINPROGRESS; any other error fails at once.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
      err = errnoText("connect " + host);
      ::close(fd);
      fd = -1;
      return;
    }
    // Writability only says the connect finished; SO_ERROR below tells success from failure, for
    // example ECONNREFUSED for a closed port.
    if (pollFor(fd, POLLOUT, std::chrono::steady_clock::now() + timeout) <= 0) {
      err = "connect " + host + ": timed out";
      ::close(fd);
      fd = -1;
      return;
    }
    int soErr = 0;
    socklen_t soLen = sizeof soErr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &soLen);
    if (soErr != 0) {
      errno = soErr;
      err = errnoText("connect " + host);
      ::close(fd);
      fd = -1;
    }
  }).join();
  // fd and err are written only by the helper thread and are read here after join.
  if (fd < 0) throw std::runtime_error(err);
  return std::unique_ptr<TcpClient>(new TcpClient(fd));
}

TcpClient::~TcpClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool TcpClient::Send(const std::string& bytes) {
  size_t off = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, so Send returns false
    // instead of the process getting SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (pollFor(fd_, POLLOUT, deadline) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Returns after the first chunk received; a zero read or any error other than EAGAIN, EWOULDBLOCK
// or EINTR sets eof_ for good, so later calls return false at once.
bool TcpClient::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_) return false;
  for (;;) {
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buf_.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      eof_ = true;
      return false;
    }
    if (pollFor(fd_, POLLIN, deadline) <= 0) return false;
  }
}

std::optional<std::string> TcpClient::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto lf = buf_.find('\n');
    if (lf != std::string::npos) {
      // The line keeps its LF and any CR before it.
      std::string line = buf_.substr(0, lf + 1);
      buf_.erase(0, lf + 1);
      return line;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

std::optional<std::string> TcpClient::ReadReply(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string reply;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto line = ReadLine(std::max(left, std::chrono::milliseconds(0)));
    if (!line) return std::nullopt;
    reply += *line;
    // A '-' at index 3 marks a continuation line ("250-8BITMIME"); any other line ends the reply,
    // so "250-a\r\n250 b\r\n" comes back as both lines together.
    if (line->size() < 4 || (*line)[3] != '-') return reply;
  }
}

std::optional<std::string> TcpClient::ReadToEnd(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    // false with eof_ set means the peer closed and the loop ends; false without it means the
    // deadline passed.
    if (!fill(deadline) && !eof_) return std::nullopt;
  }
  // Hands over everything buffered, including bytes left over by earlier ReadLine calls.
  std::string all = std::move(buf_);
  buf_.clear();
  return all;
}

void TcpClient::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

}  // namespace postwick::testing
