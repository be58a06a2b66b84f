/*
 * Provides the Linux transparent-proxy socket layer: a listener bound with IP_TRANSPARENT that
 * accepts connections addressed to foreign destinations, a lookup of each accepted connection's
 * original destination, and an outbound connect that carries a DSCP mark and a deadline. Addresses
 * arrive as host:port text, and parsePort and ParseIP turn them into raw sockaddr structures or
 * Boost endpoints. None of the functions keeps state between calls.
 */
#include "proxy/transparent.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/addr.hpp"

namespace postwick::proxy {
namespace {

using namespace asio::experimental::awaitable_operators;

// Accepts only decimal digits that fill the whole text, up to 65535: "25" gives 25, while "",
// "25x", "+25" and "70000" give nullopt.
std::optional<uint16_t> parsePort(std::string_view text) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// The address as Boost sees it.
asio::ip::address toAsio(const IPAddr& a) {
  // Copies the first 4 or all 16 bytes, the same layout listenTransparent copies into sin_addr and
  // sin6_addr.
  if (!a.v6) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), a.bytes.data(), 4);
    return asio::ip::address_v4(b);
  }
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), a.bytes.data(), 16);
  return asio::ip::address_v6(b);
}

// A socket descriptor that is closed unless released.
struct OwnedFd {
  // -1 marks no descriptor; release hands ownership out so that the destructor leaves the
  // descriptor open.
  int fd = -1;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Every failure after socket() returns through s, so the descriptor is closed on each error path;
// it passes to the acceptor only once assign succeeds.
Result<tcp::acceptor> listenTransparent(const asio::any_io_executor& ex, const std::string& listen) {
  auto hp = SplitHostPort(listen);
  if (!hp) return Fail("missing port in address");
  auto port = parsePort(hp->port);
  if (!port) return Fail(fmt::format("invalid port \"{}\"", hp->port));

  sockaddr_storage ss{};
  socklen_t len = 0;
  bool dualStack = false;
  // An empty host, as in ":25", becomes the IPv6 wildcard with V6ONLY cleared below, so one socket
  // takes both IPv4 and IPv6 clients.
  if (hp->host.empty()) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_addr = in6addr_any;
    sa->sin6_port = htons(*port);
    len = sizeof *sa;
    dualStack = true;
  } else {
    auto ip = ParseIP(hp->host);
    if (!ip) return Fail(fmt::format("invalid IP address \"{}\"", hp->host));
    if (ip->v6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      std::memcpy(&sa->sin6_addr, ip->bytes.data(), 16);
      sa->sin6_port = htons(*port);
      len = sizeof *sa;
    } else {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      std::memcpy(&sa->sin_addr, ip->bytes.data(), 4);
      sa->sin_port = htons(*port);
      len = sizeof *sa;
    }
  }

  // SOCK_CLOEXEC keeps the listener out of any child process started by exec.
  OwnedFd s{::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP)};
  if (s.fd < 0) return Fail(Error::FromErrno("socket", errno));
  const int one = 1;
  const int zero = 0;
  // Transparency is asked for at the IPv4 level, also on a dual-stack socket.
  if (::setsockopt(s.fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one) != 0)
    return Fail(Error::FromErrno("setsockopt IP_TRANSPARENT", errno));
  // The usual listener default: a restart binds again while old connections linger.
  if (::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return Fail(Error::FromErrno("setsockopt SO_REUSEADDR", errno));
  // Cleared only on the wildcard socket; an explicit IPv6 address keeps the system default.
  if (dualStack && ::setsockopt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0)
    return Fail(Error::FromErrno("setsockopt IPV6_V6ONLY", errno));
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return Fail(Error::FromErrno("bind", errno));
  if (::listen(s.fd, SOMAXCONN) != 0) return Fail(Error::FromErrno("listen", errno));

  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  // assign only wraps the descriptor, which is already bound and listening; the protocol is chosen
  // to match its family.
  acceptor.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), s.fd, ec);
  if (ec) return Fail("assign listener: " + ec.message());
  // From here on the acceptor closes the descriptor.
  s.release();
  return acceptor;
}

}  // namespace

