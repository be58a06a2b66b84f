#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace postwick::testing {

// A plain TCP client for speaking a line protocol byte for byte, optionally
// from inside a named network namespace. Not for sharing across threads.
class TcpClient {
 public:
  // Connects to host (an address literal) and port; from inside netns when
  // it is not empty. Throws std::runtime_error when the connect fails.
  static std::unique_ptr<TcpClient> Connect(const std::string& netns, const std::string& host, int port,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  // Writes all of bytes; false when the connection is gone.
  bool Send(const std::string& bytes);
  // The next line up to and including its LF; nullopt at the time-out or
  // when the peer closed first (what arrived is kept for Rest()).
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until the peer closes; nullopt when it is still open at the time-out.
  std::optional<std::string> ReadToEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads SMTP reply lines up to the last line of one reply ("250 ..."), all returned together.
  std::optional<std::string> ReadReply(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Bytes received but not yet handed out.
  const std::string& Rest() const { return buf_; }
  // Whether the peer has closed its side.
  bool PeerClosed() const { return eof_; }
  // Shuts the sending side (a FIN) and keeps reading possible.
  void ShutdownWrite();

 private:
  explicit TcpClient(int fd) : fd_(fd) {}
  // Reads what is available within the deadline; false at the deadline or end.
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool eof_ = false;
  std::string buf_;
};

}  // namespace postwick::testing
