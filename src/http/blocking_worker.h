#pragma once
// Blocking handlers, each on a thread of its own: a tool that hangs delays only the
// request that started it. At most base::kEngineBlockingRequests run at once; one more
// is answered 503 at once. For the front's own files only (see connection.h).

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "http/connection.h"
#include "http/http_types.h"

namespace ostrel::http {

class BlockingWorkers {
 public:
  // Serves the request on a worker. Meanwhile a read on the connection notices a client
  // that goes away and ends the request's context, as the handler expects; a byte of
  // the next request read meanwhile goes to `buffer`.
  net::awaitable<void> serve(std::shared_ptr<Connection> conn, beast::flat_buffer& buffer, const Handler& handler,
                             const Request& req, Response& resp);
  // Returns once no worker runs.
  void waitUntilIdle();

 private:
  net::awaitable<void> serveOnOwnThread(std::shared_ptr<Connection> conn, const Handler& handler, const Request& req,
                                        Response& resp);

  // Shared with the threads: a worker counts itself out as the last thing it does, and
  // whoever waited for that may then drop the workers.
  struct Count {
    std::mutex mu;
    std::condition_variable done;
    size_t running = 0;
  };
  std::shared_ptr<Count> count_ = std::make_shared<Count>();
};

}  // namespace ostrel::http
