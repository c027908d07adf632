/*
 * Fills a Response in place as JSON or plain text; both JSON forms go through writeHttpJsonStatus,
 * which builds the body with a JsonWriter callback.
 */
#include "http/responses.h"

#include "base/logger.h"

namespace ostrel::http {

void writeHttpJsonStatus(Response& resp, int status, const std::function<void(base::JsonWriter&)>& write) {
  resp.setHeader("Content-Type", "application/json");
  resp.setHeader("Cache-Control", "no-store");
  resp.status = status;
  base::JsonWriter w;
  write(w);
  // On an encoding error the status and headers set above stay, so the client gets that status
  // with an empty body.
  if (w.error()) {
    base::logLine("encode response failed: " + w.error()->message());
    resp.body.clear();
    return;
  }
  resp.body = w.take();
  resp.body += '\n';
}

void writeJsonError(Response& resp, int status, const std::string& message) {
  writeHttpJsonStatus(resp, status, [&](base::JsonWriter& w) { w.beginObject().member("error", message).endObject(); });
}

void writePlainError(Response& resp, int status, const std::string& message) {
  resp.status = status;
  resp.setHeader("Content-Type", "text/plain; charset=utf-8");
  resp.setHeader("X-Content-Type-Options", "nosniff");
  resp.body = message + "\n";
}

}  // namespace ostrel::http
