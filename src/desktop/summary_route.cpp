/*
 * Answers the desktop's summary request by fetching the engine's raw snapshot and summarising it
 * in this process.
 */
#include "dashboard/summary.h"
#include "desktop/proxy.h"
#include "routes/routes.h"

namespace ostrel::desktop {

void ServiceProxy::snapshotSummary(ResponseWriter& w, const base::Context& ctx) {
  // The engine's raw capture, summarised here the same way the engine summarises it.
  auto answer = get(ctx, std::string(routes::route(routes::Id::rawSnapshot).enginePath));
  // A transport failure gives 503, an engine status outside 2xx is passed on as it is, and a body
  // that will not decode gives 502.
  if (!answer) return writeDesktopError(w, 503, answer.error().message());
  if (answer->status < 200 || answer->status > 299)
    return writeDesktopError(w, answer->status, "snapshot request returned " + std::to_string(answer->status));
  auto snapshot = dashboard::decodeDesktopSnapshot(answer->body);
  if (!snapshot) return writeDesktopError(w, 502, "snapshot response was not valid JSON");
  dashboard::DesktopSummary summary = dashboard::summarizeSnapshot(std::move(*snapshot));
  writeDesktopJson(w, 200, [&](base::JsonWriter& json) { dashboard::writeDesktopSummary(json, summary); });
}

}  // namespace ostrel::desktop
