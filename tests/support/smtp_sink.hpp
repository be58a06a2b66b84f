#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace postwick::testing {

// One message as the sink received it.
struct SmtpMessage {
  std::string peer;                 // client address text (IPv4-mapped shown as dotted quad)
  std::string helo;                 // argument of the last EHLO/HELO
  std::string from;                 // reverse path without the angle brackets; empty for <>
  std::vector<std::string> rcpts;   // forward paths without the angle brackets
  std::string data;                 // DATA: the text dot-unstuffed, lines ending in CRLF;
                                    // BDAT: the chunks' bytes as sent
};

// A small SMTP server that accepts every message: it greets with 220 and
// answers EHLO, HELO, MAIL, RCPT, DATA, BDAT, RSET, NOOP and QUIT (refusing the
// recipients of Options::refusePrefix), and records each
// message with its envelope. One thread accepts, one thread serves each
// connection. All public operations are safe to call from any thread.
class SmtpSink {
 public:
  struct Options {
    std::string host = "::";  // "::" listens on IPv4 and IPv6
    int port = 0;             // 0 picks a free port
    std::string netns;        // named network namespace to listen in; empty: the caller's
    // Recipients whose address begins with this text are refused with
    // "550 5.1.1 no such user"; empty: every recipient is accepted.
    std::string refusePrefix;
    // The extension keywords of the EHLO reply, one line each, in order.
    std::vector<std::string> extensions = {"8BITMIME"};
    // Called on the serving thread for each completed message.
    std::function<void(const SmtpMessage&)> onMessage;
  };

  // Binds and starts serving; throws std::runtime_error when it cannot listen.
  static std::unique_ptr<SmtpSink> Start(Options opts);
  // Start with an address, a port (0: free one) and a namespace (empty: the caller's).
  static std::unique_ptr<SmtpSink> Listen(std::string host, int port = 0, std::string netns = "");
  ~SmtpSink();
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  // Stops accepting, cuts open connections and waits for their threads.
  void Stop();

  int Port() const { return port_; }
  std::vector<SmtpMessage> Messages() const;
  // Connections accepted so far.
  size_t Connections() const;
  // Waits until at least n messages were received; false on time-out.
  bool WaitForMessages(size_t n, std::chrono::milliseconds timeout) const;

 private:
  explicit SmtpSink(Options opts) : opts_(std::move(opts)) {}
  void acceptLoop();
  void serve(int fd, std::string peer);
  void completed(const SmtpMessage& msg);

  Options opts_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  int port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::set<int> open_;        // client sockets being served
  size_t serving_ = 0;        // serving threads still running
  size_t connections_ = 0;
  std::vector<SmtpMessage> messages_;
};

}  // namespace postwick::testing
