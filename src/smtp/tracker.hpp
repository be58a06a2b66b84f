#pragma once

// The SMTP dialogue as a mail server sees it, from the two byte streams of one
// connection: the client's bytes and the server's bytes, each fed in stream
// order. The tracker reports the client's commands, the server's reply lines
// and the phase changes (message body entered and left, session encrypted).
//
// Pure code: no I/O, no store, no logging, no locking. A Tracker belongs to
// one connection and is used by one thread at a time.
//
// Lines end at LF; one CR directly before the LF is not part of the line (so
// CR LF and bare LF both end a line, as in the relays' line reader).
//
// Client stream, by phase:
//   Command    each line is a command (leading spaces and tabs skipped). MAIL
//              and RCPT are recognised as servers accept them: verb in any
//              case, spaces or tabs between the verb and FROM/TO, around the
//              colon and before the path. A line longer than maxLine bytes is
//              one command parsed from its first maxLine bytes; the rest of it
//              up to its LF is skipped (it is reported when its LF arrives,
//              with `truncated` set).
//   Body       entered when the server answers 354 to an outstanding DATA;
//              left after the line "." (the end-of-data line; ".\n" with a
//              bare LF ends it too, as some servers take it: reading a little
//              text as commands is harmless, missing an end the server saw is
//              not). Body lines are never commands.
//   Chunk      after "BDAT n [LAST]" when the server announced CHUNKING in its
//              latest EHLO reply: the next n client bytes are message content.
//   Encrypted  after the server's 220 to STARTTLS: both streams are opaque
//              (no commands, no replies) for the rest of the connection.
//
// Replies pair with the oldest command still unanswered (pipelining), the
// server's greeting pairing with the connection itself; only the last line of
// a multi-line reply answers a command. Phase changes rest on the reply code
// itself (only DATA is answered 354, only the greeting and STARTTLS 220), so
// a client that breaks the pipelining rules cannot move the tracker into the
// body while the server reads commands:
//   - bytes sent after DATA before its 354 arrived are read as commands (the
//     server may read them as body); when such bytes already held the "."
//     line, the 354 does not enter the body;
//   - a final reply from the server while the tracker is in the body means
//     the server has left it: the body ends there;
//   - bytes sent after STARTTLS before its 220 arrived are read as commands
//     (servers discard them).
//
// Memory: a few fixed fields, the first 16 bytes of a partial server line and,
// only while client command lines are split across feeds, a heap buffer of
// maxLine bytes (two when one split line ends and the next begins in the same
// feed, so that the first one's views stay valid). The buffers are released at
// the first client feed that begins on a line start. Lines that lie whole
// inside one feed are parsed where they stand.
//
// Refusing a feed: a Tracker is a copyable value. A caller that wants to judge
// the commands of a feed before committing it copies the tracker, feeds the
// copy, and either keeps the copy (assigns it back) or discards it. A copy
// costs the fixed fields plus the bytes of a pending partial client line.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace postwick::smtp {

// Bound on the kept part of one client line, CR included.
inline constexpr size_t maxLine = 4096;

// The commands looked for by the line-start matcher, in upper case.
inline constexpr std::string_view mailFromPattern = "MAIL FROM:";
inline constexpr std::string_view rcptToPattern = "RCPT TO:";

enum class Verb : uint8_t { Other, Helo, Ehlo, MailFrom, RcptTo, Data, Bdat, Rset, StartTLS, Quit };

// One client command line, parsed.
struct Command {
  Verb verb = Verb::Other;
  bool nullSender = false;   // MailFrom: the reverse path is "<>"
  bool bdatValid = false;    // Bdat: well formed as "BDAT size [LAST]"
  bool last = false;         // Bdat: LAST given
  uint64_t size = 0;         // Bdat: chunk size
  std::string_view address;  // MailFrom, RcptTo: the path without its angle brackets
};

// Parses one command line (without its line end). Never fails: anything not
// recognised is Verb::Other. A MAIL or RCPT line without the FROM:/TO: part
// is Other too, as servers refuse it.
Command parseCommand(std::string_view line) noexcept;

// Line-level helpers for line-by-line relaying.
//
// True when the line begins with pattern (upper case), comparing only ASCII
// letters without case; nothing may precede it.
bool matchCommand(std::string_view line, std::string_view pattern) noexcept;
// The reply code of a reply line: the line is at least 4 bytes long, its
// fourth byte is a space, its first byte a digit 1-5 and the next two digits;
// otherwise 0 (continuation lines "250-" and a bare "250" have no code).
int replyCode(std::string_view line) noexcept;
// 400-499 and 504-599 are rejections; 500-503 (syntax, unknown command) and
// every other value are not.
bool isRejectionCode(int code) noexcept;

enum class Phase : uint8_t { Command, Body, Chunk, Encrypted };

