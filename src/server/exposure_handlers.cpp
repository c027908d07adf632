#include "server/exposure_handlers.h"

#include "base/strings.h"
#include "server/analysis.h"
#include "server/baseline.h"
#include "server/compare.h"
#include "server/guards.h"
#include "server/responses.h"
#include "server/server.h"

namespace ostrel::server {

namespace {

bool includeTransient(const Request& req) { return base::parseBool(req.queryValue("includeTransient").value_or("")); }

}  // namespace

void baselineHandler(Server& s, const Request& req, Response& resp) {
  auto latest = s.latestSnapshot(req.context);
  if (!latest) return writePlainError(resp, 500, latest.error().message());
  const core::Snapshot& snapshot = (*latest)->snapshot;
  auto path = writeBaseline(s, snapshot);
  if (!path) return writePlainError(resp, 500, path.error().message());
  s.timeline().add("baseline", "Info", "Baseline saved to " + *path + ".", callerRecordData(req));
  writeHTTPJSON(resp, [&](base::JsonWriter& w) {
    w.beginObject();
    w.member("capturedAtUtc", snapshot.CapturedAt);
    w.member("endpointCount", snapshot.Sockets.size());
    w.member("path", *path);
    w.member("status", "saved");
    w.endObject();
  });
}

void compareHandler(Server& s, const Request& req, Response& resp) {
  auto baseline = readBaseline(s);
  if (!baseline) {
    // Nothing to compare with yet: not a failure of the engine, and nothing to record.
    base::Time comparedAt = base::nowUTC();
    base::Time currentAt = base::nowUTC();
    return writeHTTPJSONStatus(resp, 404, [&](base::JsonWriter& w) {
      w.beginObject();
      w.key("BaselineUtc").null();
      w.key("Changes").beginArray().endArray();
      w.member("ComparedAtUtc", comparedAt);
      w.member("CurrentUtc", currentAt);
      w.member("message", "No baseline saved yet.");
      w.endObject();
    });
  }
  auto latest = s.latestSnapshot(req.context);
  if (!latest) return writePlainError(resp, 500, latest.error().message());
  legacyComparison comparison = compareSnapshots(includeTransient(req), *baseline, (*latest)->snapshot);
  s.timeline().add(
      "compare", "Info",
      "Compared current snapshot with baseline: " + std::to_string(comparison.Changes.size()) + " changes.");
  writeHTTPJSON(resp, [&](base::JsonWriter& w) { writeLegacyComparison(w, comparison); });
}

void naiHandler(Server& s, const Request& req, Response& resp) {
  auto latest = s.latestSnapshot(req.context);
  if (!latest) return writePlainError(resp, 500, latest.error().message());
  // A missing or broken baseline only means there is no drift to report.
  std::optional<core::Snapshot> baseline;
  if (auto read = readBaseline(s)) baseline = std::move(*read);
  analysisReport report = analyzeSnapshot(baseline, includeTransient(req), (*latest)->snapshot);
  writeHTTPJSON(resp, [&](base::JsonWriter& w) { writeAnalysisReport(w, report); });
}

}  // namespace ostrel::server
