/*
 * Answers the three baseline routes from the server's latest snapshot and its baseline store.
 * Saving writes the snapshot, then records a timeline entry carrying the caller's data. Comparing
 * needs a readable baseline and records every comparison made. The report uses the baseline only
 * when it reads. A failure to get the latest snapshot or to write the baseline is answered with a
 * plain 500.
 */
#include "server/exposure_handlers.h"

#include "base/strings.h"
#include "exposure/analysis.h"
#include "exposure/baseline.h"
#include "exposure/compare.h"
#include "http/responses.h"
#include "server/guards.h"
#include "server/server.h"

namespace ostrel::server {

namespace {

bool includeTransient(const http::Request& req) {
  // The same flag is passed to compareSnapshots and to analyzeSnapshot.
  return base::parseBool(req.queryValue("includeTransient").value_or(""));
}

}  // namespace

void baselineHandler(Server& s, const http::Request& req, http::Response& resp) {
  auto latest = s.latestSnapshot(req.context);
  if (!latest) return http::writePlainError(resp, 500, latest.error().message());
  const core::Snapshot& snapshot = (*latest)->snapshot;
  auto path = s.baseline().write(snapshot);
  if (!path) return http::writePlainError(resp, 500, path.error().message());
  // Recorded only after the file was written, with the path the store reports.
  s.timeline().add("baseline", "Info", "Baseline saved to " + *path + ".", req.callerData);
  http::writeHttpJson(resp, [&](base::JsonWriter& w) {
    w.beginObject();
    w.member("capturedAtUtc", snapshot.capturedAt);
    w.member("endpointCount", snapshot.sockets.size());
    w.member("path", *path);
    w.member("status", "saved");
    w.endObject();
  });
}

void compareHandler(Server& s, const http::Request& req, http::Response& resp) {
  auto baseline = s.baseline().read();
  if (!baseline) {
    // Nothing to compare with yet: not a failure of the engine, and nothing to record.
    base::Time comparedAt = base::nowUtc();
    base::Time currentAt = base::nowUtc();
    return http::writeHttpJsonStatus(resp, 404, [&](base::JsonWriter& w) {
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
  if (!latest) return http::writePlainError(resp, 500, latest.error().message());
  exposure::LegacyComparison comparison =
      exposure::compareSnapshots(includeTransient(req), *baseline, (*latest)->snapshot);
  // The number of changes is carried in the message text.
  s.timeline().addRepeatable(
      "compare", "Info",
      "Compared current snapshot with baseline: " + std::to_string(comparison.changes.size()) + " changes.");
  http::writeHttpJson(resp, [&](base::JsonWriter& w) { exposure::writeLegacyComparison(w, comparison); });
}

void naiHandler(Server& s, const http::Request& req, http::Response& resp) {
  auto latest = s.latestSnapshot(req.context);
  if (!latest) return http::writePlainError(resp, 500, latest.error().message());
  // A missing or broken baseline only means there is no drift to report.
  std::optional<core::Snapshot> baseline;
  // Any read error is dropped, and the report is then computed without a baseline.
  if (auto read = s.baseline().read()) baseline = std::move(*read);
  exposure::AnalysisReport report = exposure::analyzeSnapshot(baseline, includeTransient(req), (*latest)->snapshot);
  http::writeHttpJson(resp, [&](base::JsonWriter& w) { exposure::writeAnalysisReport(w, report); });
}

}  // namespace ostrel::server
