#pragma once

// The parts of Boost.Asio the proxy uses: TCP sockets, timers, strands and
// C++20 coroutines with the awaitable operators.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace postwick::proxy {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// An awaitable operation that reports its error as a value instead of throwing.
inline constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace postwick::proxy
