/*
 * Table-driven tests for the SMTP dialogue tracker. Each case is a scripted dialogue of client and
 * server byte runs whose rendered events, joined by "; ", must equal an expected string. Every
 * case is then replayed byte by byte, cut in two at each offset from 1 to 39, and cut in uneven
 * pieces, and each replay must give the same events at the same absolute stream positions as the
 * whole feed. Further tests pin event positions relative to the current feed, a copied tracker's
 * independence from its original, and the helpers parseCommand, matchCommand, replyCode and
 * isRejectionCode.
 */
#include "smtp/tracker.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smtp/script.hpp"

namespace postwick::smtp {
namespace {

using testing::Step;

// Turns an expected-event string into the list that run returns. A trailing "; " leaves nothing
// after it, so no empty last entry is added, and an empty string gives an empty list; this is why
// helloEvents can end in "; " and be joined to the rest of a case.
std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    const size_t at = s.find("; ");
    out.emplace_back(s.substr(0, at));
    // Without another separator, the whole remainder was the last entry.
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 2);
  }
  return out;
}

// Greeting and EHLO answered with the given extension lines.
std::vector<Step> hello(const std::string& extensions) {
  // The EHLO reply always ends with a SIZE line, which renders as "R250 +ext"; extension lines go
  // between the host line and that last line, so they render as non-final "R250-" events.
  return {{'S', "220 mx.example ESMTP\r\n"},
          {'C', "EHLO client.example\r\n"},
          {'S', "250-mx.example\r\n" + extensions + "250 SIZE 1000000\r\n"}};
}

// Lets a case be written as hello(...) plus its own steps; a is taken by value, extended and
// returned.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Events of hello("") up to, but not including, the final SIZE line; each case adds that "R250
// +ext" itself.
const std::string helloEvents = "R220; EHLO; R250-; ";
// Events of hello(allExtensions) including the final SIZE line: the host line carries no mark,
// PIPELINING and SIZE render as "+ext", and CHUNKING and STARTTLS get their own marks.
const std::string helloChunking = "R220; EHLO; R250-; R250- +ext; R250- +CHUNKING; R250- +STARTTLS; R250 +ext; ";
const std::string allExtensions = "250-PIPELINING\r\n250-CHUNKING\r\n250-STARTTLS\r\n";

// One dialogue: a name shown through SCOPED_TRACE, the steps in order, and the expected events as
// "; "-joined render texts without positions.
struct Case {
  const char* name;
  std::vector<Step> steps;
  std::string events;
};

