/*
 * Polls the engine's /api/health on the loopback port every 200 ms until it answers 200 with a
 * JSON object, or until the limit runs out.
 */
#include "engine_health.h"

#include <thread>

#include "support/http_client_posix.h"

namespace ostrel::testing {

std::optional<boost::json::object> awaitHealth(int port, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      auto reply = httpRequest(port, "GET", "/api/health");
      boost::system::error_code ec;
      auto body = boost::json::parse(reply.body, ec);
      // A reply that is not 200, does not parse, or is not an object counts as no answer yet, and
      // the loop asks again.
      if (reply.status == 200 && !ec && body.is_object()) return body.get_object();
    } catch (const std::exception&) {
      // Not listening yet: Wine may still be starting the program.
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return std::nullopt;
}

}  // namespace ostrel::testing
