#pragma once
// One accepted connection as the parts of the HTTP front share it: the listener that
// registers it and shuts it down, the session that reads its requests, the worker and
// the event stream that serve some of them. For the front's own files only: it brings
// Beast along, which costs every file that includes it seconds and memory to compile.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <memory>

#include "base/connection_ends.h"

namespace ostrel::http {

namespace net = boost::asio;
namespace beast = boost::beast;
using Tcp = net::ip::tcp;
using boost::system::error_code;
// Awaited operations give their error as a value, not as an exception.
constexpr auto kTupled = net::experimental::as_tuple(net::use_awaitable);

// Both ends of an accepted connection.
inline base::ConnectionEnds connectionEnds(const Tcp::socket& socket) {
  base::ConnectionEnds ends;
  error_code ec;
  auto local = socket.local_endpoint(ec);
  if (ec) return ends;
  auto remote = socket.remote_endpoint(ec);
  if (ec) return ends;
  ends.localAddress = local.address().to_string();
  ends.localPort = local.port();
  ends.remoteAddress = remote.address().to_string();
  ends.remotePort = remote.port();
  return ends;
}

// Apart from its ends, touched only on the connection's own strand.
struct Connection {
  explicit Connection(Tcp::socket socket) : ends(connectionEnds(socket)), stream(std::move(socket)) {}
  const base::ConnectionEnds ends;  // the same for the connection's whole life
  beast::tcp_stream stream;
  bool idle = true;        // waiting for a request: closed at once on shutdown
  bool streaming = false;  // an event stream: ended on shutdown
  // The client's end of the stream (or an error) was read while a handler ran. Asio
  // reports the end once: a later read would wait for more until its timeout.
  bool peerEnded = false;
  std::shared_ptr<net::steady_timer> wake;  // an event stream's wake-up
};

}  // namespace ostrel::http
