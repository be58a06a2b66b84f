// Refusals that answer: a refused SYN is reset; a refused command gets, on
// the server's behalf, the 421 reply the proxy gives for the same outcome,
// then the client's connection is reset, and the server gets a reset so that
// it ends the session at once.

#include <string>

#include "filter/filter.hpp"

namespace postwick::filter {

namespace {

// The window the server's side of a written reply offers.
constexpr uint16_t replyWindow = 65535;

std::string refusalText(refusalKind kind, const std::string& supportEmail) {
  switch (kind) {
    case refusalKind::Blocked: return "421 4.7.0 SMTP access disabled for this IP - contact " + supportEmail + "\r\n";
    case refusalKind::Recipients: return "421 4.7.0 Too many recipients - try again later\r\n";
    case refusalKind::Senders:
    case refusalKind::None: break;
  }
  return "421 4.7.0 Rate limit exceeded - try again later\r\n";
}

}  // namespace

void Filter::sendSegment(const Segment& seg) {
  if (!opts_.Sender) return;
  const auto packet = BuildSegment(seg);
  if (auto sent = opts_.Sender->Send(packet, seg.dst); !sent) {
    log_.Warn("refusal reply failed", {Err(sent.error()), {"src_ip", AddrText(seg.dst)}});
  }
}

void Filter::resetSYN(const smtpPacket& pkt) {
  sendSegment({.src = pkt.dstIP,
               .dst = pkt.srcIP,
               .srcPort = pkt.dstPort,
               .dstPort = pkt.srcPort,
               .seq = 0,
               .ack = pkt.seq + 1 + static_cast<uint32_t>(pkt.tcpPayload.size()),
               .flags = tcpRST | tcpACK});
}

// pkt is the refused packet: the client's, or (fromServer) the server's
// reply that a refusal held back. The sequence numbers come from what the
// stream inspection let through, or from the packet itself.
void Filter::replyRefusal(const connState& st, const smtpPacket& pkt, bool fromServer) {
  const IPAddr& client = fromServer ? pkt.dstIP : pkt.srcIP;
  const IPAddr& server = fromServer ? pkt.srcIP : pkt.dstIP;
  const uint16_t clientPort = fromServer ? pkt.dstPort : pkt.srcPort;
  const uint16_t serverPort = fromServer ? pkt.srcPort : pkt.dstPort;
  const streamState* s = st.stream.get();
  uint32_t clientSeq, serverSeq;
  if (fromServer) {
    serverSeq = s ? s->serverNext : pkt.seq;
    clientSeq = pkt.ack;
  } else {
    clientSeq = s ? s->clientNext : pkt.seq;
    serverSeq = s && s->serverSynced ? s->serverNext : pkt.ack;
  }
  const std::string reply = refusalText(st.refusal, cfg_.SupportEmail);
  sendSegment({.src = server,
               .dst = client,
               .srcPort = serverPort,
               .dstPort = clientPort,
               .seq = serverSeq,
               .ack = clientSeq,
               .flags = tcpPSH | tcpACK,
               .window = replyWindow,
               .payload = reply});
  sendSegment({.src = server,
               .dst = client,
               .srcPort = serverPort,
               .dstPort = clientPort,
               .seq = serverSeq + static_cast<uint32_t>(reply.size()),
               .ack = clientSeq,
               .flags = tcpRST | tcpACK});
  sendSegment({.src = client,
               .dst = server,
               .srcPort = clientPort,
               .dstPort = serverPort,
               .seq = clientSeq,
               .ack = serverSeq,
               .flags = tcpRST | tcpACK});
}

}  // namespace postwick::filter
