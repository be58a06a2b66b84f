// The way of a queued packet to its verdict. The receiving thread answers
// at once every packet whose judgement needs no store request; a SYN or
// command that needs one opens a lane for its connection and goes to a
// worker, and the connection's later packets (either direction) join the
// lane and are judged in order after it. Packets beyond the pending bound
// are accepted unjudged, as a full kernel queue would pass them.

#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "filter/filter.hpp"

namespace postwick::filter {

namespace {

bool isSYN(const smtpPacket& pkt) { return (pkt.flags & tcpSYN) != 0 && (pkt.flags & tcpACK) == 0; }
bool fromServer(const smtpPacket& pkt) { return pkt.srcPort == 25 && pkt.dstPort != 25; }

// The client-to-server key of the packet's connection, whichever way it goes.
connKey laneKey(const smtpPacket& pkt) {
  connKey k = makeConnKey(pkt);
  if (fromServer(pkt)) {
    std::swap(k.src, k.dst);
    std::swap(k.srcPort, k.dstPort);
  }
  return k;
}

bool hasCommand(Bytes b) { return !b.empty() && (containsMailFrom(b) || countRcptTo(b) > 0); }

// A reply line with code 220 in the server's bytes (the answer to STARTTLS).
bool hasReply220(Bytes b) {
  for (size_t i = 0; i + 3 <= b.size(); ++i) {
    if ((i == 0 || b[i - 1] == '\n') && b[i] == '2' && b[i + 1] == '2' && b[i + 2] == '0') return true;
  }
  return false;
}

class netlinkVerdicts final : public VerdictSink {
 public:
  netlinkVerdicts(int fd, uint16_t queue) : fd_(fd), queue_(queue) {}

