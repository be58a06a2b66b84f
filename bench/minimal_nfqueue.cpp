// minimal_nfqueue: the smallest useful NFQUEUE program, the baseline that the
// queue benchmark sets postwick against. It binds a queue with the settings
// postwick uses (copy up to 1500 bytes, 65535 packets, fail-open, 8 MiB
// receive buffer) and accepts every packet at once, one verdict per packet.
//
//   minimal_nfqueue [queue-num]
//
// Prints "ready" when bound; on SIGINT or SIGTERM prints "packets N" and exits.

#include <arpa/inet.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

volatile sig_atomic_t stopRequested = 0;
uint64_t packets = 0;

void onStop(int) { stopRequested = 1; }

int acceptAll(nfq_q_handle* qh, nfgenmsg*, nfq_data* nfa, void*) {
  nfqnl_msg_packet_hdr* ph = nfq_get_msg_packet_hdr(nfa);
  if (!ph) return 0;
  ++packets;
  return nfq_set_verdict(qh, ntohl(ph->packet_id), NF_ACCEPT, 0, nullptr);
}

int fail(const char* what) {
  std::fprintf(stderr, "minimal_nfqueue: %s: %s\n", what, std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int queueNum = argc > 1 ? std::atoi(argv[1]) : 0;

  struct sigaction sa{};
  sa.sa_handler = onStop;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  nfq_handle* h = nfq_open();
  if (!h) return fail("nfq_open");
  nfq_q_handle* qh = nfq_create_queue(h, static_cast<uint16_t>(queueNum), acceptAll, nullptr);
  if (!qh) return fail("nfq_create_queue");
  if (nfq_set_mode(qh, NFQNL_COPY_PACKET, 1500) < 0) return fail("nfq_set_mode");
  if (nfq_set_queue_maxlen(qh, 65535) < 0) return fail("nfq_set_queue_maxlen");
  if (nfq_set_queue_flags(qh, NFQA_CFG_F_FAIL_OPEN, NFQA_CFG_F_FAIL_OPEN) < 0) return fail("nfq_set_queue_flags");
  const int fd = nfq_fd(h);
  int rcvbuf = 8 * 1024 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);

  std::printf("ready\n");
  std::fflush(stdout);

  alignas(8) static char buf[65536];
  while (!stopRequested) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == ENOBUFS) continue;
      return fail("recv");
    }
    nfq_handle_packet(h, buf, static_cast<int>(n));
  }
  nfq_destroy_queue(qh);
  nfq_close(h);
  std::printf("packets %llu\n", static_cast<unsigned long long>(packets));
  return 0;
}
