/*
 * Follows an SMTP session in both directions without changing any bytes, turning client bytes into
 * command, body-start and body-end events and server bytes into reply events, each carrying begin
 * and end offsets relative to the chunk just fed. FeedClient splits commands at line feeds and
 * moves through the Command, Body, Chunk and Encrypted phases; FeedServer splits replies, and
 * finalReply changes the phase when a 354 answers DATA or a 220 answers STARTTLS. Pipelined
 * commands are paired with replies by counting: each client line takes the next number from sent_,
 * and each final reply answers the number held in answered_. Views into the tracker's own buffers
 * are released at the start of a later FeedClient that finds no partial line pending.
 */
#include "smtp/tracker.hpp"

#include <algorithm>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <utility>

namespace postwick::smtp {
namespace {

// ASCII letters only; every other byte, UTF-8 included, passes unchanged.
constexpr char upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
constexpr bool blank(char c) noexcept { return c == ' ' || c == '\t'; }
constexpr bool digit(char c) noexcept { return c >= '0' && c <= '9'; }

// word (upper case) equals s, comparing ASCII letters without case.
bool equalsFolded(std::string_view s, std::string_view word) noexcept {
  if (s.size() != word.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (upper(s[i]) != word[i]) return false;
  return true;
}

// The first dot in p[i, n) that follows a line feed inside that range: the
// only place where the end-of-data line can begin.
const char* findLineDot(const char* p, size_t i, size_t n) noexcept {
#ifdef __SSE2__
  // Skip to the first dot at memchr's speed (encoded attachments have none),
  // then look for line feed and dot pairs sixteen bytes at a time.
  const auto* first = i < n ? static_cast<const char*>(std::memchr(p + i, '.', n - i)) : nullptr;
  if (first == nullptr) return nullptr;
  // Steps back one byte so that the byte before the first dot enters the scan and its line feed
  // can match; a dot exactly at the original i stays unmatched, because the byte before it lies
  // outside the range.
  if (static_cast<size_t>(first - p) > i) i = static_cast<size_t>(first - p) - 1;
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i dot = _mm_set1_epi8('.');
  unsigned carry = 0;  // a line feed ends the previous block
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const auto lfs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)));
    const auto dots = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, dot)));
    // Bit j of hit marks a dot whose preceding byte is a line feed, and bit 0 takes that preceding
    // byte from the previous block through carry. Example: in a block starting "ab\n.c", lfs has
    // bit 2, shifted to bit 3, which meets the dot's bit 3, so p + i + 3 is returned. The shift
    // can set bit 16, which dots never has.
    const unsigned hit = ((lfs << 1) | carry) & dots;
    if (hit != 0) return p + i + __builtin_ctz(hit);
    carry = (lfs >> 15) & 1;
  }
  // The final fewer-than-sixteen bytes are scanned one at a time, with carry still holding the
  // line feed that ended the last block.
  for (; i < n; ++i) {
    if (carry != 0 && p[i] == '.') return p + i;
    carry = p[i] == '\n';
  }
  return nullptr;
#else
  // Message text has fewer dots than line ends, encoded attachments none.
  const size_t from = i;
  while (i < n) {
    const auto* d = static_cast<const char*>(std::memchr(p + i, '.', n - i));
    if (d == nullptr) return nullptr;
    // d > p + from keeps the preceding byte inside the range, matching the SSE2 path.
    if (d > p + from && d[-1] == '\n') return d;
    i = static_cast<size_t>(d - p) + 1;
  }
  return nullptr;
#endif
}

size_t skipBlanks(std::string_view s, size_t i) noexcept {
  while (i < s.size() && blank(s[i])) ++i;
  return i;
}

size_t tokenEnd(std::string_view s, size_t i) noexcept {
  while (i < s.size() && !blank(s[i])) ++i;
  return i;
}

// After the verb at i: blanks (at least one), the keyword, blanks, the colon.
// Returns the position after the colon, or npos.
size_t keywordColon(std::string_view s, size_t i, std::string_view keyword) noexcept {
  // k == i means no blank follows the verb. Example: for "MAIL from:<a@b>" with i = 4, k is 5,
  // "from" matches, the colon sits at 9, and 10 is returned.
  const size_t k = skipBlanks(s, i);
  if (k == i || s.size() - k < keyword.size() || !equalsFolded(s.substr(k, keyword.size()), keyword))
    return std::string_view::npos;
  const size_t c = skipBlanks(s, k + keyword.size());
  if (c >= s.size() || s[c] != ':') return std::string_view::npos;
  return c + 1;
}

