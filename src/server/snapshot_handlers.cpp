// The raw snapshot, the endpoint view and the dashboard's summary.

#include "exposure/views.h"
#include "http/responses.h"
#include "server/handlers.h"
#include "server/server.h"

namespace ostrel::server {

void rawSnapshotHandler(Server& s, const http::Request& req, http::Response& resp) {
  auto latest = s.latestSnapshot(req.context);
  if (!latest) return http::writePlainError(resp, 500, latest.error().message());
  resp.status = 200;
  resp.setHeader("Content-Type", "application/json");
  resp.setHeader("Cache-Control", "no-store");
  // The encoding of one capture never changes: it is made once and shared.
  resp.sharedBody = (*latest)->rawJson();
}

void apiSnapshotHandler(Server& s, const http::Request& req, http::Response& resp) {
  auto latest = s.latestSnapshot(req.context);
  if (!latest) return http::writePlainError(resp, 500, latest.error().message());
  auto flag = req.queryValue("listenersOnly");
  const core::Snapshot& snap = (*latest)->snapshot;
  exposure::SnapshotView view =
      exposure::legacySnapshotView(exposure::listenersOnlyFromQuery(flag.value_or(""), flag.has_value()), snap);
  s.timeline().addRepeatable("snapshot", "Info",
                             "Snapshot captured with " + std::to_string(snap.sockets.size()) + " endpoints.");
  http::writeHttpJson(resp, [&](base::JsonWriter& w) { exposure::writeSnapshotView(w, view); });
}

void snapshotSummaryHandler(Server& s, const http::Request& req, http::Response& resp) {
  auto latest = s.latestSnapshot(req.context);
  if (!latest) return http::writeJsonError(resp, 500, latest.error().message());
  // The same figures the desktop program reads from /snapshot, made once per capture.
  auto summary = (*latest)->summaryJson();
  if (!summary)
    return http::writeJsonError(resp, 500, "snapshot could not be summarised: " + summary.error().message());
  resp.status = 200;
  resp.setHeader("Content-Type", "application/json");
  resp.setHeader("Cache-Control", "no-store");
  resp.sharedBody = *summary;
}

}  // namespace ostrel::server
