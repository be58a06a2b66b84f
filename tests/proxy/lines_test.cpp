/*
 * Tests the line reader that relays use. readAll runs a stream through the same cycle a relay
 * would: it asks for free space with Space, fills it with Commit, drains complete lines with Next,
 * and collects an unterminated tail with Rest. It does this in chunks of several sizes. The cases
 * fix where a line ends (at an LF, with one CR before it removed), where the per-line limit falls
 * for client and server, and how the buffer grows toward its cap. They also show how Take and
 * TakeBuffered hand over raw bytes after the last line. The SMTP command and reply matchers are
 * checked against tables of lines they must accept or refuse.
 */
#include "proxy/lines.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace postwick::proxy {
namespace {

// What a relay's reader makes of a stream fed in chunks of the given size.
struct Read {
  // Complete lines in the order delivered, with endings removed, plus the unterminated tail when
  // Rest returned one.
  std::vector<std::string> lines;
  bool tooLong = false;  // the reader gave up on a line over its limit
  // The buffer's capacity when reading stopped, whether at the end of the stream or on a line that
  // was too long.
  std::size_t capacity = 0;
};

// chunk caps each copy, so 1 feeds a single byte per Commit; most goes to the reader's third
// argument, and the block-read test passes kClientReadBlock there and then sees that as the
// capacity.
Read readAll(const std::string& stream, std::size_t limit, std::size_t chunk = 1000, std::size_t most = 0) {
  LineBuffer rd(kInitialLineBuffer, limit, most);
  Read out;
  std::size_t pos = 0;
  for (;;) {
    while (auto line = rd.Next()) out.lines.emplace_back(*line);
    // Like a relay, the reader learns of the end only from a read, which needs room.
    auto space = rd.Space();
    // An empty Space after the complete lines are drained is the only signal of a line over the
    // limit. It is checked before the end of the stream, so an unterminated last line that fills
    // the limit (4096 client bytes) counts as too long instead of going to Rest.
    if (space.empty()) {
      out.tooLong = true;
      out.capacity = rd.Capacity();
      return out;
    }
    if (pos == stream.size()) break;
    // Each copy is bounded by free space, the chunk size and the bytes left; with chunk 3 and 8
    // bytes left, 3 are copied.
    std::size_t n = std::min({space.size(), chunk, stream.size() - pos});
    std::memcpy(space.data(), stream.data() + pos, n);
    rd.Commit(n);
    pos += n;
  }
  // Bytes without a final LF come out only here, once the stream is exhausted, as "end" does from
  // "DATA\r\nend".
  if (auto last = rd.Rest()) out.lines.emplace_back(*last);
  out.capacity = rd.Capacity();
  return out;
}

TEST(LineBuffer, EndingsAndLastLine) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> lines;
  } cases[] = {
      {"crlf and bare lf", "EHLO a\r\nMAIL FROM:<x>\nQUIT\r\n", {"EHLO a", "MAIL FROM:<x>", "QUIT"}},
      {"empty lines", "\r\n\n", {"", ""}},
      {"inner cr kept", "a\rb\r\n", {"a\rb"}},
      {"only one cr removed", "a\r\r\n", {"a\r"}},
      {"last line without lf", "DATA\r\nend", {"DATA", "end"}},
      {"last line ending in cr keeps it", "end\r", {"end\r"}},
  };
  for (const auto& c : cases) {
    // Chunks of 1 and 3 split CRLF pairs and lines across Commit calls, while 1000 hands most
    // streams over in one piece.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
      Read r = readAll(c.stream, kClientLineLimit, chunk);
      EXPECT_FALSE(r.tooLong) << c.name;
      EXPECT_EQ(r.lines, c.lines) << c.name << " in chunks of " << chunk;
    }
  }
}

// The cases put the client limit at 4096 bytes, counting the LF and any CR before it. Thus 4095
// letters plus LF, or 4094 plus CRLF, fit, but 4095 plus CRLF makes 4097 and fails. An
// unterminated last line gets the same budget, and the server's limit is 65536.
TEST(LineBuffer, Limits) {
  struct Case {
    const char* name;
    std::size_t limit;
    std::string stream;
    bool tooLong;
  } cases[] = {
      {"client line of 4095 bytes and lf fits", kClientLineLimit, std::string(4095, 'a') + "\n", false},
      {"client line of 4094 bytes and crlf fits", kClientLineLimit, std::string(4094, 'a') + "\r\n", false},
      {"client line of 4095 bytes with cr does not", kClientLineLimit, std::string(4095, 'a') + "\r\n", true},
      {"client line of 4096 bytes does not", kClientLineLimit, std::string(4096, 'a') + "\n", true},
      {"client last line of 4095 bytes fits", kClientLineLimit, std::string(4095, 'a'), false},
      {"client last line of 4096 bytes does not", kClientLineLimit, std::string(4096, 'a'), true},
      {"server line of 65535 bytes fits", kServerLineLimit, std::string(65535, 'b') + "\n", false},
      {"server line of 65536 bytes does not", kServerLineLimit, std::string(65536, 'b') + "\n", true},
  };
  for (const auto& c : cases) {
    // Lines before the long one shift it within the buffer; the limit holds all the same.
    const bool terminated = c.stream.back() == '\n';
    // Chunks of 777 bytes put the line's boundaries at uneven places; QUIT follows only a
    // terminated line, since an unterminated one has to stay last.
    Read r = readAll("HELO x\r\n" + c.stream + (terminated ? "QUIT\r\n" : ""), c.limit, 777);
    EXPECT_EQ(r.tooLong, c.tooLong) << c.name;
    // Whether or not the line fits, the buffer never grows beyond the limit.
    EXPECT_LE(r.capacity, c.limit) << c.name;
    if (!c.tooLong) {
      // HELO, the long line, and QUIT when the long line was terminated.
      ASSERT_EQ(r.lines.size(), terminated ? 3u : 2u) << c.name;
      // The expected line is the stream up to its first CR or LF, which for these all-letter lines
      // is the line without its ending.
      EXPECT_EQ(r.lines[1], c.stream.substr(0, c.stream.find_first_of("\r\n"))) << c.name;
    }
  }
}

