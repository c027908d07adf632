// The raw snapshot and the endpoint view.

#include "server/handlers.h"
#include "server/responses.h"
#include "server/server.h"
#include "server/views.h"

namespace ostrel::server {

void rawSnapshotHandler(Server& s, const Request& req, Response& resp) {
  auto latest = s.latestSnapshot(req.context);
  if (!latest) return writePlainError(resp, 500, latest.error().message());
  resp.status = 200;
  resp.setHeader("Content-Type", "application/json");
  resp.setHeader("Cache-Control", "no-store");
  // The encoding of one capture never changes: it is made once and shared.
  resp.sharedBody = (*latest)->rawJSON();
}

void apiSnapshotHandler(Server& s, const Request& req, Response& resp) {
  auto latest = s.latestSnapshot(req.context);
  if (!latest) return writePlainError(resp, 500, latest.error().message());
  auto flag = req.queryValue("listenersOnly");
  const core::Snapshot& snap = (*latest)->snapshot;
  snapshotView view = legacySnapshotView(listenersOnlyFromQuery(flag.value_or(""), flag.has_value()), snap);
  s.timeline().add("snapshot", "Info", "Snapshot captured with " + std::to_string(snap.Sockets.size()) + " endpoints.");
  writeHTTPJSON(resp, [&](base::JsonWriter& w) { writeSnapshotView(w, view); });
}

}  // namespace ostrel::server