enum class Extension : uint8_t { None, StartTLS, Chunking, Other };

enum class EventKind : uint8_t {
  Command,    // a client command line (begin, end: the line with its LF)
  Reply,      // a server reply line (begin, end: the line with its LF)
  BodyStart,  // the server's 354 entered the body (at end)
  BodyEnd,    // the body ended: after the client's "." line, or at a server reply
  Encrypted,  // the server's 220 to STARTTLS: everything after end is opaque
};

struct Event {
  EventKind kind = EventKind::Command;
  Command command;          // Command
  bool truncated = false;   // Command: line longer than maxLine, parsed from its start
  bool final = false;       // Reply: the last line of its reply
  bool ehlo = false;        // Reply: a line of the answer to EHLO or HELO
  Extension extension = Extension::None;  // Reply: keyword of an EHLO extension line
  uint16_t code = 0;        // Reply: the three digits
  // Positions relative to the start of the feed that produced the event; an
  // event never ends before that feed, but a line may begin in an earlier one
  // (begin < 0). An EHLO extension line's keyword starts at begin + 4.
  ptrdiff_t begin = 0;
  ptrdiff_t end = 0;
};

class Tracker {
 public:
  Tracker() = default;
  Tracker(const Tracker& other);
  Tracker& operator=(const Tracker& other);
  Tracker(Tracker&&) noexcept = default;
  Tracker& operator=(Tracker&&) noexcept = default;

  // Appends the events found in the next bytes of the client's stream.
  // Command::address views point into data or into the tracker and stay
  // valid until the next FeedClient.
  void FeedClient(std::string_view data, std::vector<Event>& out);
  // Appends the events found in the next bytes of the server's stream.
  void FeedServer(std::string_view data, std::vector<Event>& out);

  void FeedClient(std::span<const uint8_t> data, std::vector<Event>& out) {
    FeedClient(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), out);
  }
  void FeedServer(std::span<const uint8_t> data, std::vector<Event>& out) {
    FeedServer(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), out);
  }

  Phase phase() const noexcept { return phase_; }
  bool encrypted() const noexcept { return phase_ == Phase::Encrypted; }
  // Whether the server's latest EHLO reply announced CHUNKING.
  bool chunking() const noexcept { return chunking_; }
  // Bytes fed so far in each direction.
  uint64_t clientBytes() const noexcept { return clientPos_; }
  uint64_t serverBytes() const noexcept { return serverPos_; }

 private:
  static constexpr uint64_t none = UINT64_MAX;
  static constexpr size_t headLen = 16;  // kept part of a server line
  enum class BodyLine : uint8_t { Start, Mid, Dot, DotCR };

  size_t scanCommands(const char* p, size_t n, size_t i, std::vector<Event>& out);
  size_t scanBody(const char* p, size_t n, size_t i, std::vector<Event>& out);
  void appendClient(const char* p, size_t k);
  void clientLine(std::string_view content, bool truncated, ptrdiff_t begin, ptrdiff_t end,
                  std::vector<Event>& out);
  void appendServer(const char* p, size_t k);
  void serverLine(std::string_view head, uint64_t len, ptrdiff_t begin, ptrdiff_t end,
                  std::vector<Event>& out);
  void finalReply(uint16_t code, uint64_t idx, ptrdiff_t end, std::vector<Event>& out);
  void enterBody();
  void dropClientLine() noexcept;

  Phase phase_ = Phase::Command;
  BodyLine body_ = BodyLine::Start;
  bool chunking_ = false;
  bool dotSinceData_ = false;  // a "." line was read as a command after the outstanding DATA
  bool clientOver_ = false;    // the partial client line is longer than maxLine
  bool serverCR_ = false;      // the partial server line ends in CR
  uint32_t clientLen_ = 0;     // kept bytes of the partial client line
  uint32_t replyLines_ = 0;    // lines of the current reply so far (saturating)
  uint64_t serverLen_ = 0;     // bytes of the partial server line
  uint64_t sent_ = 1;          // commands sent; number 0 is the connection (greeting)
  uint64_t answered_ = 0;      // final replies that answered a command
  uint64_t dataSeq_ = none;    // number of the outstanding DATA, STARTTLS, EHLO/HELO
  uint64_t startTLSSeq_ = none;
  uint64_t ehloSeq_ = none;
  uint64_t chunkLeft_ = 0;
  uint64_t clientPos_ = 0;
  uint64_t serverPos_ = 0;
  uint64_t clientLineStart_ = 0;
  uint64_t serverLineStart_ = 0;
  char serverHead_[headLen] = {};
  std::unique_ptr<char[]> clientBuf_;  // maxLine bytes while a client line is split
  std::unique_ptr<char[]> spareBuf_;   // the last completed split line, for its views
};

}  // namespace postwick::smtp