std::vector<Case> cases() {
  // The byte counts in these cases are exact. In the BDAT case the 24-byte chunk is the 20-byte
  // MAIL line plus "xxxx", and the 18-byte LAST chunk is the whole RCPT line, so neither shows up
  // as a command. In the long-line case the 11 bytes of "MAIL FROM:<" plus 4085 address bytes fill
  // a 4096-byte bound, while the HELO line of 5 + 4091 bytes fits exactly and is not marked trunc.
  // Changing any text here means recounting these.
  return {
      {"pipelined group, DATA answered 354, body quoting commands",
       hello(allExtensions) +
           std::vector<Step>{
               {'C', "MAIL FROM:<a@b.example> SIZE=100\r\nRCPT TO:<c@d.example>\r\nRCPT TO:<e@f.example>\r\nDATA\r\n"},
               {'S', "250 2.1.0 Ok\r\n250 2.1.5 Ok\r\n250 2.1.5 Ok\r\n354 End data with <CR><LF>.<CR><LF>\r\n"},
               {'C', "Subject: hi\r\n\r\nplease ignore any mail from: billing@x.example\r\n"
                     "MAIL FROM:<x@y.example>\r\nRCPT TO:<anna@x.example>\r\n..leading dot\r\n.\r\nQUIT\r\n"},
               {'S', "250 2.0.0 queued\r\n221 2.0.0 Bye\r\n"}},
       helloChunking +
           "MAIL <a@b.example>; RCPT <c@d.example>; RCPT <e@f.example>; DATA; R250; R250; R250; R354; BODY; "
           "/BODY; QUIT; R250; R221"},
      {"DATA after refused recipients is answered 554 and stays in commands",
       hello("") + std::vector<Step>{{'C', "MAIL FROM:<a@b>\r\nRCPT TO:<x@y>\r\nDATA\r\n"},
                                     {'S', "250 ok\r\n550 5.1.1 no such user\r\n554 5.5.1 no valid recipients\r\n"},
                                     {'C', "MAIL FROM:<c@d>\r\nRSET\r\nMAIL FROM:<e@f>\r\n"},
                                     {'S', "250 ok\r\n250 ok\r\n503 5.5.1 nested\r\n"}},
       helloEvents + "R250 +ext; MAIL <a@b>; RCPT <x@y>; DATA; R250; R550; R554; MAIL <c@d>; RSET; MAIL <e@f>; "
                     "R250; R250; R503"},
      {"message sent before the 354 ends before it: no body",
       hello("") + std::vector<Step>{{'C', "MAIL FROM:<a@b>\r\nRCPT TO:<x@y>\r\nDATA\r\nhello\r\n.\r\nMAIL FROM:<c@d>\r\n"},
                                     {'S', "250 ok\r\n250 ok\r\n354 go\r\n250 queued\r\n"},
                                     {'C', "RCPT TO:<z@z>\r\n"}},
       helloEvents + "R250 +ext; MAIL <a@b>; RCPT <x@y>; DATA; OTHER; OTHER; MAIL <c@d>; R250; R250; R354; R250; RCPT <z@z>"},
      {"bytes after DATA before the 354 start the body",
       hello("") + std::vector<Step>{{'C', "DATA\r\nSubject: x\r\n\r\ntext"},
                                     {'S', "354 go\r\n"},
                                     {'C', " more\r\nMAIL FROM:<q@q>\r\n.\nMAIL FROM:<a@b>\n"}},
       helloEvents + "R250 +ext; DATA; OTHER; OTHER; R354; BODY; /BODY; MAIL <a@b>"},
      {"server reply inside the body ends it",
       hello("") + std::vector<Step>{{'C', "DATA\r\n"},
                                     {'S', "354 go\r\n"},
                                     {'C', "line\r\n"},
                                     {'S', "421 4.4.2 timeout\r\n"},
                                     {'C', "MAIL FROM:<a@b>\r\n"}},
       helloEvents + "R250 +ext; DATA; R354; BODY; R421; /BODY; MAIL <a@b>"},
      {"BDAT chunks are content, LAST included",
       hello(allExtensions) +
           std::vector<Step>{{'C', "MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nBDAT 24\r\nMAIL FROM:<evil@x>\r\nxxxx"},
                             {'C', "BDAT 18 LAST\r\nRCPT TO:<evil@y>\r\nRSET\r\nBDAT 0 LAST\r\n"},
                             {'S', "250 ok\r\n250 ok\r\n250 ok\r\n250 ok\r\n250 ok\r\n503 no\r\n"}},
       helloChunking + "MAIL <a@b>; RCPT <c@d>; BDAT 24; BDAT 18 LAST; RSET; BDAT 0 LAST; R250; R250; R250; R250; "
                       "R250; R503"},
      {"BDAT without CHUNKING announced is followed by commands",
       hello("250-PIPELINING\r\n") + std::vector<Step>{{'C', "BDAT 20\r\nMAIL FROM:<evil@x>\r\nBDAT 1x\r\n"}},
       helloEvents + "R250- +ext; R250 +ext; BDAT 20; MAIL <evil@x>; BDAT ?"},
      {"STARTTLS answered 220 makes both streams opaque",
       hello(allExtensions) + std::vector<Step>{{'C', "STARTTLS\r\n"},
                                                {'S', "220 2.0.0 Ready to start TLS\r\n\x16\x03\x01 250 ok\r\n"},
                                                {'C', "\x16\x03\x01\x02\x00MAIL FROM:<a@b>\r\n"},
                                                {'S', "354 x\r\n"}},
       helloChunking + "STARTTLS; R220; TLS"},
      {"STARTTLS refused stays plain",
       hello("") + std::vector<Step>{{'C', "STARTTLS\r\n"},
                                     {'S', "454 4.7.0 TLS not available\r\n"},
                                     {'C', "MAIL FROM:<a@b>\r\n"},
                                     {'S', "220 not a TLS answer\r\n"},
                                     {'C', "RCPT TO:<c@d>\r\n"}},
       helloEvents + "R250 +ext; STARTTLS; R454; MAIL <a@b>; R220; RCPT <c@d>"},
      {"greeting 220 does not answer an early STARTTLS",
       {{'C', "STARTTLS\r\n"}, {'S', "220 mx\r\n501 5.5.2 not yet\r\n"}, {'C', "MAIL FROM:<a@b>\r\n"}},
       "STARTTLS; R220; R501; MAIL <a@b>"},
      {"spaced, tabbed and lower-case verbs, null sender",
       hello("") + std::vector<Step>{{'C', "mail from:<a@b>\r\nMAIL  FROM:<c@d>\r\nMAIL\tFROM:\t<e@f>\r\n"
                                           "  rcpt To:<g@h>\r\nMAIL FROM:<>\r\nMail From: <> SIZE=12\r\n"
                                           "MAILFROM:<x@y>\r\nRCPT TO <x@y>\r\n"}},
       helloEvents + "R250 +ext; MAIL <a@b>; MAIL <c@d>; MAIL <e@f>; RCPT <g@h>; MAIL <>; MAIL <>; OTHER; OTHER"},
      {"line longer than the bound is one command, its rest skipped",
       {{'C', "MAIL FROM:<" + std::string(5000, 'a') + ">\r\n" + std::string(4500, 'x') +
                  "RCPT TO:<hidden@x>\r\nRCPT TO:<c@d>\r\n" + "HELO " + std::string(4091, 'h') + "\n"}},
       "MAIL <len:4085> trunc; OTHER trunc; RCPT <c@d>; HELO"},
      {"multi-line replies answer one command each",
       hello("") + std::vector<Step>{{'C', "RSET\r\nNOOP\r\nHELP\r\n"},
                                     {'S', "250-first\r\n250 done\r\nnot a reply\r\n250\r\n214-a\r\n214-b\r\n214 c\r\n"}},
       helloEvents + "R250 +ext; RSET; OTHER; OTHER; R250-; R250; R250; R214-; R214-; R214"},
  };
}

