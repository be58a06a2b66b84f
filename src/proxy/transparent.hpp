#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "proxy/asio.hpp"

namespace postwick::proxy {

// The transparent-proxy socket layer; stateless, safe on any thread.

// Opens a TCP listener that accepts connections addressed to foreign
// destinations (IP_TRANSPARENT at SOL_IP, set before bind). listen is
// host:port; an empty host listens on every IPv4 and IPv6 address.
// Error: "transparent listen <listen>: <cause>".
Result<tcp::acceptor> NewTransparentListener(const asio::any_io_executor& ex, const std::string& listen);

// The destination the client originally dialled: the accepted socket's own
// address, as host:port ([v6]:port; IPv4-mapped addresses dotted).
Result<std::string> GetOriginalDst(const tcp::socket& conn);

// Connects to dest (an address literal host:port) from the node's own
// address, marked with TOS / traffic class 0x28, within timeout. The error
// is the connect's own.
asio::awaitable<Result<tcp::socket>> TransparentDial(std::string dest, std::chrono::steady_clock::duration timeout);

// DSCP AF11 (0x28) on every upstream connection.
inline constexpr int kUpstreamTOS = 0x28;

}  // namespace postwick::proxy
