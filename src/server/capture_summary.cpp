/*
 * Turns a core capture into the dashboard's snapshot form and encodes that snapshot's summary as
 * JSON. desktopSnapshotOf copies each socket and the metrics, passing text through toValidUtf8 and
 * refusing non-finite durations. encodeCaptureSummary hands the result to summarizeSnapshot and
 * then to writeDesktopSummary, and adds one trailing newline.
 */
#include "server/capture_summary.h"

#include <cmath>

#include "base/json_writer.h"
#include "base/strings.h"
#include "base/time.h"

namespace ostrel::server {

namespace {

dashboard::DesktopSocket desktopSocketOf(const core::Socket& s) {
  return {.protocol = base::toValidUtf8(s.protocol),
          .localAddr = base::toValidUtf8(s.localAddr),
          .localPort = s.localPort,
          .remoteAddr = base::toValidUtf8(s.remoteAddr),
          .remotePort = s.remotePort,
          .state = base::toValidUtf8(s.state),
          .pid = s.pid,
          .processName = base::toValidUtf8(s.processName),
          .exePath = base::toValidUtf8(s.exePath),
          .scope = base::toValidUtf8(s.scope),
          .device = base::toValidUtf8(s.device),
          .fingerprint = {}};
}

}  // namespace

base::Result<dashboard::DesktopSnapshot> desktopSnapshotOf(const core::Snapshot& snapshot) {
  const core::SnapshotMetrics& m = snapshot.metrics;
  // Every duration, the total and each stage, is checked before anything is copied; one NaN or
  // infinity fails the whole conversion, e.g. a stage at +inf gives the error even when durationMs
  // is 12.5.
  bool finite = std::isfinite(m.durationMs);
  for (const auto& [stage, ms] : m.stageDurationMs) finite = finite && std::isfinite(ms);
  if (!finite) return base::fail("a duration is not a finite number");

  dashboard::DesktopSnapshot out;
  out.capturedAt = base::formatRfc3339(snapshot.capturedAt);
  out.platform = base::toValidUtf8(snapshot.platform);
  out.hostname = base::toValidUtf8(snapshot.hostname);
  out.sockets.reserve(snapshot.sockets.size());
  for (const core::Socket& s : snapshot.sockets) out.sockets.push_back(desktopSocketOf(s));
  out.metrics.collector = base::toValidUtf8(m.collector);
  out.metrics.socketCount = m.socketCount;
  out.metrics.attributedCount = m.attributedCount;
  out.metrics.unattributedCount = m.unattributedCount;
  out.metrics.durationMs = m.durationMs;
  // If two stage names become the same text after toValidUtf8, the later one's value wins in the
  // map.
  for (const auto& [stage, ms] : m.stageDurationMs) out.metrics.stageDurationMs[base::toValidUtf8(stage)] = ms;
  return out;
}

base::Result<std::string> encodeCaptureSummary(const core::Snapshot& snapshot) {
  auto desktop = desktopSnapshotOf(snapshot);
  if (!desktop) return base::fail(desktop.error());
  dashboard::DesktopSummary summary = dashboard::summarizeSnapshot(std::move(*desktop));
  base::JsonWriter w;
  dashboard::writeDesktopSummary(w, summary);
  // A writer error is returned in place of a partial body.
  if (w.error()) return base::fail(*w.error());
  std::string body = w.take();
  body += '\n';
  return body;
}

}  // namespace ostrel::server