// The path after "FROM:" / "TO:", starting at i.
void parsePath(std::string_view s, size_t i, Command& cmd) noexcept {
  i = skipBlanks(s, i);
  if (i < s.size() && s[i] == '<') {
    const size_t close = s.find('>', i + 1);
    // "<>" is an empty path; only MAIL marks it as the null sender, while RCPT just gets an empty
    // address.
    if (close == i + 1) {
      cmd.nullSender = cmd.verb == Verb::MailFrom;
      cmd.address = {};
    } else if (close != std::string_view::npos) {
      // Parameters after the '>', such as SIZE=123, are ignored.
      cmd.address = s.substr(i + 1, close - i - 1);
    } else {
      // A '<' with no '>' yields the token up to the next blank, without the '<'.
      cmd.address = s.substr(i + 1, tokenEnd(s, i + 1) - i - 1);
    }
    return;
  }
  // Without brackets the path is the token up to the next blank: "a@b SIZE=1" gives "a@b".
  cmd.address = s.substr(i, tokenEnd(s, i) - i);
}

void parseBdat(std::string_view s, size_t i, Command& cmd) noexcept {
  size_t k = skipBlanks(s, i);
  if (k == i) return;
  const size_t digits = k;
  uint64_t size = 0;
  while (k < s.size() && digit(s[k])) {
    // Eighteen digits stay below 10^18, far under the uint64_t limit, so size cannot overflow; a
    // nineteenth digit leaves bdatValid false.
    if (k - digits >= 18) return;  // beyond any sensible chunk: not well formed
    size = size * 10 + static_cast<uint64_t>(s[k] - '0');
    ++k;
  }
  if (k == digits) return;
  size_t rest = skipBlanks(s, k);
  bool last = false;
  // LAST needs a blank before it: "BDAT 100 LAST" sets last, while "BDAT 100LAST" and "BDAT 100
  // LASTX" fail the end check below.
  if (rest > k && s.size() - rest >= 4 && equalsFolded(s.substr(rest, 4), "LAST")) {
    last = true;
    rest = skipBlanks(s, rest + 4);
  }
  // Leftover text leaves the command invalid, but its verb stays Bdat.
  if (rest != s.size()) return;
  if (k < s.size() && !blank(s[k])) return;
  cmd.bdatValid = true;
  cmd.size = size;
  cmd.last = last;
}

}  // namespace

// Only the first token decides the verb, and text after DATA, RSET, EHLO and the like is ignored;
// MAIL and RCPT lacking their keyword and colon keep the verb Command starts with. Example: "mail
// from:<>" gives MailFrom with nullSender set.
Command parseCommand(std::string_view line) noexcept {
  Command cmd;
  const size_t start = skipBlanks(line, 0);
  const size_t end = tokenEnd(line, start);
  const std::string_view verb = line.substr(start, end - start);
  if (verb.size() == 4) {
    const char v[4] = {upper(verb[0]), upper(verb[1]), upper(verb[2]), upper(verb[3])};
    const std::string_view w(v, 4);
    if (w == "MAIL") {
      const size_t at = keywordColon(line, end, "FROM");
      if (at != std::string_view::npos) {
        cmd.verb = Verb::MailFrom;
        parsePath(line, at, cmd);
      }
    } else if (w == "RCPT") {
      const size_t at = keywordColon(line, end, "TO");
      if (at != std::string_view::npos) {
        cmd.verb = Verb::RcptTo;
        parsePath(line, at, cmd);
      }
    } else if (w == "DATA") {
      cmd.verb = Verb::Data;
    } else if (w == "BDAT") {
      cmd.verb = Verb::Bdat;
      parseBdat(line, end, cmd);
    } else if (w == "RSET") {
      cmd.verb = Verb::Rset;
    } else if (w == "EHLO") {
      cmd.verb = Verb::Ehlo;
    } else if (w == "HELO") {
      cmd.verb = Verb::Helo;
    } else if (w == "QUIT") {
      cmd.verb = Verb::Quit;
    }
  } else if (equalsFolded(verb, "STARTTLS")) {
    cmd.verb = Verb::StartTLS;
  }
  return cmd;
}

// A case-folded prefix test; pattern must be upper case, because equalsFolded compares it
// unfolded.
bool matchCommand(std::string_view line, std::string_view pattern) noexcept {
  return line.size() >= pattern.size() && equalsFolded(line.substr(0, pattern.size()), pattern);
}