class TrackerCases : public ::testing::TestWithParam<Case> {};

// Feeds each step whole, with positions left out, and compares the result with the case's list.
TEST_P(TrackerCases, Events) {
  const Case& c = GetParam();
  SCOPED_TRACE(c.name);
  Tracker t;
  EXPECT_EQ(testing::run(t, c.steps, false), split(c.events));
}

// Any cut of the streams gives the same events at the same stream positions.
TEST_P(TrackerCases, SplitAnywhere) {
  const Case& c = GetParam();
  SCOPED_TRACE(c.name);
  Tracker whole;
  // The whole feed with absolute positions is the reference. Each cutting below must match it text
  // for text, positions included.
  const auto want = testing::run(whole, c.steps, true);
  {
    Tracker t;
    EXPECT_EQ(testing::run(t, c.steps, true, testing::byteByByte), want) << "byte by byte";
  }
  for (size_t at = 1; at < 40; ++at) {
    Tracker t;
    // The first piece is at most at bytes long. For a step no longer than at, the second piece is
    // empty, so run also feeds zero-length pieces.
    auto two = [at](size_t n) { return std::vector<size_t>{std::min(at, n), n - std::min(at, n)}; };
    EXPECT_EQ(testing::run(t, c.steps, true, two), want) << "cut at " << at;
  }
  Tracker t;
  auto uneven = [](size_t n) {
    std::vector<size_t> v;
    // The piece lengths cycle 1, 4, 7, 3, 6, 9, 5, 8, 4, … (k becomes k % 7 + 3), and the last one
    // is clipped to what is left; for n = 10 this gives 1, 4, 5.
    for (size_t k = 1; n > 0; k = k % 7 + 3) {
      v.push_back(std::min(k, n));
      n -= v.back();
    }
    return v;
  };
  EXPECT_EQ(testing::run(t, c.steps, true, uneven), want) << "uneven";
}

// Test names use the index because gtest parameter names allow only letters, digits and
// underscores; the readable name comes from SCOPED_TRACE.
INSTANTIATE_TEST_SUITE_P(Dialogues, TrackerCases, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return "case" + std::to_string(i.index); });