Result<tcp::acceptor> NewTransparentListener(const asio::any_io_executor& ex, const std::string& listen) {
  auto made = listenTransparent(ex, listen);
  if (!made) return Fail(Wrap(fmt::format("transparent listen {}", listen), made.error()));
  return made;
}

// On a socket accepted through an IP_TRANSPARENT listener, the local address is the one the client
// dialled, so getsockname yields the original destination.
Result<std::string> GetOriginalDst(const tcp::socket& conn) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // native_handle is non-const in Boost, hence the casts; the socket itself is not changed.
  if (!conn.is_open() ||
      ::getsockname(const_cast<tcp::socket&>(conn).native_handle(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return Fail("no local address on connection");
  // A failed SO_TYPE query counts as not a stream, so only sockets confirmed as TCP pass.
  int type = 0;
  socklen_t typeLen = sizeof type;
  const bool stream = ::getsockopt(const_cast<tcp::socket&>(conn).native_handle(), SOL_SOCKET, SO_TYPE, &type,
                                   &typeLen) == 0 &&
                      type == SOCK_STREAM;
  IPAddr ip;
  uint16_t port = 0;
  if (stream && ss.ss_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
    ip = IPAddr::V4(reinterpret_cast<const uint8_t*>(&sa->sin_addr));
    port = ntohs(sa->sin_port);
  } else if (stream && ss.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
    ip = IPAddr::V6(reinterpret_cast<const uint8_t*>(&sa->sin6_addr));
    port = ntohs(sa->sin6_port);
  } else {
    return Fail("not a TCP connection");
  }
  const IPAddr plain = ip.Unmap();
  bool unspecified = true;
  for (size_t i = 0; i < (plain.v6 ? 16u : 4u); ++i) unspecified = unspecified && plain.bytes[i] == 0;
  if (unspecified) return Fail("local address is unspecified (not a TPROXY connection)");
  return JoinHostPort(AddrText(ip), port);
}

// dest is taken by value because a reference parameter would dangle once the coroutine suspends.
asio::awaitable<Result<tcp::socket>> TransparentDial(std::string dest, std::chrono::steady_clock::duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto hp = SplitHostPort(dest);
  std::optional<IPAddr> ip;
  std::optional<uint16_t> port;
  if (hp) {
    ip = ParseIP(hp->host);
    port = parsePort(hp->port);
  }
  // No name resolution is done: a host name or a missing port fails here.
  if (!ip || !port) co_return Fail(fmt::format("dial tcp {}: not an address literal with a port", dest));

  const tcp::endpoint ep(toAsio(*ip), *port);
  tcp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(ep.protocol(), ec);
  if (ec) co_return Fail(fmt::format("dial tcp {}: socket: {}", dest, ec.message()));
  // Marked before the SYN leaves; a refusal of the option changes nothing.
  const int tos = kUpstreamTOS;
  // Traffic to an IPv4-mapped destination leaves as IPv4, so it is marked through IP_TOS rather
  // than IPV6_TCLASS.
  if (ip->v6 && !ip->IsV4Mapped())
    (void)::setsockopt(sock.native_handle(), IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
  else
    (void)::setsockopt(sock.native_handle(), IPPROTO_IP, IP_TOS, &tos, sizeof tos);

  asio::steady_timer deadline(ex, timeout);
  // The || operator completes with the first operation to finish and cancels the other; index 1
  // means the timer fired before the connect ended.
  auto done = co_await (sock.async_connect(ep, kAwaitTuple) || deadline.async_wait(kAwaitTuple));
  if (done.index() == 1)
    co_return Fail(fmt::format("dial tcp {}: i/o timeout", dest), ErrorKind::Timeout);
  if (auto [err] = std::get<0>(done); err)
    co_return Fail(fmt::format("dial tcp {}: connect: {}", dest, err.message()));
  co_return std::move(sock);
}

}  // namespace postwick::proxy
