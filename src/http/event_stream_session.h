#pragma once
// An event stream on its connection: the handler's head, then each frame its queue
// holds, written as it comes, until the client goes away or the server stops. The
// queue is the handler's (http/event_queue.h): bounded, it drops what a slow reader
// cannot take, so the writes here never hold up whoever fills it. For the front's own
// files only (see connection.h).

#include <functional>
#include <memory>

#include "http/connection.h"
#include "http/http_types.h"

namespace ostrel::http {

// `stopping` says whether the server is shutting down; the shutdown also wakes the
// stream through the connection's `wake`.
net::awaitable<void> serveEventStream(std::shared_ptr<Connection> conn, const Handler& handler, const Request& req,
                                      Response& resp, unsigned version, std::function<bool()> stopping);

}  // namespace ostrel::http