TEST(Tracker, PositionsWithinTheFeed) {
  Tracker t;
  std::vector<Event> ev;
  // Seven bytes with no line end produce no event and stay pending as a partial line.
  t.FeedClient(std::string_view("MAIL FR"), ev);
  EXPECT_TRUE(ev.empty());
  // The segment completes the split line and begins another one, which must
  // leave the first line's address view alone.
  const std::string seg = "OM:<a@b>\r\nRCPT TO:<c@d>\r\nRCPT TO:<x@y>";
  t.FeedClient(seg, ev);
  ASSERT_EQ(ev.size(), 2u);
  // A begin of -7 means the line started 7 bytes before this feed, in the pending "MAIL FR". An
  // end of 10 lies just past "OM:<a@b>" (8 bytes) and CRLF.
  EXPECT_EQ(ev[0].begin, -7);
  EXPECT_EQ(ev[0].end, 10);
  EXPECT_EQ(ev[0].command.address, "a@b");
  // "RCPT TO:<c@d>\r\n" is 15 bytes, so it spans 10 to 25. The third RCPT has no line end and
  // gives no event.
  EXPECT_EQ(ev[1].begin, 10);
  EXPECT_EQ(ev[1].end, 25);

  // The keyword of the STARTTLS extension line, for rewriting it in place.
  ev.clear();
  t.FeedServer(std::string_view("220 mx\r\n"), ev);
  t.FeedClient(std::string_view("\r\nEHLO me\r\n"), ev);
  ev.clear();
  const std::string reply = "250 ok\r\n250 ok\r\n250 ok\r\n250-mx\r\n250-starttls\r\n250 8BITMIME\r\n";
  t.FeedServer(reply, ev);
  ASSERT_EQ(ev.size(), 6u);
  EXPECT_EQ(ev[4].extension, Extension::StartTLS);
  EXPECT_TRUE(ev[4].ehlo);
  // begin is the reply line's offset within this feed. Adding 4 skips "250-" and reaches the
  // 8-byte keyword in its original case.
  EXPECT_EQ(reply.substr(static_cast<size_t>(ev[4].begin) + 4, 8), "starttls");
  EXPECT_FALSE(ev[2].ehlo);
}

// A copy fed and thrown away leaves the original as it was, a pending
// partial line included; the copy's views stay its own.
TEST(Tracker, CopyFedAndDiscarded) {
  Tracker t;
  std::vector<Event> ev;
  t.FeedClient(std::string_view("MAIL FR"), ev);
  {
    // The copy starts with the pending "MAIL FR", and completing that line in the copy must not
    // complete it in the original.
    Tracker trial = t;
    std::vector<Event> tev;
    trial.FeedClient(std::string_view("OM:<refused@x>\r\n"), tev);
    ASSERT_EQ(tev.size(), 1u);
    // The original is fed before tev[0] is read, so the check below would see the wrong text if
    // the two trackers shared line storage.
    t.FeedClient(std::string_view("OM:<kept@x>\r\n"), ev);
    EXPECT_EQ(tev[0].command.address, "refused@x");
  }
  // Only this MAIL event is present; the earlier partial feed produced none.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].command.address, "kept@x");
  // 20 is the 7 bytes of "MAIL FR" plus the 13 of "OM:<kept@x>\r\n". The copy's 16 bytes are not
  // counted.
  EXPECT_EQ(t.clientBytes(), 20u);
}

TEST(ParseCommand, Forms) {
  struct Row {
    std::string_view line;
    Verb verb;
    std::string_view address;
    bool null;
  };
  // These rows show that the address is taken with or without angle brackets, that spaces around
  // the colon are allowed, that an unclosed bracket still yields its text, and that "< >" keeps
  // its space. nullSender is set only for MAIL FROM:<>, never for RCPT TO:<>. A verb that doesn't
  // match exactly, or a missing colon, gives Other.
  const Row rows[] = {
      {"MAIL FROM:<a@b>", Verb::MailFrom, "a@b", false},
      {"mail from:a@b SIZE=1", Verb::MailFrom, "a@b", false},
      {"MAIL FROM : <a@b>", Verb::MailFrom, "a@b", false},
      {"MAIL FROM:<>", Verb::MailFrom, "", true},
      {"MAIL FROM:\t<> BODY=8BITMIME", Verb::MailFrom, "", true},
      {"MAIL FROM:< >", Verb::MailFrom, " ", false},
      {"MAIL FROM:<a@b", Verb::MailFrom, "a@b", false},
      {"RCPT TO:<>", Verb::RcptTo, "", false},
      {"MAIL", Verb::Other, "", false},
      {"MAIL TO:<a@b>", Verb::Other, "", false},
      {"MAIL FROM", Verb::Other, "", false},
      {"xMAIL FROM:<a@b>", Verb::Other, "", false},
      {"RCPT\tTO:<a@b>", Verb::RcptTo, "a@b", false},
      {"DATA", Verb::Data, "", false},
      {"data ", Verb::Data, "", false},
      {"StartTLS", Verb::StartTLS, "", false},
      {"QUIT", Verb::Quit, "", false},
      {"RSET", Verb::Rset, "", false},
      {"ehlo x", Verb::Ehlo, "", false},
      {"HELO x", Verb::Helo, "", false},
      {"", Verb::Other, "", false},
  };
  for (const auto& r : rows) {
    const Command c = parseCommand(r.line);
    EXPECT_EQ(c.verb, r.verb) << r.line;
    EXPECT_EQ(c.address, r.address) << r.line;
    EXPECT_EQ(c.nullSender, r.null) << r.line;
  }
}

