// The transparent sockets on loopback: what the original destination of an
// accepted connection reads as, how the upstream socket is marked, and how
// listener failures read. The redirect itself is covered end to end.

#include "proxy/transparent.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace postwick::proxy {
namespace {

// Runs one coroutine on a fresh io_context to its end.
template <class T>
T runCoro(asio::io_context& io, asio::awaitable<T> coro) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(coro)); }, asio::detached);
  // restart lets a context that has already run to completion run again, as when one test awaits
  // two dials on the same io.
  io.restart();
  io.run();
  return std::move(*out);
}

struct DstCase {
  const char* name;
  std::string listen;
  std::string connectTo;
  std::string want;  // with PORT standing for the listener's port
};

class OriginalDst : public ::testing::TestWithParam<DstCase> {};

TEST_P(OriginalDst, IsTheAcceptedSocketsLocalAddress) {
  // Setting IP_TRANSPARENT needs privileges, so the test is skipped for a non-root user.
  if (geteuid() != 0) GTEST_SKIP() << "IP_TRANSPARENT needs CAP_NET_ADMIN";
  const auto& c = GetParam();
  asio::io_context io;
  // Port 0 lets the kernel choose a free port, which is read back from local_endpoint.
  auto acceptor = NewTransparentListener(io.get_executor(), c.listen);
  ASSERT_TRUE(acceptor) << acceptor.error().Message();
  const uint16_t port = acceptor->local_endpoint().port();

  tcp::socket client(io);
  // The blocking connect completes against the listen backlog, so the accept below finds the
  // connection already waiting.
  client.connect(tcp::endpoint(asio::ip::make_address(c.connectTo), port));
  tcp::socket accepted = acceptor->accept();

  // The accepted socket's local address is the destination the client dialled, written as
  // host:port with IPv6 hosts in brackets.
  auto dst = GetOriginalDst(accepted);
  ASSERT_TRUE(dst) << dst.error().Message();
  std::string want = c.want;
  want.replace(want.find("PORT"), 4, std::to_string(port));
  EXPECT_EQ(*dst, want);
}

// ":0" binds both families, and a v4 client on it is reported in dotted form, not as an
// IPv4-mapped IPv6 address.
INSTANTIATE_TEST_SUITE_P(
    Listeners, OriginalDst,
    ::testing::Values(DstCase{"v4", "127.0.0.1:0", "127.0.0.1", "127.0.0.1:PORT"},
                      DstCase{"v6", "[::1]:0", "::1", "[::1]:PORT"},
                      DstCase{"dual_stack_v4_shown_dotted", ":0", "127.0.0.1", "127.0.0.1:PORT"},
                      DstCase{"dual_stack_v6", ":0", "::1", "[::1]:PORT"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each socket gets one step further than the last: first not open, then open but a datagram
// socket, then TCP but never bound, so its local address is unspecified.
TEST(OriginalDstErrors, InTheirOrder) {
  asio::io_context io;
  tcp::socket closed(io);
  EXPECT_EQ(GetOriginalDst(closed).error().Message(), "no local address on connection");

  tcp::socket datagram(io);
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(udp, 0);
  // The UDP descriptor is wrapped in a TCP socket object, so only the descriptor itself shows that
  // it is not TCP.
  datagram.assign(tcp::v4(), udp);
  EXPECT_EQ(GetOriginalDst(datagram).error().Message(), "not a TCP connection");

  for (auto family : {tcp::v4(), tcp::v6()}) {
    tcp::socket unbound(io, family);
    EXPECT_EQ(GetOriginalDst(unbound).error().Message(), "local address is unspecified (not a TPROXY connection)");
  }
}

TEST(Listener, FailuresNameTheAddress) {
  if (geteuid() != 0) GTEST_SKIP() << "IP_TRANSPARENT needs CAP_NET_ADMIN";
  asio::io_context io;
  auto taken = NewTransparentListener(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(taken) << taken.error().Message();
  // Keeping taken open holds its port, which makes the first case's bind fail.
  const std::string busy = "127.0.0.1:" + std::to_string(taken->local_endpoint().port());

  struct Case {
    std::string listen;
    std::string want;
  } cases[] = {
      {busy, "transparent listen " + busy + ": bind: Address already in use"},
      {"127.0.0.1", "transparent listen 127.0.0.1: missing port in address"},
      {"localhost:25", "transparent listen localhost:25: invalid IP address \"localhost\""},
  };
  // Each message begins with "transparent listen" and the address as given; a host name is
  // refused, not resolved.
  for (const auto& c : cases) {
    auto l = NewTransparentListener(io.get_executor(), c.listen);
    ASSERT_FALSE(l) << c.listen;
    EXPECT_EQ(l.error().Message(), c.want);
  }
}

// Reads an integer socket option.
int sockopt(tcp::socket& s, int level, int name) {
  // The value stays -1 if getsockopt fails, and the EXPECT reports the failure as well.
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(s.native_handle(), level, name, &v, &len), 0);
  return v;
}

TEST(Dial, MarksTheUpstreamSocket) {
  struct Case {
    const char* host;
    int level;
    int option;
  } cases[] = {
      {"127.0.0.1", IPPROTO_IP, IP_TOS},
      {"::1", IPPROTO_IPV6, IPV6_TCLASS},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    tcp::acceptor server(io, tcp::endpoint(asio::ip::make_address(c.host), 0));
    // An IPv6 literal is put in brackets before the port, the host:port form that TransparentDial
    // takes.
    const std::string dest = (std::string(c.host).find(':') != std::string::npos
                                  ? "[" + std::string(c.host) + "]"
                                  : std::string(c.host)) +
                             ":" + std::to_string(server.local_endpoint().port());
    auto conn = runCoro(io, TransparentDial(dest, std::chrono::seconds(5)));
    ASSERT_TRUE(conn) << dest << ": " << conn.error().Message();
    // IPV6_TCLASS is the IPv6 counterpart of IP_TOS, and each must carry kUpstreamTOS.
    EXPECT_EQ(sockopt(*conn, c.level, c.option), kUpstreamTOS) << dest;
    EXPECT_EQ(conn->remote_endpoint().port(), server.local_endpoint().port());
  }
}

TEST(Dial, RefusedAndMalformedDestinations) {
  asio::io_context io;
  uint16_t freePort;
  {
    // The probe closes at the end of this block, which frees its port, so a connect to it is
    // normally refused.
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    freePort = probe.local_endpoint().port();
  }
  const std::string refused = "127.0.0.1:" + std::to_string(freePort);
  auto r = runCoro(io, TransparentDial(refused, std::chrono::seconds(5)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dial tcp " + refused + ": connect: Connection refused");

  // A host name is rejected before any connect, because the destination must be an address
  // literal.
  auto bad = runCoro(io, TransparentDial("mail.example:25", std::chrono::seconds(5)));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "dial tcp mail.example:25: not an address literal with a port");
}

}  // namespace
}  // namespace postwick::proxy