// Only a final reply line counts: "250 OK" gives 250, while "250-SIZE", a bare "250" and "650 x"
// give 0.
int replyCode(std::string_view line) noexcept {
  if (line.size() < 4 || line[3] != ' ') return 0;
  if (line[0] < '1' || line[0] > '5' || !digit(line[1]) || !digit(line[2])) return 0;
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

// 500 to 503 fall outside both ranges and are not counted.
bool isRejectionCode(int code) noexcept {
  return (code >= 400 && code <= 499) || (code >= 504 && code <= 599);
}

// Members start default-constructed with clientBuf_ null, and operator= fills them, allocating a
// buffer only if other has a partial line.
Tracker::Tracker(const Tracker& other) { *this = other; }

Tracker& Tracker::operator=(const Tracker& other) {
  // Required: the own buffer is moved out before the copy, which on self-assignment would empty
  // the source.
  if (this == &other) return *this;
  std::unique_ptr<char[]> buf;
  if (other.clientLen_ > 0) {
    // Reuses the own buffer when there is one and copies only the pending client bytes; if other
    // has none, clientBuf_ ends up null. spareBuf_ is left as it was.
    buf = clientBuf_ ? std::move(clientBuf_) : std::make_unique_for_overwrite<char[]>(maxLine);
    std::memcpy(buf.get(), other.clientBuf_.get(), other.clientLen_);
  }
  phase_ = other.phase_;
  body_ = other.body_;
  chunking_ = other.chunking_;
  dotSinceData_ = other.dotSinceData_;
  clientOver_ = other.clientOver_;
  serverCR_ = other.serverCR_;
  clientLen_ = other.clientLen_;
  replyLines_ = other.replyLines_;
  serverLen_ = other.serverLen_;
  sent_ = other.sent_;
  answered_ = other.answered_;
  dataSeq_ = other.dataSeq_;
  startTLSSeq_ = other.startTLSSeq_;
  ehloSeq_ = other.ehloSeq_;
  chunkLeft_ = other.chunkLeft_;
  clientPos_ = other.clientPos_;
  serverPos_ = other.serverPos_;
  clientLineStart_ = other.clientLineStart_;
  serverLineStart_ = other.serverLineStart_;
  std::memcpy(serverHead_, other.serverHead_, headLen);
  clientBuf_ = std::move(buf);
  return *this;
}

void Tracker::dropClientLine() noexcept {
  clientLen_ = 0;
  clientOver_ = false;
}

// Each phase routine consumes bytes until the data runs out or the phase changes, then returns its
// position, so one feed can cross several phases, for example a BDAT line, its chunk and the next
// command. clientPos_ still counts only the bytes before this feed, so the routines add i to it to
// get absolute positions.
void Tracker::FeedClient(std::string_view data, std::vector<Event>& out) {
  // Views handed out by the previous feed may point into the buffers; they
  // are released here once no line is pending.
  if (clientLen_ == 0) {
    clientBuf_.reset();
    spareBuf_.reset();
  }
  const char* p = data.data();
  const size_t n = data.size();
  size_t i = 0;
  while (i < n) {
    switch (phase_) {
      case Phase::Encrypted:
        // After STARTTLS succeeds the bytes are TLS records and are skipped unread.
        i = n;
        break;
      case Phase::Chunk: {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(chunkLeft_, n - i));
        i += take;
        chunkLeft_ -= take;
        if (chunkLeft_ == 0) {
          phase_ = Phase::Command;
          // Absolute position just after the chunk, from which the next command's begin is
          // measured.
          clientLineStart_ = clientPos_ + i;
        }
        break;
      }
      case Phase::Body:
        i = scanBody(p, n, i, out);
        break;
      case Phase::Command:
        i = scanCommands(p, n, i, out);
        break;
    }
  }
  clientPos_ += n;
}

// A line longer than maxLine keeps its first maxLine bytes; the rest is dropped and clientOver_
// records the loss.
void Tracker::appendClient(const char* p, size_t k) {
  if (k == 0) return;
  if (!clientBuf_) clientBuf_ = std::make_unique_for_overwrite<char[]>(maxLine);
  const size_t room = maxLine - clientLen_;
  const size_t take = std::min(room, k);
  std::memcpy(clientBuf_.get() + clientLen_, p, take);
  clientLen_ += static_cast<uint32_t>(take);
  if (take < k) clientOver_ = true;
}

