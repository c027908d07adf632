/*
 * Writes answers on a connection: a head built from the Response, then either its whole body with
 * a Content-Length, or, for event streams, a chunked head followed by one chunk per write. Each
 * step reports only success or failure, and the caller decides what to do with a broken write.
 */
#include "http/response_writer.h"

#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

namespace ostrel::http {

namespace http = beast::http;

namespace {

http::response<http::empty_body> headOf(const Response& resp, unsigned version) {
  http::response<http::empty_body> head;
  head.version(version);
  head.result(static_cast<unsigned>(resp.status));
  // Fields are inserted, not set, so repeated names in the Response go out as repeated fields.
  for (const auto& h : resp.headers) head.insert(h.name, h.value);
  return head;
}

net::awaitable<bool> writeHead(const std::shared_ptr<Connection>& conn, http::response<http::empty_body>& head) {
  http::response_serializer<http::empty_body> sr(head);
  auto [ec, n] = co_await http::async_write_header(conn->stream, sr, kTupled);
  co_return !ec;
}

}  // namespace

net::awaitable<bool> writeResponse(std::shared_ptr<Connection> conn, const Request& req, const Response& resp,
                                   unsigned version, bool keepAlive) {
  auto head = headOf(resp, version);
  const std::string& body = resp.bodyText();
  head.content_length(body.size());
  head.keep_alive(keepAlive);
  if (!co_await writeHead(conn, head)) co_return false;
  // A HEAD answer keeps the Content-Length of the full body but sends none of it.
  if (req.method != "HEAD" && !body.empty()) {
    auto [wec, wn] = co_await net::async_write(conn->stream, net::buffer(body), kTupled);
    if (wec) co_return false;
  }
  co_return true;
}

net::awaitable<bool> writeStreamHead(std::shared_ptr<Connection> conn, const Response& resp, unsigned version) {
  auto head = headOf(resp, version);
  head.chunked(true);
  co_return co_await writeHead(conn, head);
}

net::awaitable<bool> writeStreamChunk(std::shared_ptr<Connection> conn, const std::string& piece) {
  auto [ec, n] = co_await net::async_write(conn->stream, http::make_chunk(net::buffer(piece)), kTupled);
  co_return !ec;
}

}  // namespace ostrel::http
