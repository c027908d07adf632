#pragma once
// The requests of one connection, one after another: read the head within its time and
// size, invite the body a client holds back for "Expect: 100-continue", read the body
// up to its limit, refuse a target the front cannot serve, then hand the request to its
// handler (here, on a worker, or as an event stream) and write the answer. For the
// front's own files only (see connection.h).

#include <functional>
#include <memory>

#include "base/context.h"
#include "http/blocking_worker.h"
#include "http/connection.h"
#include "http/http_server.h"

namespace ostrel::http {

// What a session uses of its server, which outlives every session it starts.
struct SessionServices {
  const Router& router;
  const HttpLimits& limits;
  const base::Context& requests;  // the parent of every request's context
  BlockingWorkers& workers;
  std::function<bool()> stopping;  // the server is shutting down
};

net::awaitable<void> runSession(std::shared_ptr<Connection> conn, SessionServices server);

}  // namespace ostrel::http