size_t Tracker::scanCommands(const char* p, size_t n, size_t i, std::vector<Event>& out) {
  // base turns absolute stream positions into offsets within this feed, so a line begun in an
  // earlier feed gets a negative begin.
  const auto base = static_cast<ptrdiff_t>(clientPos_);
  while (i < n && phase_ == Phase::Command) {
    const auto* nl = static_cast<const char*>(std::memchr(p + i, '\n', n - i));
    if (nl == nullptr) {
      // A line still lacking its line feed waits in the buffer for the next feed.
      appendClient(p + i, n - i);
      return n;
    }
    const auto e = static_cast<size_t>(nl - p);
    std::string_view content;
    bool truncated;
    if (clientLen_ == 0) {
      content = std::string_view(p + i, e - i);
      // The length test counts a trailing CR, so a line of maxLine bytes plus CR is reported as
      // truncated, just as in the buffered path, where appendClient overflows on that CR.
      truncated = content.size() > maxLine;
    } else {
      appendClient(p + i, e - i);
      // The line's views must outlive a partial line begun later in this
      // feed: the completed line moves to the spare buffer.
      std::swap(clientBuf_, spareBuf_);
      content = std::string_view(spareBuf_.get(), clientLen_);
      truncated = clientOver_;
    }
    if (truncated) {
      content = content.substr(0, maxLine);
    } else if (!content.empty() && content.back() == '\r') {
      content.remove_suffix(1);
    }
    i = e + 1;
    const auto begin = static_cast<ptrdiff_t>(clientLineStart_) - base;
    // The buffer is emptied before clientLine runs, so a BDAT that switches to Chunk leaves no
    // stale partial line behind.
    dropClientLine();
    clientLineStart_ = clientPos_ + i;
    // end is the index just past the line feed in this feed.
    clientLine(content, truncated, begin, static_cast<ptrdiff_t>(i), out);
  }
  return i;
}

void Tracker::clientLine(std::string_view content, bool truncated, ptrdiff_t begin, ptrdiff_t end,
                         std::vector<Event>& out) {
  Event ev;
  ev.kind = EventKind::Command;
  ev.command = parseCommand(content);
  ev.truncated = truncated;
  ev.begin = begin;
  ev.end = end;
  out.push_back(ev);

  // Every line gets a number, recognised or not, so that replies stay paired with lines in order.
  const uint64_t seq = sent_++;
  switch (ev.command.verb) {
    case Verb::Data:
      dataSeq_ = seq;
      dotSinceData_ = false;
      break;
    case Verb::StartTLS:
      startTLSSeq_ = seq;
      break;
    case Verb::Ehlo:
    case Verb::Helo:
      ehloSeq_ = seq;
      break;
    case Verb::Bdat:
      // A server without CHUNKING refuses BDAT and reads what follows as
      // commands, and so does the tracker.
      if (ev.command.bdatValid && chunking_ && ev.command.size > 0) {
        phase_ = Phase::Chunk;
        chunkLeft_ = ev.command.size;
      }
      break;
    default:
      // A lone "." while DATA is pending shows that the client sent the whole message before the
      // 354; finalReply then stays in the Command phase.
      if (dataSeq_ != none && content == ".") dotSinceData_ = true;
      break;
  }
}

// States: Start at a line's first byte, Dot after a leading ".", DotCR after ".\r", Mid anywhere
// else; the body ends when ".\n" or ".\r\n" opens a line. Example: "hi\r\n.\r\n" from Mid:
// findLineDot finds the dot at 4, Dot holds at 5, DotCR at 6, and the line feed at 6 ends the body
// with i = 7.
size_t Tracker::scanBody(const char* p, size_t n, size_t i, std::vector<Event>& out) {
  while (i < n) {
    switch (body_) {
      case BodyLine::Mid: {
        // Inside Mid the byte before i is no line end, or p[i] is no dot.
        const char* dot = findLineDot(p, i, n);
        if (dot == nullptr) {
          // No terminator was found, so the state carries over: a chunk ending in a line feed
          // leaves the next feed at a line start. n > 0 holds here because i < n.
          if (p[n - 1] == '\n') body_ = BodyLine::Start;
          return n;
        }
        i = static_cast<size_t>(dot - p) + 1;
        body_ = BodyLine::Dot;
        break;
      }
      case BodyLine::Start:
        if (p[i] == '.') {
          body_ = BodyLine::Dot;
          ++i;
        } else {
          body_ = BodyLine::Mid;
        }
        break;
      case BodyLine::Dot:
      case BodyLine::DotCR:
        if (p[i] == '\n') {
          ++i;
          phase_ = Phase::Command;
          body_ = BodyLine::Start;
          clientLineStart_ = clientPos_ + i;
          ++sent_;  // the end of data is answered like a command
          Event ev;
          ev.kind = EventKind::BodyEnd;
          // Both offsets sit just past the terminating line feed.
          ev.begin = ev.end = static_cast<ptrdiff_t>(i);
          out.push_back(ev);
          return i;
        }
        if (p[i] == '\r' && body_ == BodyLine::Dot) {
          body_ = BodyLine::DotCR;
          ++i;
        } else {
          // A dot-stuffed line such as "..x", or a CR after ".\r", goes back to Mid; the byte
          // before i is then a dot or a CR, never a line feed, so Mid's invariant holds.
          body_ = BodyLine::Mid;
        }
        break;
    }
  }
  return i;
}