  Status Send(std::span<const Verdict> verdicts) override {
    size_t size = 0;
    for (const Verdict& v : verdicts) size += 64 + NLMSG_ALIGN(v.packet.size());
    thread_local std::vector<char> buf;
    if (buf.size() < size) buf.resize(size);
    size_t off = 0;
    for (const Verdict& v : verdicts) {
      nlmsghdr* nlh = nfq_nlmsg_put(buf.data() + off, NFQNL_MSG_VERDICT, queue_);
      nfq_nlmsg_verdict_put(nlh, static_cast<int>(v.id), v.drop ? NF_DROP : NF_ACCEPT);
      if (!v.packet.empty()) nfq_nlmsg_verdict_put_pkt(nlh, v.packet.data(), static_cast<uint32_t>(v.packet.size()));
      off += NLMSG_ALIGN(nlh->nlmsg_len);
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
      const ssize_t n = ::sendto(fd_, buf.data(), off, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
      if (n >= 0) return {};
      if (errno != EINTR) return Fail(Error::FromErrno("nfqueue verdict", errno));
    }
  }

 private:
  const int fd_;
  const uint16_t queue_;
};

}  // namespace

std::shared_ptr<VerdictSink> NetlinkVerdicts(int fd, uint16_t queueNum) {
  return std::make_shared<netlinkVerdicts>(fd, queueNum);
}

void Filter::Submit(uint32_t id, std::span<uint8_t> packet) {
  route(id, packet);
  flush();
}

size_t Filter::Pending() const {
  std::lock_guard lk(lanesMu_);
  return pending_;
}

void Filter::route(uint32_t id, std::span<uint8_t> packet) {
  Packets.fetch_add(1, std::memory_order_relaxed);
  const auto pkt = parsePacket(packet);
  if (!pkt) return batch({.id = id});
  const connKey key = laneKey(*pkt);
  {
    std::unique_lock lk(lanesMu_);
    if (auto it = lanes_.find(key); it != lanes_.end()) {
      if (pending_ >= maxPending_) {
        lk.unlock();
        return overload(id);
      }
      it->second.push_back({id, {packet.begin(), packet.end()}});
      ++pending_;
      return;
    }
  }
  // Only this thread opens lanes, so none can open for key from here on.
  if (!needsStore(*pkt, key)) {
    bool rewritten = false;
    const bool drop = judgePacket(*pkt, packet.size(), packet.data(), &rewritten);
    if (!rewritten) return batch({.id = id, .drop = drop});
    batch({.id = id, .drop = drop, .packet = packet});
    return flush();  // the bytes live only until the next message is read
  }
  const bool syn = isSYN(*pkt);
  if (syn && memory_.Refuse(key.src)) {
    if (replies_) resetSYN(*pkt);
    return batch({.id = id, .drop = true});
  }
  {
    std::unique_lock lk(lanesMu_);
    if (pending_ < maxPending_) {
      lanes_.try_emplace(key);
      ++pending_;
    } else {
      lk.unlock();
      if (syn) memory_.Forget(key.src);  // it may have been due to be judged again
      return overload(id);
    }
  }
  auto job = [this, key, held = heldPacket{id, {packet.begin(), packet.end()}}]() mutable {
    runLane(key, std::move(held));
  };
  if (!workers_->TryPost(std::move(job))) {
    {
      std::lock_guard lk(lanesMu_);
      lanes_.erase(key);
      --pending_;
    }
    if (syn) memory_.Forget(key.src);
    overload(id);
  }
}

// Conservative: false only when judging the packet cannot ask the store.
// It reads the table and copies of the inspection state and changes nothing.
bool Filter::needsStore(const smtpPacket& pkt, const connKey& key) const {
  if (isSYN(pkt)) {
    // A retransmitted SYN takes its first one's verdict from the table.
    auto existing = conns_.Get(key);
    return !(existing && existing->synSeen && existing->isn == pkt.seq);
  }
  if (fromServer(pkt)) {
    // Only the server's 220 to STARTTLS asks the store, and only when an
    // encrypted session is charged as a sender.
    if (startTLS_ != startTLSMode::Count || pkt.tcpPayload.empty()) return false;
    auto st = conns_.Get(key);
    if (!st) return false;
    std::lock_guard lk(st->mu);
    if (st->blocked || st->sessionID.empty() || st->encrypted || !st->customer) return false;
    return hasReply220(pkt.tcpPayload);
  }
  if (pkt.dstPort != 25 || pkt.tcpPayload.empty()) return false;
  const bool closing = (pkt.flags & (tcpFIN | tcpRST)) != 0;
  auto st = conns_.Get(key);
  if (!st) return !closing && hasCommand(pkt.tcpPayload);
  std::lock_guard lk(st->mu);
  if (st->blocked) return false;
  if (st->stream) return streamCommands(*st, pkt);
  return !closing && hasCommand(st->peekUninspected(pkt.seq, pkt.tcpPayload));
}

void Filter::runLane(connKey lane, heldPacket p) {
  // A SYN sent again while its first one was judged takes that verdict,
  // even when the first one failed open and left no entry.
  std::optional<std::pair<uint32_t, bool>> synVerdict;
  for (;;) {
    bool rewritten = false;
    bool drop = false;
    if (const auto pkt = parsePacket(p.data)) {
      if (isSYN(*pkt) && synVerdict && synVerdict->first == pkt->seq) {
        drop = synVerdict->second;
      } else {
        drop = judgePacket(*pkt, p.data.size(), p.data.data(), &rewritten);
        if (isSYN(*pkt)) synVerdict.emplace(pkt->seq, drop);
      }
    }
    const Verdict v{.id = p.id, .drop = drop, .packet = rewritten ? Bytes(p.data) : Bytes()};
    send({&v, 1});

    std::lock_guard lk(lanesMu_);
    --pending_;
    auto it = lanes_.find(lane);
    if (it->second.empty()) {
      lanes_.erase(it);
      return;
    }
    p = std::move(it->second.front());
    it->second.pop_front();
  }
}

void Filter::overload(uint32_t id) {
  metrics_.VerdictOverload.WithLabelValues().Increment();
  if (uint64_t held = 0; overloadLog_.Allow(held)) {
    log_.Warn("too many judgements pending — packet accepted unjudged", {{"pending", Pending()}, {"suppressed", held}});
  }
  batch({.id = id});
}

void Filter::onOverrun() {
  metrics_.QueueOverruns.WithLabelValues().Increment();
  if (uint64_t held = 0; overrunLog_.Allow(held)) {
    log_.Warn("nfqueue receive buffer overrun — the kernel passed packets unjudged", {{"suppressed", held}});
  }
}

void Filter::batch(Verdict v) {
  batch_.push_back(v);
  if (batch_.size() >= 64) flush();
}

void Filter::flush() {
  send(batch_);
  batch_.clear();
}

// A verdict the kernel did not take leaves the packet queued until the
// queue is closed; it is reported and not counted as sent.
void Filter::send(std::span<const Verdict> verdicts) {
  if (verdicts.empty() || !verdicts_) return;
  if (auto sent = verdicts_->Send(verdicts); !sent) {
    for (size_t i = 0; i < verdicts.size(); ++i) onVerdictError(sent.error());
    return;
  }
  uint64_t dropped = 0;
  for (const Verdict& v : verdicts) dropped += v.drop ? 1 : 0;
  if (dropped > 0) Dropped.fetch_add(dropped, std::memory_order_relaxed);
  if (dropped < verdicts.size()) Accepted.fetch_add(verdicts.size() - dropped, std::memory_order_relaxed);
}

}  // namespace postwick::filter
