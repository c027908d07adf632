#pragma once
// The HTTP/1.1 front on a loopback listener: one coroutine per connection, limits on
// header size and header and idle time, blocking handlers moved off the I/O threads,
// event streams written piece by piece, and a graceful stop.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "http/http_types.h"

namespace ostrel::http {

struct HttpLimits {
  std::chrono::milliseconds headerTimeout{5000};
  std::chrono::milliseconds idleTimeout{60000};
  size_t headerLimit = 1 << 20;
  size_t bodyLimit = 65536;
  std::chrono::milliseconds shutdownGrace{5000};
};

// Finds the handler for a request; the request's path is already decoded.
using Router = std::function<const Handler&(const Request&)>;

class HttpServer {
 public:
  // Opens the listener; fails at once with the listener's error.
  static base::Result<std::unique_ptr<HttpServer>> listen(const std::string& addr, Router router,
                                                          HttpLimits limits = {});
  virtual ~HttpServer() = default;
  // Serves until ctx ends, then stops accepting, closes idle connections and gives
  // running requests up to the shutdown grace. Returns an error only when serving
  // failed for another reason.
  virtual base::Status run(const base::Context& ctx) = 0;
  virtual int port() const = 0;
};

}  // namespace ostrel::http
