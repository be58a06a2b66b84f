#pragma once

// Runs a dialogue (client and server byte runs in order) through a Tracker
// and renders the events as short texts, for the tests and the fuzz target.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/tracker.hpp"

namespace postwick::smtp::testing {

struct Step {
  char dir;  // 'C' client bytes, 'S' server bytes
  std::string bytes;
};

inline const char* verbName(Verb v) {
  switch (v) {
    case Verb::Helo: return "HELO";
    case Verb::Ehlo: return "EHLO";
    case Verb::MailFrom: return "MAIL";
    case Verb::RcptTo: return "RCPT";
    case Verb::Data: return "DATA";
    case Verb::Bdat: return "BDAT";
    case Verb::Rset: return "RSET";
    case Verb::StartTLS: return "STARTTLS";
    case Verb::Quit: return "QUIT";
    case Verb::Other: break;
  }
  return "OTHER";
}

// One event as text: "MAIL <a@b>", "MAIL <>", "BDAT 5 LAST", "R250-", "R250 +STARTTLS",
// "BODY", "/BODY", "TLS". With base >= 0 the absolute stream positions follow
// ("@begin-end", base being the feed's start in its stream).
inline std::string render(const Event& e, int64_t base = -1) {
  std::string s;
  switch (e.kind) {
    case EventKind::Command: {
      const Command& c = e.command;
      s = verbName(c.verb);
      if (c.verb == Verb::MailFrom || c.verb == Verb::RcptTo) {
        if (c.nullSender) {
          s += " <>";
        } else if (c.address.size() > 40) {
          s += " <len:" + std::to_string(c.address.size()) + ">";
        } else {
          s += " <" + std::string(c.address) + ">";
        }
      }
      if (c.verb == Verb::Bdat) {
        s += c.bdatValid ? " " + std::to_string(c.size) : " ?";
        if (c.last) s += " LAST";
      }
      if (e.truncated) s += " trunc";
      break;
    }
    case EventKind::Reply:
      s = "R" + std::to_string(e.code) + (e.final ? "" : "-");
      if (e.extension == Extension::StartTLS) s += " +STARTTLS";
      if (e.extension == Extension::Chunking) s += " +CHUNKING";
      if (e.extension == Extension::Other) s += " +ext";
      break;
    case EventKind::BodyStart: s = "BODY"; break;
    case EventKind::BodyEnd: s = "/BODY"; break;
    case EventKind::Encrypted: s = "TLS"; break;
  }
  if (base >= 0) s += "@" + std::to_string(base + e.begin) + "-" + std::to_string(base + e.end);
  return s;
}

// Feeds the steps, each cut into pieces by cut (which returns the piece
// lengths of one step's bytes; empty means whole), and renders every event.
inline std::vector<std::string> run(Tracker& t, const std::vector<Step>& steps, bool positions,
                                    const std::function<std::vector<size_t>(size_t)>& cut = {}) {
  std::vector<std::string> got;
  std::vector<Event> ev;
  for (const auto& st : steps) {
    std::vector<size_t> pieces = cut ? cut(st.bytes.size()) : std::vector<size_t>{st.bytes.size()};
    size_t at = 0;
    for (size_t len : pieces) {
      const std::string_view piece = std::string_view(st.bytes).substr(at, len);
      at += piece.size();
      ev.clear();
      const auto base = static_cast<int64_t>(st.dir == 'C' ? t.clientBytes() : t.serverBytes());
      if (st.dir == 'C') {
        t.FeedClient(piece, ev);
      } else {
        t.FeedServer(piece, ev);
      }
      for (const auto& e : ev) got.push_back(render(e, positions ? base : -1));
    }
  }
  return got;
}

inline std::vector<size_t> byteByByte(size_t n) { return std::vector<size_t>(n, 1); }

}  // namespace postwick::smtp::testing