void Tracker::enterBody() {
  // Client bytes already read after DATA belong to the body's first line.
  const std::string_view partial(clientBuf_.get(), clientLen_);
  // Runs on the 354 reply, so the partial line holds client bytes fed before it; a buffered "." or
  // ".\r" can be completed into the end of data by the next feed, and an overflowed buffer counts
  // as Mid even if it began with a dot.
  if (clientLen_ == 0) {
    body_ = BodyLine::Start;
  } else if (!clientOver_ && partial == ".") {
    body_ = BodyLine::Dot;
  } else if (!clientOver_ && partial == ".\r") {
    body_ = BodyLine::DotCR;
  } else {
    body_ = BodyLine::Mid;
  }
  dropClientLine();
  phase_ = Phase::Body;
}

// Only the first headLen bytes of each reply line are stored, while its full length is counted,
// which is all serverLine needs. The loop stops at Encrypted, since whatever follows that 220 is
// TLS.
void Tracker::FeedServer(std::string_view data, std::vector<Event>& out) {
  const char* p = data.data();
  const size_t n = data.size();
  const auto base = static_cast<ptrdiff_t>(serverPos_);
  size_t i = 0;
  while (i < n && phase_ != Phase::Encrypted) {
    const auto* nl = static_cast<const char*>(std::memchr(p + i, '\n', n - i));
    if (nl == nullptr) {
      appendServer(p + i, n - i);
      break;
    }
    const auto e = static_cast<size_t>(nl - p);
    std::string_view head;
    uint64_t len;
    if (serverLen_ == 0) {
      len = e - i;
      if (len > 0 && p[e - 1] == '\r') --len;
      head = std::string_view(p + i, std::min<uint64_t>(len, headLen));
    } else {
      appendServer(p + i, e - i);
      // serverCR_ records whether the last stored byte was a CR. Example: "250 OK\r" ends one feed
      // with serverLen_ 7, the next feed starts with "\n", appendServer adds nothing, and len is
      // 6.
      len = serverLen_ - (serverCR_ ? 1 : 0);
      head = std::string_view(serverHead_, std::min<uint64_t>(len, headLen));
    }
    i = e + 1;
    const auto begin = static_cast<ptrdiff_t>(serverLineStart_) - base;
    serverLen_ = 0;
    serverCR_ = false;
    serverLineStart_ = serverPos_ + i;
    serverLine(head, len, begin, static_cast<ptrdiff_t>(i), out);
  }
  serverPos_ += n;
}

void Tracker::appendServer(const char* p, size_t k) {
  if (k == 0) return;
  // Bytes past headLen are counted but not stored.
  if (serverLen_ < headLen) {
    const size_t take = std::min<size_t>(headLen - serverLen_, k);
    std::memcpy(serverHead_ + serverLen_, p, take);
  }
  serverLen_ += k;
  serverCR_ = p[k - 1] == '\r';
}

