#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace postwick::proxy {

// Read limits of the two relays: a line and its LF must fit in the line
// limit; buffers start small and double on demand. The client relay's buffer
// may grow beyond its line limit, up to kClientReadBlock, so that a client
// sending much at once is read in large blocks.
inline constexpr std::size_t kInitialLineBuffer = 4096;
inline constexpr std::size_t kClientLineLimit = 4096;
inline constexpr std::size_t kServerLineLimit = 65536;
inline constexpr std::size_t kClientReadBlock = 65536;

// Splits a byte stream into lines. A line ends at LF; the LF and one CR
// directly before it are removed. The caller reads into Space(), reports the
// count with Commit(), and takes lines with Next() until it yields nothing.
// A delivered line stays valid until the next call of Space() or Commit().
// Not for sharing across threads.
class LineBuffer {
 public:
  // initial: the first buffer size; limit: the most bytes a line and its LF
  // may take; most: the largest buffer (never below limit; 0: limit). The
  // buffer doubles when a partial line needs room, and, up to most, when a
  // read filled all the room it was given.
  LineBuffer(std::size_t initial, std::size_t limit, std::size_t most = 0);

  // The next complete line; nullopt when no LF is buffered, or when the next
  // line is over the limit (then Overflow() is true).
  std::optional<std::string_view> Next();
  // The buffered bytes begin with a line over the limit: a line whose LF lies
  // beyond the limit, or limit bytes or more without a LF. Found by Next().
  bool Overflow() const { return overflow_; }
  // Room to read into: the buffer is compacted or grown as needed. Empty
  // after Overflow(), or when the buffered bytes fill the largest buffer.
  std::span<char> Space();
  void Commit(std::size_t n);
  // At end of stream: the bytes after the last LF as a final line, or
  // nullopt when there are none or they are over the limit.
  std::optional<std::string_view> Rest();
  // Hands out every byte not yet delivered as a line and forgets it.
  std::string_view TakeBuffered();
  // Hands out up to max bytes not yet delivered, as they are, and forgets them.
  std::string_view Take(std::size_t max);
  // The whole buffer, for copying raw bytes once lines no longer matter.
  std::span<char> Storage() { return {buf_.get(), cap_}; }

  std::size_t Capacity() const { return cap_; }

 private:
  std::unique_ptr<char[]> buf_;
  std::size_t cap_;
  std::size_t limit_;
  std::size_t most_;
  std::size_t start_ = 0;    // first byte not yet delivered
  std::size_t end_ = 0;      // one past the last byte read
  std::size_t scanned_ = 0;  // bytes before this hold no LF
  std::size_t offered_ = 0;  // the room the last Space() gave
  bool filled_ = false;      // the last read took all of it
  bool overflow_ = false;
};

// "MAIL FROM:" at the start of the line, ignoring ASCII letter case.
bool IsMailFrom(std::string_view line);
// "RCPT TO:" at the start of the line, ignoring ASCII letter case.
bool IsRcptTo(std::string_view line);
// The STARTTLS command: the word alone, ignoring case and trailing blanks.
// Also matches the STARTTLS keyword of an EHLO reply line after its code.
bool IsStartTLS(std::string_view line);
// The EHLO command: "EHLO" alone or followed by a blank, ignoring case.
bool IsEhlo(std::string_view line);
// text equals the lower-case word, ignoring the text's letter case.
bool EqualFold(std::string_view text, std::string_view word);

// The reply code of a server line: its first three bytes as a number when
// the line has at least four bytes, the fourth is a space, the first is 1-5
// and the next two are digits; 0 otherwise (continuation lines included).
int ReplyCode(std::string_view line);

// 400-499 and 504-599; 500-503 (syntax and sequence errors) are not.
bool isRejectionCode(int code);

}  // namespace postwick::proxy
