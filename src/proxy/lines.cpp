/*
 * Buffers the raw bytes of an SMTP stream, splits them into lines, and classifies commands and
 * replies by their leading words. The caller loops: Space hands out the free tail of the buffer,
 * compacting it or doubling it up to most_. Commit marks how many bytes a read put there, and Next
 * returns each complete line without its line ending until none is left. Once a line grows past
 * limit_, the buffer refuses more data. Views from Next, Rest, Take and TakeBuffered point into
 * the buffer and stay valid only until the next Space, which may move or replace it.
 */
#include "proxy/lines.hpp"

#include <algorithm>
#include <cstring>

namespace postwick::proxy {
namespace {

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when line starts with the lower-case word, ignoring the line's letter case.
bool startsWithFold(std::string_view line, std::string_view word) {
  // Only line is folded, so word must already be lower case, as every caller here passes it.
  if (line.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (lowerASCII(line[i]) != word[i]) return false;
  return true;
}

}  // namespace

LineBuffer::LineBuffer(std::size_t initial, std::size_t limit, std::size_t most)
    : limit_(limit), most_(std::max(most, limit)) {
  cap_ = std::clamp<std::size_t>(initial, 1, most_);
  buf_.reset(new char[cap_]);
}

std::optional<std::string_view> LineBuffer::Next() {
  if (overflow_) return std::nullopt;
  // Resuming at scanned_ skips bytes an earlier call already searched without finding a line feed.
  std::size_t from = std::max(start_, scanned_);
  const void* lf = from < end_ ? std::memchr(buf_.get() + from, '\n', end_ - from) : nullptr;
  if (!lf) {
    scanned_ = end_;
    // A partial line that already fills limit_ bytes can never end within the limit, e.g. 512
    // bytes without a line feed at limit 512.
    overflow_ = end_ - start_ >= limit_;
    return std::nullopt;
  }
  std::size_t pos = static_cast<std::size_t>(static_cast<const char*>(lf) - buf_.get());
  // limit_ counts the line feed: at limit 512 a 511-character line plus its line feed passes,
  // while a 512-character one overflows.
  if (pos - start_ + 1 > limit_) {
    overflow_ = true;
    return std::nullopt;
  }
  std::size_t len = pos - start_;
  // A CR is dropped only directly before the line feed; a bare line feed ends a line too.
  if (len > 0 && buf_[pos - 1] == '\r') --len;
  std::string_view line(buf_.get() + start_, len);
  start_ = scanned_ = pos + 1;
  return line;
}

std::span<char> LineBuffer::Space() {
  if (overflow_) return {};
  // Everything has been consumed, so the buffer restarts at the front without copying.
  if (start_ == end_) {
    start_ = end_ = scanned_ = 0;
  } else if (start_ > 0 && (end_ == cap_ || cap_ - end_ < cap_ / 2)) {
    // Little room left behind the bytes of a partial line: move them to the front.
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    scanned_ -= start_;
    start_ = 0;
  }
  // Grows when full or when the last Commit filled all the space offered; e.g. cap 4096 with most
  // 65536 becomes 8192.
  if ((end_ == cap_ || filled_) && cap_ < most_) {
    std::size_t grown = std::min(cap_ * 2, most_);
    std::unique_ptr<char[]> bigger(new char[grown]);
    std::memcpy(bigger.get(), buf_.get(), end_);
    buf_ = std::move(bigger);
    cap_ = grown;
  }
  filled_ = false;
  offered_ = cap_ - end_;
  // An empty span means overflow, or a full buffer already at most_; the caller should read no
  // more.
  if (offered_ == 0) return {};
  return {buf_.get() + end_, offered_};
}

void LineBuffer::Commit(std::size_t n) {
  // Clamping keeps end_ within cap_ even if the caller reports more bytes than were offered.
  n = std::min(n, cap_ - end_);
  end_ += n;
  filled_ = n > 0 && n == offered_;
}

std::optional<std::string_view> LineBuffer::Rest() {
  // Returns the unterminated tail at end of input only when it is non-empty and shorter than
  // limit_, then consumes it.
  if (overflow_ || start_ >= end_ || end_ - start_ >= limit_) return std::nullopt;
  std::string_view line(buf_.get() + start_, end_ - start_);
  start_ = scanned_ = end_;
  return line;
}

// Hands back every buffered byte, even after overflow, and leaves the buffer empty.
std::string_view LineBuffer::TakeBuffered() {
  std::string_view rest(buf_.get() + start_, end_ - start_);
  start_ = scanned_ = end_;
  return rest;
}

std::string_view LineBuffer::Take(std::size_t max) {
  std::string_view raw(buf_.get() + start_, std::min(max, end_ - start_));
  start_ += raw.size();
  // Keeps scanned_ from falling behind start_, so Next never searches consumed bytes.
  scanned_ = std::max(scanned_, start_);
  return raw;
}

bool IsMailFrom(std::string_view line) { return startsWithFold(line, "mail from:"); }

bool IsRcptTo(std::string_view line) { return startsWithFold(line, "rcpt to:"); }

bool IsEhlo(std::string_view line) {
  // "ehlo" must be followed by the end of the line, a space or a tab, so "EHLOX" does not match.
  return startsWithFold(line, "ehlo") && (line.size() == 4 || line[4] == ' ' || line[4] == '\t');
}

bool EqualFold(std::string_view text, std::string_view word) {
  return text.size() == word.size() && startsWithFold(text, word);
}

bool IsStartTLS(std::string_view line) {
  if (!startsWithFold(line, "starttls")) return false;
  // substr(8) is in range because the prefix matched; only spaces and tabs may follow the word.
  for (char c : line.substr(8))
    if (c != ' ' && c != '\t') return false;
  return true;
}

int ReplyCode(std::string_view line) {
  // A continuation such as "250-ok" gives 0 because position 3 must be a space; "421 busy" gives
  // 421.
  if (line.size() < 4 || line[3] != ' ') return 0;
  auto digit = [](char c, char lo, char hi) { return c >= lo && c <= hi; };
  if (!digit(line[0], '1', '5') || !digit(line[1], '0', '9') || !digit(line[2], '0', '9')) return 0;
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

// Covers 4xx and 504–599, leaving 500–503 out: 503 gives false, 550 gives true.
bool isRejectionCode(int code) { return (code >= 400 && code <= 499) || (code >= 504 && code <= 599); }

}  // namespace postwick::proxy