TEST(LineBuffer, GrowsByDoublingFromInitialSize) {
  // With no third argument, the buffer starts at kInitialLineBuffer and grows toward the line
  // limit.
  LineBuffer rd(kInitialLineBuffer, kServerLineLimit);
  EXPECT_EQ(rd.Capacity(), 4096u);
  std::vector<std::size_t> sizes;
  // Every free byte is filled without an LF, which forces growth until Space comes back empty at
  // the limit.
  for (;;) {
    auto space = rd.Space();
    if (space.empty()) break;
    sizes.push_back(rd.Capacity());
    std::memset(space.data(), 'x', space.size());
    rd.Commit(space.size());
  }
  // Capacity is recorded once per fill, so repeats are folded away; what remains must be a
  // doubling from 4096 to 65536.
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4096, 8192, 16384, 32768, 65536}));
}

TEST(LineBuffer, ClientReadsLargeBlocksWithinItsLineLimit) {
  // Enough lines before each case's own that reads of 64 KiB hold hundreds
  // of them and end within one.
  std::string lead;
  std::vector<std::string> leadLines;
  // Line i carries 60 to 76 x's. Every fifth line has a bare CR inside that must survive, and
  // every third ends in a bare LF instead of CRLF.
  for (int i = 0; i < 3000; ++i) {
    std::string line = "line " + std::to_string(i) + " " + std::string(60 + i % 17, 'x');
    if (i % 5 == 0) line += "\r inside";
    lead += line + (i % 3 == 0 ? "\n" : "\r\n");
    leadLines.push_back(std::move(line));
  }
  const std::string a4094(4094, 'a'), a4095(4095, 'a'), a4096(4096, 'a');
  struct Case {
    const char* name;
    std::string tail;
    std::vector<std::string> lines;  // delivered after the leading lines
    bool tooLong;
  } cases[] = {
      {"line of 4095 bytes and lf fits", a4095 + "\nQUIT\r\n", {a4095, "QUIT"}, false},
      {"line of 4094 bytes and crlf fits", a4094 + "\r\nQUIT\r\n", {a4094, "QUIT"}, false},
      {"line of 4095 bytes with crlf does not", a4095 + "\r\nQUIT\r\n", {}, true},
      {"line of 4096 bytes does not", a4096 + "\nQUIT\r\n", {}, true},
      {"line of 20000 bytes does not", std::string(20000, 'b') + "\nQUIT\r\n", {}, true},
      {"last line of 4095 bytes fits", a4095, {a4095}, false},
      {"last line of 4096 bytes does not", a4096, {}, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want = leadLines;
    want.insert(want.end(), c.lines.begin(), c.lines.end());
    // Reads are one block or 1 MiB, and Space clips the larger size to what is free.
    for (std::size_t chunk : {kClientReadBlock, std::size_t{1} << 20}) {
      Read r = readAll(lead + c.tail, kClientLineLimit, chunk, kClientReadBlock);
      EXPECT_EQ(r.tooLong, c.tooLong) << c.name << " in reads of up to " << chunk;
      // Every line before a long one is delivered, and nothing after it.
      EXPECT_EQ(r.lines, want) << c.name << " in reads of up to " << chunk;
      // Capacity stays at one block even when a line is too long, so the limit is enforced by how
      // much of one line is buffered, not by the buffer's size.
      EXPECT_EQ(r.capacity, kClientReadBlock) << c.name;
    }
  }
}

TEST(LineBuffer, TakeBufferedHandsOverWhatFollowsTheLastLine) {
  LineBuffer rd(kInitialLineBuffer, kClientLineLimit);
  const std::string bytes = "STARTTLS\r\n\x16\x03\x01\n\x00\xff";
  // A fresh reader has room for all these bytes in a single Commit.
  auto space = rd.Space();
  std::memcpy(space.data(), bytes.data(), bytes.size());
  rd.Commit(bytes.size());
  EXPECT_EQ(rd.Next(), "STARTTLS");
  // Next consumed the ten bytes of "STARTTLS\r\n". TakeBuffered returns everything after them as
  // raw bytes, an LF among them included, and leaves nothing for Next or Rest.
  EXPECT_EQ(rd.TakeBuffered(), bytes.substr(10));
  EXPECT_EQ(rd.Next(), std::nullopt);
  EXPECT_EQ(rd.Rest(), std::nullopt);
}

TEST(LineBuffer, TakeHandsOverAtMostTheBytesAskedFor) {
  LineBuffer rd(kInitialLineBuffer, kClientLineLimit);
  const std::string bytes = "BDAT 5 LAST\r\na\nb\r\nQUIT\r\n";
  auto space = rd.Space();
  std::memcpy(space.data(), bytes.data(), bytes.size());
  rd.Commit(bytes.size());
  EXPECT_EQ(rd.Next(), "BDAT 5 LAST");
  // Take counts raw bytes and ignores line endings, so it stops between the CR and the LF of
  // "b\r\n".
  EXPECT_EQ(rd.Take(4), "a\nb\r");
  // The LF left behind reads as an empty line.
  EXPECT_EQ(rd.Next(), "");
  // Asking for more than is buffered returns only what is there, and an empty reader then gives an
  // empty string.
  EXPECT_EQ(rd.Take(100), "QUIT\r\n");
  EXPECT_EQ(rd.Take(100), "");
}

// Matching ignores case but is strict in form. The verb must start the line, with one space before
// FROM or TO and the colon present, and nothing is needed after the colon. STARTTLS may be
// followed by spaces but by no other character.
TEST(Commands, MatchAtLineStart) {
  struct Case {
    std::string line;
    bool mail, rcpt, starttls;
  } cases[] = {
      {"MAIL FROM:<a@b>", true, false, false},
      {"mail from:<a@b>", true, false, false},
      {"Mail From:<>", true, false, false},
      {"MAIL FROM:", true, false, false},
      {"MAIL FROM", false, false, false},
      {" MAIL FROM:<a@b>", false, false, false},
      {"MAIL  FROM:<a@b>", false, false, false},
      {"RCPT TO:<c@d>", false, true, false},
      {"rcpt to:", false, true, false},
      {"RCPT TO <c@d>", false, false, false},
      {"\tRCPT TO:<c@d>", false, false, false},
      {"STARTTLS", false, false, true},
      {"starttls  ", false, false, true},
      {"STARTTLSX", false, false, false},
      {" STARTTLS", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsMailFrom(c.line), c.mail) << c.line;
    EXPECT_EQ(IsRcptTo(c.line), c.rcpt) << c.line;
    EXPECT_EQ(IsStartTLS(c.line), c.starttls) << c.line;
  }
}

// ReplyCode gives a code only for three digits followed by a space; a hyphen (a reply continued on
// more lines), a bare code, a tab, a leading 0 or 6, or a letter all give 0. Every 4xx code is a
// rejection, and so is every 5xx code except 500 to 503.
TEST(Replies, CodesAndRejections) {
  struct Case {
    std::string line;
    int code;
    bool rejection;
  } cases[] = {
      {"421 4.7.0 try later", 421, true},
      {"450 mailbox busy", 450, true},
      {"504 5.5.4 not implemented", 504, true},
      {"550 5.1.1 no such user", 550, true},
      {"599 x", 599, true},
      {"400 x", 400, true},
      {"499 x", 499, true},
      {"500 syntax", 500, false},
      {"501 syntax", 501, false},
      {"502 not implemented", 502, false},
      {"503 bad sequence", 503, false},
      {"550-first line of several", 0, false},
      {"550", 0, false},
      {"550\t", 0, false},
      {"250 OK", 250, false},
      {"220 ready", 220, false},
      {"050 x", 0, false},
      {"650 x", 0, false},
      {"x50 x", 0, false},
      {"5x0 x", 0, false},
      {"", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplyCode(c.line), c.code) << c.line;
    EXPECT_EQ(ReplyCode(c.line) != 0 && isRejectionCode(ReplyCode(c.line)), c.rejection) << c.line;
  }
  // Zero and codes outside 400 to 599 are never rejections.
  EXPECT_FALSE(isRejectionCode(0));
  EXPECT_FALSE(isRejectionCode(399));
  EXPECT_FALSE(isRejectionCode(600));
}

TEST(Commands, EhloAndSettingWords) {
  // EHLO matches in any case, alone or followed by a space or tab; a longer word, a leading space
  // or a shorter word does not.
  for (std::string_view l : {"EHLO c", "ehlo", "Ehlo\tc"}) EXPECT_TRUE(IsEhlo(l)) << l;
  for (std::string_view l : {"EHLOX", "HELO c", " EHLO c", "EHL"}) EXPECT_FALSE(IsEhlo(l)) << l;
  // EqualFold compares whole strings ignoring case, so one word being a prefix of the other is not
  // a match in either direction.
  EXPECT_TRUE(EqualFold("Strip", "strip"));
  EXPECT_FALSE(EqualFold("stripped", "strip"));
  EXPECT_FALSE(EqualFold("stri", "strip"));
}

}  // namespace
}  // namespace postwick::proxy