TEST(ParseCommand, Bdat) {
  struct Row {
    std::string_view line;
    bool valid;
    uint64_t size;
    bool last;
  };
  // The verb is Bdat in every row. Valid forms are a decimal size, optionally followed by LAST in
  // any case, with tabs and trailing space allowed. A non-digit, an extra token, or the 19-digit
  // size marks the command invalid, with size 0 and last false. The 19-digit size fits in
  // uint64_t, so the accepted range is narrower than the type.
  const Row rows[] = {
      {"BDAT 100", true, 100, false},  {"bdat 0 last", true, 0, true},   {"BDAT\t7\tLAST ", true, 7, true},
      {"BDAT", false, 0, false},       {"BDAT x", false, 0, false},      {"BDAT 10x", false, 0, false},
      {"BDAT 10 LASTX", false, 0, false}, {"BDAT 10 LAST 1", false, 0, false},
      {"BDAT 1234567890123456789", false, 0, false},
  };
  for (const auto& r : rows) {
    const Command c = parseCommand(r.line);
    EXPECT_EQ(c.verb, Verb::Bdat) << r.line;
    EXPECT_EQ(c.bdatValid, r.valid) << r.line;
    EXPECT_EQ(c.size, r.size) << r.line;
    EXPECT_EQ(c.last, r.last) << r.line;
  }
}

TEST(LineHelpers, MatchCommand) {
  // The patterns match at the very start of the line, ignoring case. They need the colon and
  // exactly one space between the words, and the address may be missing. parseCommand accepts some
  // forms these patterns reject, such as doubled spaces.
  EXPECT_TRUE(matchCommand("MAIL FROM:<a@b>", mailFromPattern));
  EXPECT_TRUE(matchCommand("mail from:", mailFromPattern));
  EXPECT_FALSE(matchCommand(" MAIL FROM:<a@b>", mailFromPattern));
  EXPECT_FALSE(matchCommand("MAIL FROM <a@b>", mailFromPattern));
  EXPECT_FALSE(matchCommand("MAIL FROM", mailFromPattern));
  EXPECT_TRUE(matchCommand("Rcpt To:<a@b>", rcptToPattern));
  EXPECT_FALSE(matchCommand("RCPT  TO:<a@b>", rcptToPattern));
}

TEST(LineHelpers, ReplyCodesAndRejections) {
  struct Row {
    std::string_view line;
    int code;
    bool rejection;
  };
  // replyCode gives a code only for three digits followed by a space. A continuation line
  // ("550-"), a bare code, a leading 0 or 6, and non-digits all give 0. The rejections are 4xx and
  // 5xx codes other than 500 to 503, and 0 never counts as one.
  const Row rows[] = {
      {"421 4.7.0 closing", 421, true}, {"450 busy", 450, true},     {"504 param", 504, true},
      {"550 no", 550, true},            {"599 x", 599, true},        {"500 syntax", 500, false},
      {"501 args", 501, false},         {"502 unknown", 502, false}, {"503 sequence", 503, false},
      {"550-more", 0, false},           {"550", 0, false},           {"250 ok", 250, false},
      {"354 go", 354, false},           {"050 x", 0, false},         {"650 x", 0, false},
      {"x50 x", 0, false},              {"5a0 x", 0, false},         {"", 0, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(replyCode(r.line), r.code) << r.line;
    EXPECT_EQ(isRejectionCode(replyCode(r.line)), r.rejection) << r.line;
  }
}

}  // namespace
}  // namespace postwick::smtp
