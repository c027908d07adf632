#pragma once
// Responses on the wire: a handler's whole answer, or an event stream's head and its
// pieces. For the front's own files only (see connection.h).

#include <string>

#include "http/connection.h"
#include "http/http_types.h"

namespace ostrel::http {

// The status and headers the handler set, the length, then the body in one write; no
// body for HEAD. False when a write failed.
net::awaitable<bool> writeResponse(std::shared_ptr<Connection> conn, const Request& req, const Response& resp,
                                   unsigned version, bool keepAlive);

// An event stream's head: the handler's status and headers, the body chunked.
net::awaitable<bool> writeStreamHead(std::shared_ptr<Connection> conn, const Response& resp, unsigned version);
// One piece of an event stream, as one chunk.
net::awaitable<bool> writeStreamChunk(std::shared_ptr<Connection> conn, const std::string& piece);

}  // namespace ostrel::http
