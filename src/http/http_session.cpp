/*
 * Runs one connection's requests in turn until the client or the server ends it. Each pass reads a
 * head under the header deadline and then the body, builds a plain Request and picks its handler
 * through the router. A refusal goes out as fixed plain text and ends the session. An event stream
 * holds the connection to its end. Other answers are written, and keep-alive decides whether
 * another pass follows.
 */
#include "http/http_session.h"

#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "http/event_stream_session.h"
#include "http/request_target.h"
#include "http/response_writer.h"

namespace ostrel::http {

namespace http = beast::http;

namespace {

// Status line and body carry the same text: 431 gives the body "431 Request Header Fields Too
// Large".
std::string plainResponse(unsigned status, std::string_view reason) {
  std::string body = std::to_string(status) + " " + std::string(reason);
  return "HTTP/1.1 " + body + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
}

// A refusal before any handler: the connection ends after it.
net::awaitable<void> writeRaw(std::shared_ptr<Connection> conn, std::string text, std::chrono::milliseconds timeout) {
  conn->stream.expires_after(timeout);
  co_await net::async_write(conn->stream, net::buffer(text), kTupled);
  error_code ignored;
  conn->stream.socket().shutdown(Tcp::socket::shutdown_send, ignored);
}

}  // namespace

net::awaitable<void> runSession(std::shared_ptr<Connection> conn, SessionServices server) {
  const HttpLimits& limits = server.limits;
  auto refuse = [&](unsigned status, std::string_view reason) {
    return writeRaw(conn, plainResponse(status, reason), limits.headerTimeout);
  };
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    // A shutdown closes the socket of a connection marked idle, so this flag is up only while no
    // request is in progress.
    conn->idle = true;
    if (server.stopping()) co_return;
    // On the first pass, or when a pipelined request's bytes are already buffered, no idle wait is
    // made and the head read starts at once.
    if (!first && buffer.size() == 0) {
      if (conn->peerEnded) co_return;
      // Keep-alive: wait for the next request's first byte at most the idle time.
      conn->stream.expires_after(limits.idleTimeout);
      auto [ec, n] = co_await conn->stream.async_read_some(buffer.prepare(4096), kTupled);
      if (ec) co_return;
      buffer.commit(n);
    }
    first = false;
    conn->idle = false;
    conn->stream.expires_after(limits.headerTimeout);
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.headerLimit));
    parser.body_limit(limits.bodyLimit);
    auto [hec, hn] = co_await http::async_read_header(conn->stream, buffer, parser, kTupled);
    // A declared length over the limit is refused by the parser with the header; the
    // handler still answers it, as a body that went on past the limit.
    bool bodyTooLarge = hec == http::error::body_limit;
    if (hec && !bodyTooLarge) {
      // A too-long head gets 431. A timeout, a closed peer or a cancelled read ends the session
      // silently, since nobody waits for an answer.
      if (hec == http::error::header_limit) {
        co_await refuse(431, "Request Header Fields Too Large");
      } else if (hec != beast::error::timeout && hec != http::error::end_of_stream && hec != net::error::eof &&
                 hec != net::error::operation_aborted) {
        co_await refuse(400, "Bad Request");
      }
      co_return;
    }
    // From here the body read and the handler run with no deadline on the stream.
    conn->stream.expires_never();
    // Only an HTTP/1.1 client with body still unsent, whose Expect value matches in any letter
    // case, is invited.
    if (!bodyTooLarge && !parser.is_done() && parser.get().version() >= 11 &&
        base::equalFoldAscii(parser.get()[http::field::expect], "100-continue")) {
      // Such a client waits for this before it sends the body.
      static const std::string kGoAhead = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [cec, cn] = co_await net::async_write(conn->stream, net::buffer(kGoAhead), kTupled);
      if (cec) co_return;
    }
    if (!bodyTooLarge && !parser.is_done()) {
      auto [bec, bn] = co_await http::async_read(conn->stream, buffer, parser, kTupled);
      if (bec == http::error::body_limit) {
        bodyTooLarge = true;
      } else if (bec) {
        if (bec != net::error::eof && bec != http::error::end_of_stream && bec != net::error::operation_aborted)
          co_await refuse(400, "Bad Request");
        co_return;
      }
    }
    auto& message = parser.get();
    Request req;
    req.method = std::string(message.method_string());
    req.target = std::string(message.target());
    for (const auto& field : message)
      req.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    auto target = readRequestTarget(req.target, req.headers);
    if (!target) {
      co_await refuse(static_cast<unsigned>(target.error().status), target.error().reason);
      co_return;
    }
    req.path = std::move(target->path);
    req.rawQuery = std::move(target->rawQuery);
    req.authority = std::move(target->authority);
    req.body = std::move(message.body());
    req.bodyTooLarge = bodyTooLarge;
    // A child of the server's request context, so the end of the shutdown grace cancels it too.
    req.context = server.requests.withCancel();
    req.connection = conn->ends;
    // Past the body limit the rest of the body is not read, so the connection closes after this
    // answer.
    bool keepAlive = message.keep_alive() && !bodyTooLarge;
    unsigned version = message.version();

    const Handler& handler = server.router(req);
    Response resp;
    if (handler.stream) {
      co_await serveEventStream(conn, handler, req, resp, version, server.stopping);
      co_return;
    }
    if (handler.blocks && handler.blocks()) {
      co_await server.workers.serve(conn, buffer, handler, req, resp);
    } else {
      handler.serve(req, resp);
    }
    // A handler's own request to close, or a shutdown begun meanwhile, ends the connection after
    // this answer.
    if (resp.closeConnection || server.stopping()) keepAlive = false;
    bool ok = co_await writeResponse(conn, req, resp, version, keepAlive);
    req.context.cancel();
    if (!ok || !keepAlive) {
      error_code ignored;
      conn->stream.socket().shutdown(Tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

}  // namespace ostrel::http
