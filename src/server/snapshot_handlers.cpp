// The raw snapshot, the endpoint view and the dashboard's summary.

#include "dashboard/summary.h"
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
  // Read from the very bytes /snapshot serves, as the desktop program reads them, so the
  // page shows the same figures whichever program it is opened in.
  auto raw = (*latest)->rawJson();
  if (!raw) return http::writeJsonError(resp, 500, "snapshot could not be encoded");
  auto snapshot = dashboard::decodeDesktopSnapshot(*raw);
  if (!snapshot)
    return http::writeJsonError(resp, 500, "snapshot could not be summarised: " + snapshot.error().message());
  dashboard::DesktopSummary summary = dashboard::summarizeSnapshot(std::move(*snapshot));
  http::writeHttpJson(resp, [&](base::JsonWriter& w) { dashboard::writeDesktopSummary(w, summary); });
}

}  // namespace ostrel::server