void Tracker::serverLine(std::string_view head, uint64_t len, ptrdiff_t begin, ptrdiff_t end,
                         std::vector<Event>& out) {
  // Lines that do not start with three digits, the first from 1 to 5, are no replies: they produce
  // no event and count toward no multiline reply.
  if (len < 3 || head[0] < '1' || head[0] > '5' || !digit(head[1]) || !digit(head[2])) return;
  Event ev;
  ev.kind = EventKind::Reply;
  ev.code = static_cast<uint16_t>((head[0] - '0') * 100 + (head[1] - '0') * 10 + (head[2] - '0'));
  ev.final = !(len >= 4 && head[3] == '-');
  ev.begin = begin;
  ev.end = end;

  // A reply answers the oldest unanswered line; with none outstanding, as for the greeting, idx is
  // none. Example: a client pipelines MAIL, RCPT and DATA as 0, 1 and 2 (sent_ 3), and the
  // server's 250, 250 and 354 take idx 0, 1 and 2 in turn.
  const uint64_t idx = answered_ < sent_ ? answered_ : none;
  if (idx != none && idx == ehloSeq_) {
    ev.ehlo = true;
    // The first line of an EHLO reply carries the server's name, not an extension.
    if (replyLines_ == 0) {
      chunking_ = false;  // each EHLO answer announces the extensions anew
    } else if (len > 4) {
      // Keyword: from byte 4 to a space or the end of the line.
      const std::string_view rest = head.substr(4);
      const size_t sp = rest.find(' ');
      // whole rejects a keyword cut off at headLen: without it, a longer line whose stored head
      // ends right after "STARTTLS" or "CHUNKING" would match.
      const bool whole = sp != std::string_view::npos || len <= headLen;
      const std::string_view kw = rest.substr(0, sp);
      if (whole && equalsFolded(kw, "STARTTLS")) {
        ev.extension = Extension::StartTLS;
      } else if (whole && equalsFolded(kw, "CHUNKING")) {
        ev.extension = Extension::Chunking;
        // A CHUNKING line in a reply other than 2xx is reported but does not turn chunk tracking
        // on.
        if (ev.code / 100 == 2) chunking_ = true;
      } else {
        ev.extension = Extension::Other;
      }
    }
  }
  out.push_back(ev);
  // Saturating keeps a very long multiline reply from wrapping to 0, which would read as the first
  // line of a new reply.
  if (replyLines_ < UINT32_MAX) ++replyLines_;
  if (!ev.final) return;
  replyLines_ = 0;
  finalReply(ev.code, idx, end, out);
}

void Tracker::finalReply(uint16_t code, uint64_t idx, ptrdiff_t end, std::vector<Event>& out) {
  Event ev;
  ev.begin = ev.end = end;

  if (phase_ == Phase::Body) {
    // The server says nothing inside a message body: it has left it.
    phase_ = Phase::Command;
    body_ = BodyLine::Start;
    clientLineStart_ = clientPos_;
    // Every line sent so far counts as answered, and pending DATA, STARTTLS and EHLO numbers are
    // forgotten.
    answered_ = sent_;
    dataSeq_ = startTLSSeq_ = ehloSeq_ = none;
    ev.kind = EventKind::BodyEnd;
    out.push_back(ev);
    return;
  }
  // An unpaired reply, such as the greeting, advances nothing.
  if (idx != none) ++answered_;

  // A 354 paired with DATA or with an earlier unanswered line is taken as DATA's answer, and
  // answered_ skips past DATA; in the example above it becomes max(3, 3) = 3.
  if (code == 354 && dataSeq_ != none && idx != none && idx <= dataSeq_) {
    answered_ = std::max(answered_, dataSeq_ + 1);
    dataSeq_ = none;
    if (dotSinceData_) {
      // The client sent the whole message before the 354: it has ended.
      dotSinceData_ = false;
      return;
    }
    // In the Chunk phase a 354 starts no body.
    if (phase_ == Phase::Command) {
      enterBody();
      ev.kind = EventKind::BodyStart;
      out.push_back(ev);
    }
    return;
  }
  // A 220 paired with the very first line sent never switches to Encrypted; as with the 354, a
  // reply paired with an earlier line is taken as STARTTLS's answer.
  if (code == 220 && startTLSSeq_ != none && idx != none && idx > 0 && idx <= startTLSSeq_) {
    phase_ = Phase::Encrypted;
    dropClientLine();
    ev.kind = EventKind::Encrypted;
    out.push_back(ev);
    return;
  }
  // Numbers already passed, for example after a 5xx reply to DATA, are cleared so that a later 354
  // or 220 cannot match them.
  if (dataSeq_ != none && answered_ > dataSeq_) dataSeq_ = none;
  if (startTLSSeq_ != none && answered_ > startTLSSeq_) startTLSSeq_ = none;
  if (ehloSeq_ != none && answered_ > ehloSeq_) ehloSeq_ = none;
}

}  // namespace postwick::smtp
